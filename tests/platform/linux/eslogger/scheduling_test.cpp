// Which scheduling the sensor gets with and without the privilege, and that
// nothing it could start inherits it. Each case runs in a child process of
// its own, which may give up root for good.
#include "platform/linux/eslogger/scheduling.h"

#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/platform/linux/eslogger/real_time.h"

namespace quellmark::linux_sensor {
namespace {

struct Seen {
  Scheduling got;
  int grandchild_policy = -1;
  int grandchild_nice = 99;
  bool limit_refused = false;  // the case's RLIMIT_NICE could not be set up
};

constexpr int kNoLimit = 96;

// Runs take_stop_path_priority in a child, as `uid` with RLIMIT_NICE at
// `nice_limit` when `uid` is not 0, and what a grandchild then runs at.
std::optional<Seen> take_in_child(uid_t uid, rlim_t nice_limit) {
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
      if (setrlimit(RLIMIT_RTPRIO, &no_rt) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
          setuid(uid) != 0) {
        _exit(97);
      }
    }
    Seen seen{take_stop_path_priority()};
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

TEST(SensorScheduling, RealTimeWhenAllowedElseTheLowestNiceAllowedNeverInherited) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take real time and to give it up";
  struct Case {
    const char* what;
    uid_t uid;
    rlim_t nice_limit;
    Scheduling::Kind kind;
    int nice;
    const char* said;
  };
  const Case cases[] = {
      {"root", 0, 0, Scheduling::Kind::RealTime, 0, "real-time, round-robin at priority 1"},
      {"a user allowed nice -5", 65534, 25, Scheduling::Kind::Nice, -5, "nice -5 (real-time refused: EPERM)"},
      {"a user allowed nothing", 65534, 0, Scheduling::Kind::Unchanged, 0, "no lower nice value allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == Scheduling::Kind::RealTime && !real_time_allowed()) {
      std::printf("[ SKIPPED  ] %s: no real-time class for root here\n", c.what);
      continue;
    }
    const std::optional<Seen> seen = take_in_child(c.uid, c.nice_limit);
    ASSERT_TRUE(seen);
    if (seen->limit_refused) {
      std::printf("[ SKIPPED  ] %s: RLIMIT_NICE %d cannot be set here\n", c.what, static_cast<int>(c.nice_limit));
      continue;
    }
    EXPECT_EQ(seen->got.kind, c.kind);
    EXPECT_EQ(seen->got.nice, c.nice);
    EXPECT_NE(describe(seen->got).find(c.said), std::string::npos) << describe(seen->got);
    // The engine reads "not permitted" in the sensor's words as a refused
    // privilege: the line must never say it.
    EXPECT_EQ(describe(seen->got).find("not permitted"), std::string::npos);
    EXPECT_EQ(seen->grandchild_policy, SCHED_OTHER);
    EXPECT_EQ(seen->grandchild_nice, 0);
  }
}

TEST(SensorScheduling, AThreadAtRealTimeRestsAfterTenMillisecondsOfWork) {
  using std::chrono::milliseconds;
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  WorkCap cap(true);
  cap.woke(t0);
  EXPECT_EQ(cap.rest(t0 + milliseconds(9)), Clock::duration::zero());
  EXPECT_EQ(cap.rest(t0 + milliseconds(10)), WorkCap::kRest);
  // The count starts again after the rest.
  EXPECT_EQ(cap.rest(t0 + milliseconds(20)), Clock::duration::zero());
  EXPECT_EQ(cap.rest(t0 + milliseconds(21)), WorkCap::kRest);
  // A new wake-up starts a new count; a normal thread never rests.
  cap.woke(t0 + milliseconds(30));
  EXPECT_EQ(cap.rest(t0 + milliseconds(35)), Clock::duration::zero());
  WorkCap normal(false);
  normal.woke(t0);
  EXPECT_EQ(normal.rest(t0 + std::chrono::seconds(1)), Clock::duration::zero());
}

}  // namespace
}  // namespace quellmark::linux_sensor
