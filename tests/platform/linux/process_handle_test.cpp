#include "platform/process_handle.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "platform/thread_priority.h"
#include "tests/support/child.h"
#include "tests/support/eventually.h"

namespace quellmark::platform {
namespace {

TEST(ProcessHandle, StatusTellsStateAndUsersAndNothingOnceReaped) {
  testing::Child running({"/bin/sleep", "30"});
  testing::Child stopped({"/bin/sleep", "30"});
  testing::Child ended({"/bin/true"});
  ASSERT_TRUE(running.wait_state('S'));  // asleep, past its start
  ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped.wait_state('T'));
  ASSERT_TRUE(ended.wait_state('Z'));

  struct Case {
    const char* what;
    pid_t pid;
    char state;
    bool is_stopped;
    bool is_ended;
  };
  const Case cases[] = {
      {"running", running.pid(), 'S', false, false},
      {"stopped", stopped.pid(), 'T', true, false},
      {"a zombie", ended.pid(), 'Z', false, true},
  };
  for (const Case& c : cases) {
    auto handle = ProcessHandle::open(static_cast<uint64_t>(c.pid));
    ASSERT_TRUE(handle) << c.what;
    const std::optional<ProcessStatus> status = handle->status();
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(status->state, c.state) << c.what;
    EXPECT_EQ(status->stopped(), c.is_stopped) << c.what;
    EXPECT_EQ(status->ended(), c.is_ended) << c.what;
    EXPECT_TRUE(status->belongs_to(static_cast<uint32_t>(getuid()))) << c.what;
    EXPECT_FALSE(status->belongs_to(static_cast<uint32_t>(getuid()) + 4242)) << c.what;
  }

  // Held, then reaped: the pid may be anybody's now, and the handle says nothing.
  auto held = ProcessHandle::open(static_cast<uint64_t>(ended.pid()));
  ASSERT_TRUE(held);
  ASSERT_TRUE(ended.reap());
  EXPECT_FALSE(held->status().has_value());
}

// A signal to each thread lands in each thread's own queue: a process whose
// four threads all block SIGUSR1 shows it pending in every one of them, and
// its status counts the four.
TEST(ProcessHandle, SignalThreadsReachesEveryThread) {
  testing::Child python({"/usr/bin/python3", "-c",
                         "import signal, threading, time\n"
                         "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
                         "for _ in range(3): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                         "time.sleep(60)\n"});
  auto handle = ProcessHandle::open(static_cast<uint64_t>(python.pid()));
  ASSERT_TRUE(handle);
  const auto task = "/proc/" + std::to_string(python.pid()) + "/task";
  const auto threads = [&] {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(task), {}));
  };
  ASSERT_TRUE(testing::eventually([&] { return threads() == 4; }, std::chrono::seconds(10))) << threads() << " threads";
  EXPECT_EQ(handle->status()->threads, 4u);

  handle->signal_threads(SIGUSR1);
  for (const auto& thread : std::filesystem::directory_iterator(task)) {
    std::ifstream f(thread.path() / "status");
    std::string line, pending;
    while (std::getline(f, line)) {
      if (line.starts_with("SigPnd:")) pending = line.substr(7);
    }
    EXPECT_NE(std::stoull(pending, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << thread.path();
  }
}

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
        case StopPathPriority::Kind::Nice:
          EXPECT_LT(nice, 0);
          break;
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

}  // namespace
}  // namespace quellmark::platform
