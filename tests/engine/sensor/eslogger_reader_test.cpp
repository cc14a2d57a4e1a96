/*
 * Tests the eslogger reader loop and the sensor's start. read_all drives reader_loop through two
 * pipes and writes the error text on its own thread, so a large error stream cannot block the
 * writes to the output pipe. Once the reader has joined, it drains the channel. The cases check
 * that each recognised line becomes a FileEvent, in order, and that exactly one SensorStopped ends
 * the stream, carrying the error text (only its tail when long), the message language and the
 * denied flag. FakeSensor puts a shell script named eslogger first on PATH so that start() runs
 * it, and TearDown puts PATH back.
 */
#include "engine/sensor/eslogger.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/programs.h"
#include "tests/support/eventually.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark::eslogger {
namespace {

using namespace std::chrono_literals;

// Builds one JSON unlink event by pid 42 for `path`; the path is spliced in unescaped, so it must
// hold no quote or backslash.
std::string unlink_line(const std::string& path) {
  return R"({"event":{"unlink":{"target":{"path":")" + path +
         R"("}}},"process":{"audit_token":{"pid":42},"ppid":1,"group_id":42,"executable":{"path":"/bin/rm"}}})";
}

// Runs reader_loop over pipes fed with `out` and `err`, and collects what it sends.
std::vector<SensorEvent> read_all(const std::string& out, const std::string& err) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  int o[2], e[2];
  EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
  auto [tx, rx] = make_channel<SensorEvent>();
  // The reader takes ownership of both read ends; the last argument false keeps the verbose echo
  // to stderr off.
  std::thread reader(reader_loop, UniqueFd(o[0]), UniqueFd(e[0]), std::move(tx), false);
  // Write the error text first and in bulk: it must never stall the output.
  std::thread err_writer([&] {
    (void)!write(e[1], err.data(), err.size());
    // Closing the write end is what gives the reader end of file on the error pipe.
    close(e[1]);
  });
  (void)!write(o[1], out.data(), out.size());
  // End of file on the output too; the reader returns only once both pipes have ended.
  close(o[1]);
  err_writer.join();
  // Joining first means every event, the final SensorStopped included, is already sent, so the
  // non-blocking drain below misses none.
  reader.join();
  std::vector<SensorEvent> got;
  while (auto ev = rx.try_recv()) got.push_back(std::move(*ev));
  return got;
}

// std::get throws if the event is not a FileEvent, which fails the test instead of reading a wrong
// alternative.
std::string path_of(const SensorEvent& ev) { return std::get<FileEvent>(ev).path; }

TEST(ReaderLoop, LinesBecomeEventsThenOneStopped) {
  // 200 KiB of error text, well above the 64 KiB tail allowed at the size check below.
  const std::string big_error(200 * 1024, 'x');
  struct Case {
    std::string name, out, err;
    std::vector<std::string> paths;
    std::string stopped;
  };
  const Case cases[] = {
      {"crlf and last line without newline",
       unlink_line("/a") + "\r\n" + unlink_line("/b"),
       "  boom \n",
       {"/a", "/b"},
       "eslogger ended. boom"},
      {"unrecognised and empty lines are skipped",
       "\nnot json\n" + unlink_line("/c") + "\n",
       "",
       {"/c"},
       "eslogger ended. "},
      {"invalid UTF-8 is repaired, not fatal",
       unlink_line("/d\xff") + "\n" + unlink_line("/e") + "\n",
       "",
       {"/d\xEF\xBF\xBD", "/e"},
       "eslogger ended. "},
      {"a chatty error stream keeps only its tail", unlink_line("/f") + "\n", big_error + "last words", {"/f"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(c.out, c.err);
    // One event per expected path plus exactly one SensorStopped, which must come last.
    ASSERT_EQ(got.size(), c.paths.size() + 1);
    for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(path_of(got[i]), c.paths[i]);
    const auto& stopped = std::get<SensorStopped>(got.back()).text;
    // An empty expected text marks the big-error case, whose text is checked only by its tail and
    // its size.
    if (c.stopped.empty()) {
      EXPECT_TRUE(stopped.ends_with("xlast words"));
      // 64 KiB of kept tail plus 32 bytes of room for the "eslogger ended. " prefix, which is 16
      // bytes.
      EXPECT_LE(stopped.size(), 64 * 1024 + 32);
    } else {
      EXPECT_EQ(stopped, c.stopped);
    }
  }
}

// The end's words follow the message language: English under English.
TEST(ReaderLoop, TheEndIsToldInTheMessageLanguage) {
  for (const Lang lang : {Lang::En, Lang::It}) {
    // The lambda returns an empty string when the check holds, and a description of what was
    // wanted otherwise.
    testing::expect_in_language(lang, [lang]() -> std::string {
      // With no output lines, the only event is the SensorStopped.
      const auto got = read_all("", "bye");
      const std::string want = lang == Lang::It ? "eslogger terminato. bye" : "eslogger ended. bye";
      if (got.size() != 1 || std::get<SensorStopped>(got[0]).text != want) return "not " + want;
      return "";
    });
  }
}

// Only the sensor's own words for a refused event stream mark its end as
// denied; the service then asks for the privilege instead of retrying.
TEST(ReaderLoop, TheSensorsWordsForARefusalMarkItsEndDenied) {
  // Each error text and whether it must set denied; the overflow text and silence show that other
  // endings are not refusals.
  const struct {
    const char* err;
    bool denied;
  } cases[] = {
      {"Operation not permitted\n", true},
      {"ERROR: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED\n", true},
      {"Grant Full Disk Access to the app\n", true},
      {"event queue overflowed\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto got = read_all("", c.err);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<SensorStopped>(got.back()).denied, c.denied);
  }
}

TEST(ReaderLoop, TimeOfReceiptStampsEachLine) {
  // Taken before the line is written: the line carries no time of its own, so a stamp at or after
  // this instant is the reader's time of receipt.
  const uint64_t before = event::now_ms();
  auto got = read_all(unlink_line("/a") + "\n", "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_GE(std::get<FileEvent>(got[0]).ts_ms, before);
}

TEST(ReaderLoop, EndsWithoutStoppedWhenReceiverIsGone) {
  int o[2], e[2];
  ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
  auto [tx, rx] = make_channel<SensorEvent>();
  { auto dropped = std::move(rx); }
  std::thread reader(reader_loop, UniqueFd(o[0]), UniqueFd(e[0]), std::move(tx), false);
  const std::string line = unlink_line("/a") + "\n";
  (void)!write(o[1], line.data(), line.size());
  reader.join();  // ends at the first send although the pipes are still open
  // Closed only after the join, so the reader cannot have ended on end of file.
  close(o[1]);
  close(e[1]);
}

class FakeSensor : public ::testing::Test {
 protected:
  void install(const std::string& script) {
    const std::string path = dir_.write("bin/eslogger", "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
    // The old PATH is saved so TearDown can restore it; the script's bin folder is placed before
    // every other entry.
    old_path_ = std::getenv("PATH");
    setenv("PATH", (dir_.path() + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    // PATH is restored only when a non-empty value was saved.
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeSensor, StartPassesTheEventNamesAndReportsTheEnd) {
  // The script echoes its arguments to stderr and exits 3, so the stopped text shows the exact
  // arguments start() passed.
  install("echo \"$@\" >&2\nexit 3\n");
  auto [tx, rx] = make_channel<SensorEvent>();
  auto handle = start(std::move(tx), false);
  ASSERT_TRUE(handle.has_value()) << handle.error().full();
  EXPECT_EQ(handle->name(), "eslogger");
  auto ev = rx.recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<SensorStopped>(*ev).text, "eslogger ended. unlink rename create exec fork exit");
}

TEST_F(FakeSensor, StartPassesTheSystemsSensorOptionsAfterTheEventNames) {
  // $# counts arguments, so a folder with a blank in its path adds one to the count, not two.
  install("echo \"$#: $@\" >&2\nexit 3\n");
  const std::vector<std::string> roots = {"/home/a b", "/srv/x"};
  auto [tx, rx] = make_channel<SensorEvent>();
  auto handle = start(std::move(tx), true, roots);
  ASSERT_TRUE(handle.has_value()) << handle.error().full();
  auto ev = rx.recv();
  ASSERT_TRUE(ev.has_value());
  // Each option is one argument, a folder's blanks and all.
  const std::vector<std::string> options = platform::sensor_options(roots, true);
  // Six event names, then one argument per option, in that order.
  std::string want = std::to_string(6 + options.size()) + ": unlink rename create exec fork exit";
  for (const std::string& option : options) want += " " + option;
  EXPECT_EQ(std::get<SensorStopped>(*ev).text, "eslogger ended. " + want);
}

TEST(ReaderLoop, VerboseShowsTheSensorsNotesAsTheyComeWithoutControlCharacters) {
  int o[2], e[2];
  ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
  auto [tx, rx] = make_channel<SensorEvent>();
  // The notes hold an escape, a bell and a two-byte control sequence; the expected output below
  // shows each of them as a single '?'.
  const std::string notes =
      "eslogger: scheduling: real-time\n\x1b]0;title\x07 and \xc2\x9b"
      "31m\n";
  ASSERT_EQ(write(e[1], notes.data(), notes.size()), static_cast<ssize_t>(notes.size()));
  close(e[1]);
  // Both write ends are closed beforehand, so reader_loop reads to end of file and returns on this
  // thread, inside the stderr capture.
  close(o[1]);
  ::testing::internal::CaptureStderr();
  reader_loop(UniqueFd(o[0]), UniqueFd(e[0]), std::move(tx), true);
  std::string shown = ::testing::internal::GetCapturedStderr();
  // The reader says first which scheduling it got itself.
  const std::string own = "[eslogger] reader scheduling: ";
  ASSERT_TRUE(shown.starts_with(own)) << shown;
  // Drops the reader's own first line, whose wording depends on the scheduling the system granted.
  shown.erase(0, shown.find('\n') + 1);
  EXPECT_EQ(shown, "[eslogger] scheduling: real-time\n[eslogger] ?]0;title? and ?31m\n");
  // The end text still carries all of it.
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev.has_value());
  // The stopped text keeps the raw notes, unlike the cleaned echo.
  EXPECT_NE(std::get<SensorStopped>(*ev).text.find("scheduling: real-time"), std::string::npos);
}

TEST_F(FakeSensor, ReleaseKillsARunningSensor) {
  install("exec sleep 30\n");
  auto [tx, rx] = make_channel<SensorEvent>();
  auto handle = start(std::move(tx), false);
  ASSERT_TRUE(handle.has_value());
  const pid_t pid = handle->pid();
  handle->release();
  // No /proc entry means release() killed and reaped the child before returning.
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);  // reaped
  auto ev = rx.recv_for(testing::kPatience);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<SensorStopped>(*ev));
}

TEST(SensorStart, MissingProgramIsAStartError) {
  const std::string old = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto [tx, rx] = make_channel<SensorEvent>();
  auto handle = start(std::move(tx), false);
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "could not start eslogger (needs macOS 13 or later)");
  // The OS code of the failed start is kept, not only the message.
  EXPECT_EQ(handle.error().os_code(), ENOENT);
}

// The reader is on the stop path: it reads at a real-time priority, where
// the system grants one, and what it may start never does.
TEST(ReaderLoop, ReadsAtRealTimePriority) {
  int o[2], e[2];
  ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
  auto [tx, rx] = make_channel<SensorEvent>();
  std::atomic<pid_t> tid{0};
  std::thread reader([&, tx = std::move(tx)]() mutable {
    // The thread records its own id so the test can query that thread's policy, not the process's.
    tid = gettid();
    reader_loop(UniqueFd(o[0]), UniqueFd(e[0]), std::move(tx), false);
  });
  const std::string line = unlink_line("/a") + "\n";
  (void)!write(o[1], line.data(), line.size());
  // A received event shows reader_loop is past its setup, where the policy is set.
  ASSERT_TRUE(rx.recv_for(testing::kPatience).has_value());  // running, past its start
  // On Linux, sched_getscheduler reports the reset-on-fork flag ORed into the policy.
  EXPECT_EQ(sched_getscheduler(tid.load()), SCHED_FIFO | SCHED_RESET_ON_FORK);
  close(o[1]);
  close(e[1]);
  reader.join();
}

}  // namespace
}  // namespace quellmark::eslogger
