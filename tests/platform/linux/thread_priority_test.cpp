// The stop path's scheduling, as the engine's threads and the sensor take
// it: real time where the system grants it, else the best nice value the
// thread may set; never inherited by what the thread starts; given back
// when the guard ends.
#include "platform/thread_priority.h"

#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "tests/platform/linux/eslogger/real_time.h"

namespace quellmark::platform {
namespace {

// The scheduling policy and nice value of `pid` (a thread id works too),
// fields 41 and 19 of its stat line.
std::pair<int, int> policy_and_nice(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  std::istringstream fields(ss.str().substr(ss.str().rfind(')') + 2));
  std::string field;
  int policy = -1, nice = 99;
  for (int n = 3; fields >> field; ++n) {
    if (n == 19) nice = std::stoi(field);
    if (n == 41) policy = std::stoi(field);
  }
  return {policy, nice};
}

TEST(StopPathPriority, RaisesTheThreadButNeverWhatItStartsAndGivesItBack) {
  std::thread([] {
    const int before = sched_getscheduler(0);
    {
      const StopPathPriority raised = StopPathPriority::raise_calling_thread();
      EXPECT_FALSE(raised.description().empty());
      const auto [policy, nice] = policy_and_nice(gettid());
      switch (raised.kind()) {
        case StopPathPriority::Kind::RealTime:
          EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO | SCHED_RESET_ON_FORK);
          EXPECT_EQ(policy, SCHED_FIFO);
          break;
        case StopPathPriority::Kind::Nice: EXPECT_LT(nice, 0); break;
        case StopPathPriority::Kind::Unchanged:
          GTEST_SKIP() << "this system grants no better scheduling: " << raised.description();
      }
      // A program started from the raised thread runs as any other.
      auto child = child::Process::start({.argv = {"/bin/sleep", "30"}});
      ASSERT_TRUE(child);
      EXPECT_EQ(policy_and_nice(child->pid()), std::make_pair(SCHED_OTHER, 0));
    }
    EXPECT_EQ(sched_getscheduler(0), before);
    EXPECT_EQ(policy_and_nice(gettid()).second, 0);
  }).join();
}

struct Seen {
  StopPathPriority::Kind kind = StopPathPriority::Kind::Unchanged;
  int nice = 99;
  char description[200] = {};
  int grandchild_policy = -1;
  int grandchild_nice = 99;
  bool limit_refused = false;  // the case's RLIMIT_NICE could not be set up
};

constexpr int kNoLimit = 96;

// Raises a child's only thread, as `uid` with RLIMIT_NICE at `nice_limit`
// when `uid` is not 0 (the sensor runs so when it is started without the
// privilege), and reports what it got and what a grandchild then runs at.
std::optional<Seen> raise_in_child(uid_t uid, rlim_t nice_limit) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (uid != 0) {
      const rlimit no_rt{0, 0}, nice{nice_limit, nice_limit};
      // Raising a hard limit needs a privilege a container may lack.
      if (setrlimit(RLIMIT_NICE, &nice) != 0) _exit(kNoLimit);
      if (setrlimit(RLIMIT_RTPRIO, &no_rt) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        _exit(97);
      }
    }
    const StopPathPriority raised = StopPathPriority::raise_calling_thread();
    Seen seen;
    seen.kind = raised.kind();
    seen.nice = policy_and_nice(getpid()).second;
    std::snprintf(seen.description, sizeof seen.description, "%s", raised.description().c_str());
    int inner[2];
    if (pipe(inner) != 0) _exit(98);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      errno = 0;
      const int values[2] = {sched_getscheduler(0), getpriority(PRIO_PROCESS, 0)};
      (void)!write(inner[1], values, sizeof values);
      _exit(0);
    }
    int values[2] = {-1, 99};
    (void)!read(inner[0], values, sizeof values);
    waitpid(grandchild, nullptr, 0);
    seen.grandchild_policy = values[0];
    seen.grandchild_nice = values[1];
    (void)!write(fds[1], &seen, sizeof seen);
    _exit(0);
  }
  ::close(fds[1]);
  Seen seen;
  const bool complete = read(fds[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoLimit) {
    seen.limit_refused = true;
    return seen;
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

TEST(StopPathPriority, RealTimeWhenAllowedElseTheBestNiceAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take real time and to give it up";
  struct Case {
    const char* what;
    uid_t uid;
    rlim_t nice_limit;
    StopPathPriority::Kind kind;
    int nice;
    const char* said;
  };
  const Case cases[] = {
      {"root", 0, 0, StopPathPriority::Kind::RealTime, 0, "real-time (SCHED_FIFO 1, reset on fork)"},
      {"a user allowed nice -5", 65534, 25, StopPathPriority::Kind::Nice, -5, "nice -5 (real-time refused: EPERM)"},
      {"a user allowed nothing", 65534, 0, StopPathPriority::Kind::Unchanged, 0,
       "unchanged (real-time refused: EPERM; no better nice value allowed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == StopPathPriority::Kind::RealTime && !linux_sensor::real_time_allowed()) {
      std::printf("[ SKIPPED  ] %s: no real-time class for root here\n", c.what);
      continue;
    }
    const std::optional<Seen> seen = raise_in_child(c.uid, c.nice_limit);
    ASSERT_TRUE(seen);
    if (seen->limit_refused) {
      std::printf("[ SKIPPED  ] %s: RLIMIT_NICE %d cannot be set here\n", c.what, static_cast<int>(c.nice_limit));
      continue;
    }
    EXPECT_EQ(seen->kind, c.kind);
    EXPECT_EQ(seen->nice, c.nice);
    EXPECT_STREQ(seen->description, c.said);
    // The engine reads "not permitted" in the sensor's last words as a
    // refused privilege, and the sensor prints this line: it must never say it.
    EXPECT_EQ(std::strstr(seen->description, "not permitted"), nullptr);
    EXPECT_EQ(seen->grandchild_policy, SCHED_OTHER);
    EXPECT_EQ(seen->grandchild_nice, 0);
  }
}

}  // namespace
}  // namespace quellmark::platform
