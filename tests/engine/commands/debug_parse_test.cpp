/*
 * Tests for the debug-parse command, which reads a capture of JSON lines from the sensor, prints
 * the first fifteen events it recognises in their debug form, and ends with a count of recognised
 * and skipped lines in the current language. debug_parse_report is checked on text directly, while
 * run_debug_parse is checked on real files with its standard output sent to a file by
 * run_captured. unlink_line builds one unlink event for a path, and deleted gives the line the
 * report prints for that same event.
 */
#include "engine/commands/debug_parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using quellmark::testing::TempDir;

// Runs `run_debug_parse` with standard output sent to a file of `dir`, and
// returns what it printed.
std::pair<Result<void>, std::string> run_captured(const TempDir& dir, const std::string& file) {
  const std::string out_path = dir / "stdout";
  // C stdio buffers are flushed before the descriptor is swapped, so earlier output does not land
  // in the file.
  std::fflush(stdout);
  // A duplicate of the real stdout, kept to put it back afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(saved, 0);
  EXPECT_GE(out, 0);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  // Everything the command prints now goes to the file.
  auto result = run_debug_parse(file);
  // Flushed again so its output reaches the file before the real stdout is restored.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return {std::move(result), TempDir::read(out_path)};
}

std::string unlink_line(const std::string& path) {
  // pid 501, ppid 1, group_id 501 and /bin/rm reappear as pid, ppid, pgid and exe in the printed
  // form.
  return R"({"event":{"unlink":{"target":{"path":")" + path +
         R"(","path_truncated":false}}},"process":{"audit_token":{"pid":501},"ppid":1,"group_id":501,"executable":{"path":"/bin/rm"}}})";
}

std::string deleted(const std::string& path) {
  return R"(File(FileEvent { ts_ms: 0, process: ProcessInfo { pid: 501, ppid: Some(1), pgid: Some(501), exe: "/bin/rm", args: None }, op: Delete, path: ")" +
         path + R"(" }))";
}

TEST(DebugParseReport, BlankLinesAreCountedNowhere) {
  // Three blank lines (one of no-break spaces), two events (one with CRLF, one
  // last without a line feed), one line that is not an event.
  const std::string text =
      "\n" + unlink_line("/p/a") + "\r\n \t\r\n" + "not json\n" + "\xc2\xa0\xe3\x80\x80\n" + unlink_line("/p/b");
  // Blank and whitespace-only lines count neither as recognised nor as skipped, so the totals are
  // 2 and 1.
  EXPECT_EQ(debug_parse_report(text, Lang::En),
            deleted("/p/a") + "\n" + deleted("/p/b") + "\n\nLines recognised: 2, skipped: 1\n");
}

// Twenty unlinks and one event with an empty body; only the first 15 are printed, the totals cover
// all 20, and the empty event counts as skipped.
TEST(DebugParseReport, PrintsFifteenEventsButCountsAll) {
  std::string text, expected;
  for (int i = 0; i < 20; ++i) {
    text += unlink_line("/p/" + std::to_string(i)) + "\n";
    if (i < 15) expected += deleted("/p/" + std::to_string(i)) + "\n";
  }
  text += "{\"event\":{}}\n";
  EXPECT_EQ(debug_parse_report(text, Lang::En), expected + "\nLines recognised: 20, skipped: 1\n");
  EXPECT_EQ(debug_parse_report(text, Lang::It), expected + "\nRighe riconosciute: 20, ignorate: 1\n");
}

TEST(DebugParseReport, EmptyInput) {
  // Empty input still prints the blank line and zero counts.
  EXPECT_EQ(debug_parse_report("", Lang::En), "\nLines recognised: 0, skipped: 0\n");
  EXPECT_EQ(debug_parse_report("\n\n", Lang::It), "\nRighe riconosciute: 0, ignorate: 0\n");
}

TEST(DebugParseCommand, ReplaysTheSampleCapture) {
  set_current_lang(Lang::En);
  TempDir dir;
  const auto [result, out] = run_captured(dir, QUELLMARK_SOURCE_DIR "/tests/fixtures/eslogger-sample.jsonl");
  ASSERT_TRUE(result) << result.error().full();
  // The sample holds 15 recognised lines and 5 skipped.
  EXPECT_TRUE(out.ends_with("\n\nLines recognised: 15, skipped: 5\n")) << out;
  // A few of the rules the capture exercises, as they print.
  for (
      const char* piece : {
          R"(Proc(Spawn { pid: 41231, ppid: Some(41220), pgid: Some(41231), exe: "/bin/zsh", args: None }))",
          R"(args: Some("rm -rf /Users/dev/project/src") }))",
          R"(ProcessInfo { pid: 41232, ppid: Some(41231), pgid: Some(41231), exe: "/bin/rm", args: None }, op: Delete, path: "/Users/dev/project/src/lib.rs")",
          R"(ProcessInfo { pid: 41233, ppid: None, pgid: None, exe: "/bin/rm", args: None }, op: Delete)",
          R"(op: Rename { to: "/Users/dev/.Trash/README.md" }, path: "/Users/dev/project/README.md")",
          R"(op: Rename { to: "/tmp/Cargo.toml" })",
          R"(op: Create, path: "/Users/dev/project/out.log")",
          R"(op: Create, path: "/Users/dev/project/package-lock.json")",
          R"(op: Create, path: "/Users/dev/project/build/cache.bin")",
          R"(op: Create, path: "/Users/dev/project/build/index.json")",
          R"(op: Modify, path: "/Users/dev/project/out.log")",
          "Proc(Exit { pid: 41232 })",
      }) {
    EXPECT_NE(out.find(piece), std::string::npos) << piece;
  }
}

TEST(DebugParseCommand, UnreadableOrInvalidFile) {
  TempDir dir;
  const auto [missing, missing_out] = run_captured(dir, dir / "absent.jsonl");
  ASSERT_FALSE(missing);
  // A missing file fails with ENOENT and prints nothing.
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(missing_out, "");

  const auto [folder, folder_out] = run_captured(dir, dir.path());
  ASSERT_FALSE(folder);
  // A folder fails with EISDIR.
  EXPECT_EQ(folder.error().os_code(), EISDIR);

  const auto [latin1, latin1_out] = run_captured(dir, dir.write("latin1.jsonl", unlink_line("/p/caff\xe8") + "\n"));
  ASSERT_FALSE(latin1);
  // A byte that is not valid UTF-8 fails the whole run with nothing printed, instead of skipping
  // the line.
  EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(latin1_out, "");
}

}  // namespace
}  // namespace quellmark
