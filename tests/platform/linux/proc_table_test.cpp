/*
 * Checks the Linux process table against text the kernel would give and against live processes.
 * The parse cases feed /proc stat lines whose names hold blanks, parentheses and field-like words,
 * and expect the name to run to the last ")" with fields counted after it. The cmdline cases turn
 * NUL-separated arguments into text. The live test looks up this test process, a spawned cat and
 * pid 1 through ProcFsTable, polling with eventually until the child has exec'd, while Child ties
 * the cat's life to a pipe and reaps it on destruction.
 */
#include "platform/linux/proc_table.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

extern char** environ;

namespace quellmark::platform {
namespace {

// Each case pairs a stat line with the expected name, parent and group, or nullopt when the line
// is refused. A group of -1 leaves both parent and group unknown even when a parent number shows,
// a parent of 0 stays a known value, and a negative parent alone makes only the parent unknown.
TEST(ProcStat, Lines) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<ProcStat> expected;
  };
  auto st = [](std::string comm, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid) {
    return ProcStat{.comm = std::move(comm), .ppid = ppid, .pgid = pgid};
  };
  const Case cases[] = {
      {"plain", "1234 (bash) S 1000 1234 1234 34816 5678 4194560 0 0\n", st("bash", 1000, 1234)},
      {"a name holding \") (\"", "77 (a) (b) R 5 6 6 0 -1 0", st("a) (b", 5, 6)},
      {"a name with blanks and parentheses", "88 (x (y) z) S 9 10 10", st("x (y) z", 9, 10)},
      {"a name that looks like fields", "90 (S 1 2) S 3 4 4", st("S 1 2", 3, 4)},
      {"a task being reaped", "99 (gone) Z 0 -1 -1 0", st("gone", std::nullopt, std::nullopt)},
      {"a task being reaped whose parent still shows", "98 (gone) X 7 -1 -1 0", st("gone", std::nullopt, std::nullopt)},
      {"a kernel thread, child of the kernel", "2 (kthreadd) S 0 0 0 0", st("kthreadd", 0, 0)},
      {"init, child of the kernel", "1 (systemd) S 0 1 1 0", st("systemd", 0, 1)},
      {"a zombie keeps its parent and group", "97 (z) Z 40 41 41 0", st("z", 40, 41)},
      {"a parent out of range", "96 (x) S -3 4 4", st("x", std::nullopt, 4)},
      {"no parentheses", "12 bash S 1 2 2", std::nullopt},
      {"fields missing", "12 (bash) S 1", std::nullopt},
      {"a parent that is no number", "12 (bash) S x 2", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Presence is asserted first, so a mismatch stops the test before an empty optional is
  // dereferenced, and a refused line has nothing more to compare.
  for (const Case& c : cases) {
    const std::optional<ProcStat> got = parse_proc_stat(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->comm, c.expected->comm) << c.what;
    EXPECT_EQ(got->ppid, c.expected->ppid) << c.what;
    EXPECT_EQ(got->pgid, c.expected->pgid) << c.what;
  }
}

// The 22nd field, counted after the name whatever the name holds.
TEST(ProcStat, StartTime) {
  // Fields 10 to 25 of a stat line: appended to a line that ends at field 9, its thirteenth
  // number, 987654, lands in field 22, the start time.
  const std::string tail = " 0 0 0 0 0 0 0 0 20 0 1 0 987654 1000 2 18446744073709551615";
  struct Case {
    const char* what;
    std::string line;
    std::optional<uint64_t> want;
  };
  // The cut-short line ends at field 12, well before 22, and a line with no parentheses is refused
  // even with the full tail.
  const Case cases[] = {
      {"plain", "1234 (bash) S 1000 1234 1234 34816 5678 4194560" + tail, 987654},
      {"a name that looks like fields", "90 (S 1 2 3 4 5 6 7 8) S 3 4 4 0 -1 0" + tail, 987654},
      {"a name holding \") (\"", "77 (a) (b) R 5 6 6 0 -1 0" + tail, 987654},
      {"cut short", "12 (bash) S 1 2 2 0 -1 0 0 0", std::nullopt},
      {"no parentheses", "12 bash S 1 2 2 0 -1 0" + tail, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_start_time(c.line), c.want) << c.what;
}

// Each NUL becomes one blank and the trailing one is dropped, so an empty argument leaves two
// blanks in a row, and input of only NULs or nothing yields nullopt.
TEST(ProcCmdline, NulsBecomeSingleBlanks) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, which a plain character pointer would cut at the first
  // one.
  EXPECT_EQ(cmdline_text("sleep\0"
                         "30\0"s),
            "sleep 30");
  EXPECT_EQ(cmdline_text("a\0\0b\0"s), "a  b");
  EXPECT_EQ(cmdline_text("\0\0"s), std::nullopt);
  EXPECT_EQ(cmdline_text(""), std::nullopt);
}

// A child that lives until its input closes: no signal is needed to end it.
class Child {
 public:
  // The read end becomes the child's stdin and is closed here; both ends are O_CLOEXEC so cat does
  // not inherit the write end, or it would hold its own input open and never see end of file. On a
  // failed pipe or spawn pid_ stays -1.
  Child() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    write_end_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    char arg0[] = "/bin/cat";
    char arg1[] = "-";
    char* argv[] = {arg0, arg1, nullptr};
    // posix_spawn reports failure through a nonzero error number, so any nonzero result marks the
    // spawn failed.
    if (posix_spawn(&pid_, arg0, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  // The write end is closed before waiting so cat sees end of file and exits; waiting first would
  // block for good.
  ~Child() {
    if (write_end_ >= 0) ::close(write_end_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
};

TEST(ProcFsTable, LiveLookups) {
  ProcFsTable source;
  const std::optional<ProcessRecord> self = source.lookup(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  // exe is expected as the fully resolved path, so the reference resolves /proc/self/exe the same
  // way.
  EXPECT_EQ(self->exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->pgid, static_cast<uint32_t>(getpgrp()));
  ASSERT_TRUE(self->args);
  EXPECT_NE(self->args->find("proc_table_test"), std::string::npos) << *self->args;

  Child child;
  ASSERT_GT(child.pid(), 0);
  std::optional<ProcessRecord> seen;
  // The child may still be between fork and exec for a moment.
  ASSERT_TRUE(testing::eventually("the child to run cat", [&] {
    seen = source.lookup(static_cast<uint32_t>(child.pid()));
    // Between fork and exec the child still shows the test binary's arguments, so the check
    // repeats until they read as cat's.
    return seen && seen->args == "/bin/cat -";
  }));
  EXPECT_EQ(seen->ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(seen->exe, std::filesystem::canonical("/bin/cat").string());
  EXPECT_EQ(seen->args, "/bin/cat -");

  // No process has the largest uint32_t pid, so the lookup must give nullopt rather than fail.
  EXPECT_EQ(source.lookup(4294967295u), std::nullopt);

  // Init's parent is the kernel, pid 0: a value, not an unknown.
  const std::optional<ProcessRecord> init = source.lookup(1);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->ppid, 0u);
  EXPECT_TRUE(init->pgid);
}

}  // namespace
}  // namespace quellmark::platform
