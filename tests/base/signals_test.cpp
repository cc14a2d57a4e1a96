#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace quellmark {
namespace {

// Signal 0 only asks whether the signal would be delivered.
TEST(Signals, TheNeverSignalSetIsRefusedAndEverythingElseReached) {
  testing::Child sensor({"/bin/sleep", "30"});
  testing::Child ancestor({"/bin/sleep", "30"});
  testing::Child plain({"/bin/sleep", "30"});
  const auto sensor_pid = static_cast<uint32_t>(sensor.pid());
  const auto ancestor_pid = static_cast<uint32_t>(ancestor.pid());
  never_signal(sensor_pid);
  const uint32_t ancestors[] = {ancestor_pid};
  never_signal(ancestors);

  struct Case {
    const char* what;
    uint64_t pid;
    bool allowed;
  };
  const Case cases[] = {
      {"pid 0, which would address our whole group", 0, false},
      {"pid 1", 1, false},
      {"our own pid", static_cast<uint64_t>(getpid()), false},
      {"above INT_MAX, which kill would read as a negative group", static_cast<uint64_t>(INT_MAX) + 1, false},
      {"the sensor", sensor_pid, false},
      {"an ancestor", ancestor_pid, false},
      {"any other process", static_cast<uint64_t>(plain.pid()), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signal_allowed(c.pid), c.allowed) << c.what;
    EXPECT_EQ(send_signal(c.pid, 0).has_value(), c.allowed) << c.what;
  }
  // Its owner still reaches the sensor it started, and nobody else does.
  EXPECT_TRUE(signal_own_child(sensor_pid, 0).has_value());
  EXPECT_FALSE(signal_own_child(0, 0).has_value());
  EXPECT_FALSE(signal_own_child(static_cast<uint64_t>(getpid()), 0).has_value());

  // A sensor reaped gives its pid back to whoever gets it next.
  may_signal_again(sensor_pid);
  EXPECT_TRUE(signal_allowed(sensor_pid));
  may_signal_again(ancestor_pid);
}

}  // namespace
}  // namespace quellmark
