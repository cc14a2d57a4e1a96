// Child processes: what run() captures and reports, what a started process
// looks like while it runs, and that none is ever left behind.
#include "base/child_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using child::Stream;

TEST(ChildRun, CapturesBothStreamsAndTheExitStatus) {
  // A non-zero exit is reported in the outcome, not as an error from run(); only succeeded()
  // reflects it.
  child::Command cmd{{"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}};
  cmd.out = cmd.err = Stream::Capture;
  auto outcome = child::run(cmd);
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exit_status, 3);
  EXPECT_FALSE(outcome->succeeded());
}

TEST(ChildRun, OutputLargerThanAPipeDoesNotStall) {
  // Both streams at once, each well past a pipe's buffer.
  child::Command cmd{{"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}};
  cmd.out = cmd.err = Stream::Capture;
  auto outcome = child::run(cmd);
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(outcome->out.size(), 300000u);
  EXPECT_EQ(outcome->err.size(), 300000u);
  EXPECT_TRUE(outcome->succeeded());
}

TEST(ChildRun, EndedBySignalHasNoExitStatus) {
  // The shell kills itself, so there is an outcome but exit_status is empty.
  auto outcome = child::run({{"/bin/sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_FALSE(outcome->exit_status);
  EXPECT_FALSE(outcome->succeeded());
}

TEST(ChildRun, StandardInputIsTheNullDevice) {
  // cat reads standard input; the null device gives it end of file at once, so it prints nothing
  // and ends instead of waiting on the test's input.
  child::Command cmd{{"/bin/cat"}};
  cmd.out = Stream::Capture;
  auto outcome = child::run(cmd);
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(outcome->out, "");
  EXPECT_TRUE(outcome->succeeded());
}

TEST(ChildRun, RefusesWhatCannotBeStartedFaithfully) {
  const UserIds nobody{65534, 65534, {65534}};
  struct Case {
    const char* what;
    child::Command cmd;
  };
  // Every case must be refused by both run() and Process::start(). A bare name is refused only
  // together with as_user; on its own, PATH lookup finds it.
  const Case cases[] = {
      {"no program", child::Command{}},
      {"NUL inside an argument", child::Command{{"/bin/echo", std::string("a\0b", 3)}}},
      {"missing program", child::Command{{"/nonexistent/quellmark-no-such-program"}}},
      {"bare name as a user", child::Command{.argv = {"true"}, .as_user = &nobody}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(child::run(c.cmd)) << c.what;
    EXPECT_FALSE(child::Process::start(c.cmd)) << c.what;
  }
}

TEST(ChildRun, BareNameIsFoundThroughPath) {
  auto outcome = child::run({{"true"}});
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_TRUE(outcome->succeeded());
}

TEST(ChildRun, AsUserRunsWithThatUsersIds) {
  // Switching to another user's ids needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  const UserIds nobody{65534, 65534, {65534}};
  // "sh" becomes $0 and the path becomes $1, so the path reaches the script as an argument, not as
  // part of its text.
  child::Command cmd{.argv = {"/bin/sh", "-c", "id -u; touch \"$1\"", "sh", tmp / "made"}, .as_user = &nobody};
  cmd.out = Stream::Capture;
  auto outcome = child::run(cmd);
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(outcome->out, "65534\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST(ChildProcess, NewGroupLeadsItsOwnGroup) {
  for (const bool new_group : {false, true}) {
    auto p = child::Process::start({.argv = {"/bin/sleep", "30"}, .new_group = new_group});
    ASSERT_TRUE(p) << p.error().full();
    const pid_t group = ::getpgid(p->pid());
    // Without new_group the child stays in the test process's own group.
    EXPECT_EQ(group, new_group ? p->pid() : ::getpgrp()) << new_group;
  }
}

TEST(ChildProcess, PollsWithoutBlockingThenReportsTheEnd) {
  child::Command cmd{{"/bin/sh", "-c", "read line; exit 4"}};
  // The null device gives read its end at once.
  auto quick = child::Process::start(cmd);
  ASSERT_TRUE(quick) << quick.error().full();
  auto status = quick->wait();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 4);
  // A second wait fails because the first one already reaped the child.
  EXPECT_FALSE(quick->wait()) << "reaped already";

  auto slow = child::Process::start({{"/bin/sleep", "30"}});
  ASSERT_TRUE(slow) << slow.error().full();
  // has_exited returns without blocking, and gives false while sleep still runs.
  auto ended = slow->has_exited();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST(ChildProcess, RefusesCapture) {
  child::Command cmd{{"/bin/true"}};
  cmd.out = Stream::Capture;
  // Capture is for run() only; a started process is refused it.
  EXPECT_FALSE(child::Process::start(cmd));
}

TEST(ChildProcess, DroppedWhileRunningIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto p = child::Process::start({{"/bin/sleep", "30"}});
    ASSERT_TRUE(p) << p.error().full();
    pid = p->pid();
    // Shows the process exists before it is dropped.
    ASSERT_GE(::getpgid(pid), 0);
  }
  // Reaped, so the pid names no process (nor a zombie of ours) any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quellmark
