// The engine's command-line grammar: exit statuses and streams through the
// built binary, the parsed record through the parse function.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/commands/cli.h"
#include "tests/support/run_binary.h"

namespace quellmark {
namespace {

using testing::run_engine;

// Only help, version and argument errors are run through the binary: a call
// that parses would go on and run its command.
struct StatusCase {
  // Arguments passed to the built engine binary, with no program name.
  std::vector<std::string> args;
  // 0 for help and version requests, 2 for every usage error.
  int status;
  // Texts that must appear in this order on the stream the status belongs to
  // (stdout for 0, stderr for 2); the other stream must stay empty.
  std::vector<std::string> shown_in_order;
  // Texts that must appear nowhere on that stream, used to keep the hidden __fake-agent out of the
  // help listing.
  std::vector<std::string> not_shown = {};
};

TEST(CliGrammar, ExitStatusesAndStreams) {
  // The expected texts are Italian, and these runs pass no --lang.
  const std::vector<std::string> listing = {"Ferma chi distrugge i tuoi file e annulla ciò che ha fatto",
                                            "--lang it|en",
                                            "watch",
                                            "bench",
                                            "trips",
                                            "timeline",
                                            "undo",
                                            "resume",
                                            "kill",
                                            "snapshot",
                                            "init",
                                            "debug-parse",
                                            "daemon"};
  const std::string undo_about = "Annulla ciò che ha fatto l'autore di un intervento";
  // Notable cases: -V after a subcommand is an error, so version is top-level only; 4294967296
  // overflows PIDs and the threshold, 18446744073709551616 overflows --files and
  // 9223372036854775808 overflows --trip; hex, exponents, double signs, a leading space and "-0"
  // for --limit are all refused; a value that is not valid UTF-8 is reported by its option's name.
  const std::vector<StatusCase> cases = {
      // A bare call shows the help, but as an error.
      {{}, 2, listing, {"__fake-agent"}},
      {{"--lang", "en"}, 2, {"subcommand"}},
      {{"-h"}, 0, listing, {"__fake-agent"}},
      {{"--help"}, 0, listing, {"__fake-agent"}},
      {{"help"}, 0, listing, {"__fake-agent"}},
      {{"help", "undo"}, 0, {undo_about, "TRIP", "--dry-run"}},
      {{"undo", "--help"}, 0, {undo_about, "TRIP", "--dry-run"}},
      {{"help", "nosuch"}, 2, {"nosuch"}},
      {{"watch", "-h"},
       0,
       {"--config CONFIG", "File di configurazione (predefinito: ~/.quellmark/config.toml)", "--observe",
        "Registra e avvisa, ma non mette in pausa nessuno", "--no-snapshots", "Non fare istantanee", "-v,--verbose",
        "--lang"}},
      {{"bench", "-h"},
       0,
       {"--files", "5000", "--threshold", "200", "--method", "rm",
        "rm (un solo processo), find (un rm per file), loop (cancellazione interna)"}},
      {{"daemon", "-h"}, 0, {"--socket SOCKET", "Socket di controllo (predefinito: /var/run/quellmark.sock)"}},
      {{"-V"}, 0, {"quellmark 0.2.1\n"}},
      {{"--version"}, 0, {"quellmark 0.2.1\n"}},
      {{"trips", "-V"}, 2, {"-V"}},
      {{"trips", "--version"}, 2, {"--version"}},
      {{"undo", "--trip", "5"}, 2, {"--trip"}},
      {{"undo"}, 2, {"TRIP"}},
      {{"undo", "5", "6"}, 2, {"6"}},
      {{"resume"}, 2, {"PID"}},
      {{"kill"}, 2, {"PID"}},
      {{"debug-parse"}, 2, {"FILE"}},
      {{"__fake-agent", "--dir", "/x"}, 2, {"--method"}},
      {{"__fake-agent", "--method", "rm"}, 2, {"--dir"}},
      {{"nosuch"}, 2, {"nosuch"}},
      {{"watch", "--bogus"}, 2, {"--bogus"}},
      {{"trips", "--limit"}, 2, {"--limit"}},
      {{"resume", "4294967296"}, 2, {"4294967296"}},
      {{"kill", "4294967296"}, 2, {"4294967296"}},
      {{"kill", "-1"}, 2, {"-1"}},
      {{"bench", "--threshold", "4294967296"}, 2, {"4294967296"}},
      {{"bench", "--files", "18446744073709551616"}, 2, {"18446744073709551616"}},
      {{"trips", "--limit", "-0"}, 2, {"-0"}},
      {{"trips", "--limit", "0x10"}, 2, {"0x10"}},
      {{"trips", "--limit", " 5"}, 2, {"--limit"}},
      {{"trips", "--limit", "++5"}, 2, {"++5"}},
      {{"timeline", "--trip", "9223372036854775808"}, 2, {"9223372036854775808"}},
      {{"timeline", "--trip", "+-5"}, 2, {"+-5"}},
      {{"undo", "1e3"}, 2, {"1e3"}},
      {{"bench", "--method", "r\xffm"}, 2, {"--method"}},
      {{"--lang", "\xff", "trips"}, 2, {"--lang"}},
  };

  for (const auto& c : cases) {
    std::string label;
    // Each argument is bracketed so empty or space-holding arguments stay visible in the trace.
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    const auto r = run_engine(c.args);
    EXPECT_EQ(r.status, c.status);
    // Expected texts are looked for on stdout when the status is 0 and on stderr otherwise, and
    // the other stream must be empty.
    const std::string& shown = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
    size_t at = 0;
    for (const auto& text : c.shown_in_order) {
      // Each search starts after the previous match, so the texts must appear in the listed order;
      // a miss leaves the position unchanged so the later texts are still checked.
      const size_t found = shown.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << shown;
      if (found != std::string::npos) at = found + text.size();
    }
    // Forbidden texts are searched across the whole stream, not after the last match.
    for (const auto& text : c.not_shown) EXPECT_EQ(shown.find(text), std::string::npos) << text;
  }
}

struct RecordCase {
  std::vector<std::string> args;
  // Its first member is the --lang value, nullopt when absent, and its second the subcommand's
  // record.
  Cli expected;
};

TEST(CliGrammar, ParsedRecords) {
  // Notable cases: the defaults are 5000 files, threshold 200, method rm, trips limit 20 and
  // timeline limit 50; the parser accepts any method word and any --lang value; the largest
  // 32-bit, 64-bit and INT64_MIN values pass; --lang may come before or after the subcommand, the
  // last one wins, and "--" makes the next word a plain value.
  const std::vector<RecordCase> cases = {
      {{"watch"}, {std::nullopt, Watch{}}},
      {{"watch", "--config", "/c/\xff.toml", "--observe", "--no-snapshots", "-v"},
       {std::nullopt, Watch{"/c/\xff.toml", true, true, true}}},
      {{"bench"}, {std::nullopt, Bench{5000, 200, "rm", false, false}}},
      {{"bench", "--files", "+7", "--threshold", "4294967295", "--method", "anything", "--keep", "--verbose"},
       {std::nullopt, Bench{7, 4294967295u, "anything", true, true}}},
      {{"bench", "--files", "18446744073709551615"}, {std::nullopt, Bench{18446744073709551615u, 200, "rm"}}},
      {{"trips"}, {std::nullopt, Trips{20}}},
      {{"timeline"}, {std::nullopt, Timeline{50, std::nullopt}}},
      {{"timeline", "--trip", "-9223372036854775808", "--limit", "3"}, {std::nullopt, Timeline{3, INT64_MIN}}},
      {{"undo", "5", "--dry-run"}, {std::nullopt, Undo{5, true}}},
      {{"undo", "-5"}, {std::nullopt, Undo{-5, false}}},
      {{"resume", "+7"}, {std::nullopt, Resume{7}}},
      {{"kill", "-0"}, {std::nullopt, Kill{0}}},
      {{"kill", "4294967295"}, {std::nullopt, Kill{4294967295u}}},
      {{"snapshot"}, {std::nullopt, Snapshot{}}},
      {{"snapshot", "--config", "c.toml"}, {std::nullopt, Snapshot{"c.toml"}}},
      {{"init", "--force"}, {std::nullopt, Init{true}}},
      // A positional that happens to be a subcommand's name is still a value.
      {{"debug-parse", "trips"}, {std::nullopt, DebugParse{"trips"}}},
      {{"daemon"}, {std::nullopt, Daemon{}}},
      {{"daemon", "--socket", "/run/q.sock"}, {std::nullopt, Daemon{"/run/q.sock"}}},
      {{"__fake-agent", "--dir", "/d", "--method", "RM"}, {std::nullopt, FakeAgent{"/d", "RM"}}},
      {{"--lang", "en", "trips"}, {"en", Trips{20}}},
      {{"trips", "--lang", "en"}, {"en", Trips{20}}},
      {{"--lang", "xx", "init"}, {"xx", Init{}}},
      {{"--lang", "", "init"}, {"", Init{}}},
      {{"--lang", "it", "trips", "--lang", "en"}, {"en", Trips{20}}},
      // "--name=" is the empty value; the next word is not taken in its place.
      {{"--lang=", "trips"}, {"", Trips{20}}},
      {{"trips", "--lang="}, {"", Trips{20}}},
      {{"snapshot", "--config=", "--lang=it"}, {"it", Snapshot{""}}},
      {{"debug-parse", "--", "--lang="}, {std::nullopt, DebugParse{"--lang="}}},
  };

  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    auto parsed = parse_cli(c.args);
    // Help or an argument error yields an ExitRequest instead of a Cli; that is a failure here,
    // and the case is skipped because std::get<Cli> would throw.
    if (auto* req = std::get_if<ExitRequest>(&parsed)) {
      ADD_FAILURE() << "exit " << req->status << ": " << req->err;
      continue;
    }
    EXPECT_EQ(std::get<Cli>(parsed), c.expected);
  }
}

}  // namespace
}  // namespace quellmark
