/*
 * Checks the debug-style text that to_text gives for a process and a file event. Missing optional
 * fields print as None and present ones as Some(..), and each file operation prints its own name.
 * Paths are quoted, with quotes, backslashes and control characters escaped, while other non-ASCII
 * text passes through unchanged.
 */
#include "core/event.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(EventTextForm, ProcessWithNothingOptionalAndUnknownExe) {
  ProcessInfo p{.pid = 7, .ppid = std::nullopt, .pgid = std::nullopt, .exe = "", .args = std::nullopt};
  EXPECT_EQ(to_text(p), R"(ProcessInfo { pid: 7, ppid: None, pgid: None, exe: "", args: None })");
}

TEST(EventTextForm, OperationsAndEscapes) {
  struct Case {
    FileOp op;
    std::string path;
    std::string expected_tail;
  };
  const Case cases[] = {
      {FileOp::create(), "/a", R"(op: Create, path: "/a" })"},
      {FileOp::modify(), "/a", R"(op: Modify, path: "/a" })"},
      {FileOp::remove(), "/q\"uote", R"(op: Delete, path: "/q\"uote" })"},
      {FileOp::rename("/b\\c"), "/a", R"(op: Rename { to: "/b\\c" }, path: "/a" })"},
      {FileOp::remove(), std::string("/t\tn\nr\r\x01\x7f\0", 10),
       R"(op: Delete, path: "/t\tn\nr\r\u{01}\u{7f}\u{00}" })"},
      {FileOp::remove(), "/caffè", R"(op: Delete, path: "/caffè" })"},
      // C1 controls (U+009B alone starts an escape sequence); other
      // characters whose bytes fall in 0x80-0x9F stay as they are.
      {FileOp::remove(),
       "/\xc2\x9b"
       "31m\xc2\x85\xc2\xa0…€",
       R"(op: Delete, path: "/\u{9b}31m\u{85})"
       "\xc2\xa0"
       R"(…€" })"},
  };
  for (const auto& c : cases) {
    FileEvent e{.ts_ms = 0,
                .process = {.pid = 501, .ppid = 1, .pgid = 501, .exe = "/bin/rm", .args = std::nullopt},
                .op = c.op,
                .path = c.path};
    const std::string head =
        R"(FileEvent { ts_ms: 0, process: ProcessInfo { pid: 501, ppid: Some(1), pgid: Some(501), exe: "/bin/rm", args: None }, )";
    EXPECT_EQ(to_text(e), head + c.expected_tail) << c.path;
  }
}

// A clock that reads zero, or counts seconds instead of milliseconds, stays below this constant
// and fails.
TEST(EventClock, NowIsAfter2020) { EXPECT_GT(event::now_ms(), 1577836800000ull); }

}  // namespace
}  // namespace quellmark
