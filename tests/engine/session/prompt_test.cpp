/*
 * Checks the text shown for a trip and the loop that asks root what to do with it. trip_banner is
 * compared with exact output: the samples shown, the paused and running lists, the observe-mode
 * line, the Italian wording and the escaping of text chosen by the agent. prompt_loop is driven by
 * answer through in-memory streams and a notice channel that is already closed, and the Decide
 * messages it sends are collected.
 */
#include "engine/session/prompt.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/in_language.h"

namespace quellmark {
namespace {

// Fixed actor "claude" with pid 100, process pid 200, 200 operations in 10 s, and sample paths
// numbered from /p/0, so the banner lines can be predicted exactly.
TripNotice notice(int64_t id, bool enforced, std::vector<uint32_t> paused, size_t samples, std::string exe) {
  TripNotice n;
  n.id = id;
  n.enforced = enforced;
  n.paused = std::move(paused);
  n.trip.actor.label = "claude";
  n.trip.actor.pid = 100;
  n.trip.process.pid = 200;
  n.trip.process.exe = std::move(exe);
  n.trip.count = 200;
  n.trip.window_secs = 10;
  for (size_t i = 0; i < samples; ++i) n.trip.samples.push_back("/p/" + std::to_string(i));
  return n;
}

TEST(TripBanner, ShowsTheLastFourSamplesNewestFirstAndThePausedList) {
  // Of 12 samples, /p/0 to /p/11, only the last four print, newest first: 11, 10, 9, 8. The
  // command is shown by its base name. An empty exe prints "unknown", and an empty paused list
  // reads "none (already ended)".
  EXPECT_EQ(trip_banner(notice(7, true, {100, 200}, 12, "/bin/rm")),
            "\n!! QUELLMARK · trip 7\n"
            "   claude (pid 100) is deleting files in bulk\n"
            "   200 operations in 10 s · command: rm (pid 200)\n"
            "     - /p/11\n     - /p/10\n     - /p/9\n     - /p/8\n"
            "   Paused: 100, 200\n");
  EXPECT_EQ(trip_banner(notice(8, true, {}, 2, "")),
            "\n!! QUELLMARK · trip 8\n"
            "   claude (pid 100) is deleting files in bulk\n"
            "   200 operations in 10 s · command: unknown (pid 200)\n"
            "     - /p/1\n     - /p/0\n"
            "   Paused: none (already ended)\n");
}

// A process that ran again and could not be stopped is never named paused;
// observe mode names what protect mode would have paused.
TEST(TripBanner, NamesOnlyWhatIsPausedAndWhatObserveModeWouldPause) {
  struct Case {
    const char* what;
    TripNotice notice;
    const char* last_lines;
  };
  auto partly = notice(7, true, {100}, 0, "/bin/rm");
  partly.running = {200, 300};
  auto none_paused = notice(7, true, {}, 0, "/bin/rm");
  none_paused.running = {200};
  auto observed = notice(9, false, {}, 0, "/usr/bin/find");
  observed.would_pause = {{100, "claude"}, {200, ""}, {300, "r\x1bm"}};
  auto nothing_to_observe = notice(9, false, {}, 0, "/usr/bin/find");
  const Case cases[] = {
      {"some run again", partly, "   Paused: 100\n   Running again, could not be stopped: 200, 300\n"},
      {"none paused any more", none_paused, "   Paused: none\n   Running again, could not be stopped: 200\n"},
      {"observe mode", observed,
       "   Observe mode: no process was paused; protect mode would pause: claude (pid 100), unknown (pid 200), "
       "r\\u{1b}m (pid 300)\n"},
      {"observe mode, all ended", nothing_to_observe,
       "   Observe mode: no process was paused; protect mode would pause: none (already ended)\n"},
  };
  for (const Case& c : cases) {
    const std::string banner = trip_banner(c.notice);
    // Only the tail after the command line, which ends "(pid 200)", is compared, so each case
    // names just its closing lines.
    EXPECT_TRUE(banner.ends_with("(pid 200)\n" + std::string(c.last_lines))) << c.what << "\n" << banner;
  }

  // The lambda returns whichever banner lacks its Italian ending, or nothing when both match.
  testing::expect_in_language(Lang::It, [&]() -> std::string {
    const std::string loose = trip_banner(partly), seen = trip_banner(observed);
    if (!loose.ends_with("   In pausa: 100\n   Di nuovo in esecuzione, impossibile fermarli: 200, 300\n")) return loose;
    if (!seen.ends_with("   Modalità osservazione: nessun processo è stato fermato; la modalità protezione "
                        "fermerebbe: claude (pid 100), sconosciuto (pid 200), r\\u{1b}m (pid 300)\n")) {
      return seen;
    }
    return "";
  });
}

// The label, the command and the paths are the agent's to choose: none of
// them reaches root's terminal as a control sequence.
TEST(TripBanner, EscapesControlCharactersFromTheAgent) {
  auto n = notice(3, true, {100}, 0, "/tmp/\x1b]0;owned\x07rm");
  n.trip.actor.label =
      "cla\xc2\x9b"
      "2Jude";
  n.trip.samples = {"/p/\x1b[31mred\nnext", "/p/caffè"};
  EXPECT_EQ(trip_banner(n),
            "\n!! QUELLMARK · trip 3\n"
            "   cla\\u{9b}2Jude (pid 100) is deleting files in bulk\n"
            "   200 operations in 10 s · command: \\u{1b}]0;owned\\u{07}rm (pid 200)\n"
            "     - /p/caffè\n     - /p/\\u{1b}[31mred\\u{0a}next\n"
            "   Paused: 100\n");
}

// Runs the prompt over `input` for the given notices; returns the decisions
// sent and what was printed.
std::pair<std::vector<Decide>, std::string> answer(const std::string& input, std::vector<TripNotice> notices) {
  // For empty input, the stream is replaced by /dev/null, which reads as end of file at once.
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  if (input.empty()) in = std::fopen("/dev/null", "r");
  char* out_buf = nullptr;
  size_t out_len = 0;
  // Everything printed collects in out_buf; its bytes and length are read after fclose, and the
  // buffer is freed here.
  std::FILE* out = open_memstream(&out_buf, &out_len);
  auto [ttx, trx] = make_channel<TripNotice>();
  auto [dtx, drx] = make_channel<Control>();
  for (auto& n : notices) ttx.send(std::move(n));
  { auto closed = std::move(ttx); }
  prompt_loop(std::move(trx), std::move(dtx), in, out);
  std::fclose(in);
  std::fclose(out);
  std::string printed(out_buf, out_len);
  std::free(out_buf);
  std::vector<Decide> sent;
  while (auto c = drx.try_recv()) sent.push_back(std::get<Decide>(*c));
  return {sent, printed};
}

// Every input answers trip 3 alone. "R" and " r " both resume, so case and surrounding spaces are
// ignored. In "rr\nresume\nx\nk\n" the first three lines are not accepted, so the question is
// asked four times before "k" kills. An empty line, end of input and a lone 0xff byte each leave
// the trip paused after one prompt.
TEST(PromptLoop, AnswersMapToChoices) {
  struct Case {
    std::string input;
    Choice choice;
    int prompts;  // how often the question was asked
  };
  const Case cases[] = {
      {"R\n", Choice::Resume, 1},   {" r \n", Choice::Resume, 1},
      {"k\n", Choice::Kill, 1},     {"u\n", Choice::Undo, 1},
      {"p\n", Choice::Leave, 1},    {"\n", Choice::Leave, 1},
      {"", Choice::Leave, 1},       {"rr\nresume\nx\nk\n", Choice::Kill, 4},
      {"\xff\n", Choice::Leave, 1},
  };
  for (const auto& c : cases) {
    auto [sent, printed] = answer(c.input, {notice(3, true, {1234}, 1, "/bin/rm")});
    ASSERT_EQ(sent.size(), 1u) << c.input;
    EXPECT_EQ(sent[0].trip, 3);
    EXPECT_EQ(sent[0].choice, c.choice) << c.input;
    size_t prompts = 0;
    for (size_t at = 0; (at = printed.find("[p] leave paused > ", at)) != std::string::npos; ++at) ++prompts;
    EXPECT_EQ(prompts, static_cast<size_t>(c.prompts)) << c.input;
  }
}

// The observed trip 1 gets no decision at all. With no input, trips 2 and 3 each get one, trip 3's
// being Leave, and the left-paused hint is printed.
TEST(PromptLoop, ObservedTripsAskNothingAndClosedInputLeavesEveryTripPaused) {
  auto [sent, printed] = answer(
      "", {notice(1, false, {}, 0, "/bin/rm"), notice(2, true, {5}, 0, "/bin/rm"), notice(3, true, {6}, 0, "/bin/rm")});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].trip, 2);
  EXPECT_EQ(sent[1].trip, 3);
  EXPECT_EQ(sent[1].choice, Choice::Leave);
  EXPECT_NE(printed.find("   Left paused. Later: quellmark resume <pid> or quellmark undo <trip>.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quellmark
