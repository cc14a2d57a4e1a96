/*
 * Checks ProcessHandle against real children started with testing::Child. One test opens handles
 * to a sleeping, a stopped and a zombie child and expects status to report the /proc state letter,
 * the stopped and ended flags and ownership by the current uid, then expects nothing from a handle
 * whose process was reaped. The other starts a Python process whose four threads block SIGUSR1 and
 * reads each thread's pending set after signal_threads.
 */
#include "platform/process_handle.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/eventually.h"

namespace quellmark::platform {
namespace {

TEST(ProcessHandle, StatusTellsStateAndUsersAndNothingOnceReaped) {
  testing::Child running({"/bin/sleep", "30"});
  testing::Child stopped({"/bin/sleep", "30"});
  testing::Child ended({"/bin/true"});
  ASSERT_TRUE(running.wait_state('S'));  // asleep, past its start
  // The stop takes effect asynchronously, so the test waits for state T before reading status.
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
    // Any uid other than the caller's must be refused; adding 4242 gives one.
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
  // The main thread blocks SIGUSR1 before starting three sleepers, and new threads inherit that
  // mask, so all four keep the signal pending instead of taking the default action, which would
  // end the process.
  testing::Child python({"/usr/bin/python3", "-c",
                         "import signal, threading, time\n"
                         "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
                         "for _ in range(3): threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                         "time.sleep(60)\n"});
  auto handle = ProcessHandle::open(static_cast<uint64_t>(python.pid()));
  ASSERT_TRUE(handle);
  const auto task = "/proc/" + std::to_string(python.pid()) + "/task";
  // Counts entries under /proc/<pid>/task, one per thread.
  const auto threads = [&] { return static_cast<int>(std::distance(std::filesystem::directory_iterator(task), {})); };
  ASSERT_TRUE(testing::eventually("four threads", [&] { return threads() == 4; })) << threads() << " threads";
  EXPECT_EQ(handle->status()->threads, 4u);

  handle->signal_threads(SIGUSR1);
  for (const auto& thread : std::filesystem::directory_iterator(task)) {
    std::ifstream f(thread.path() / "status");
    std::string line, pending;
    while (std::getline(f, line)) {
      // SigPnd is the thread's own pending set in hex, apart from the process-wide set.
      if (line.starts_with("SigPnd:")) pending = line.substr(7);
    }
    // Signal numbers start at 1, so SIGUSR1 sits at bit SIGUSR1 - 1.
    EXPECT_NE(std::stoull(pending, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << thread.path();
  }
}

}  // namespace
}  // namespace quellmark::platform
