#include "platform/process_handle.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child.h"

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

}  // namespace
}  // namespace quellmark::platform
