#include "engine/session/pause_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace quellmark {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<uint32_t> pids_of(const HeldTrip& trip) {
  std::vector<uint32_t> out;
  for (const platform::ProcessHandle& p : trip.processes) out.push_back(p.pid());
  return out;
}

// Trip `id` pausing `children`, stopped as the loop stops them before it
// hands the trip over.
HeldTrip paused_trip(int64_t id, const std::vector<const testing::Child*>& children) {
  HeldTrip trip;
  trip.notice.id = id;
  for (const testing::Child* child : children) {
    std::optional<platform::ProcessHandle> handle = platform::ProcessHandle::open(static_cast<uint32_t>(child->pid()));
    EXPECT_TRUE(handle) << "child " << child->pid();
    if (!handle) continue;
    EXPECT_TRUE(handle->signal(SIGSTOP));
    trip.processes.push_back(std::move(*handle));
  }
  return trip;
}

// The trip's processes are let go as a decision to stop them would.
void kill_all(const HeldTrip& trip) {
  for (const platform::ProcessHandle& p : trip.processes) {
    (void)p.signal(SIGKILL);
    platform::ProcessHold::instance().release(p);
  }
}

// Two trips that paused one and the same process: the first one's decision
// acts on its own processes only, the shared one stays paused (and watched,
// and published) for the second until that is decided too. A decision
// must never continue or kill a process another undecided trip still holds.
TEST(PauseWatcher, AProcessTwoTripsPausedStaysWithTheOneStillUndecided) {
  testing::Child own({"/bin/sleep", "30"});
  testing::Child both({"/bin/sleep", "30"});
  const auto own_pid = static_cast<uint32_t>(own.pid());
  const auto both_pid = static_cast<uint32_t>(both.pid());
  auto shared = std::make_shared<RuntimeShared>();
  const auto published = [&] { return shared->pauses.with_lock([](const auto& pauses) { return pauses; }); };
  PauseWatcher watcher(static_cast<uint32_t>(geteuid()), /*verbose=*/false, shared, [](std::string_view) {});

  HeldTrip first = paused_trip(1, {&own, &both});
  HeldTrip second = paused_trip(2, {&both});
  const auto first_holds = hold_all(first.processes);
  const auto second_holds = hold_all(second.processes);
  EXPECT_THAT(watcher.start(std::move(first), first_holds).notice.paused, ElementsAre(own_pid, both_pid));
  EXPECT_THAT(watcher.start(std::move(second), second_holds).notice.paused, ElementsAre(both_pid));
  EXPECT_EQ(published().size(), 2u);

  std::optional<HeldTrip> decided = watcher.take(1);
  ASSERT_TRUE(decided);
  EXPECT_THAT(pids_of(*decided), ElementsAre(own_pid));
  EXPECT_FALSE(watcher.watches(own_pid));
  EXPECT_TRUE(watcher.watches(both_pid));
  EXPECT_FALSE(published().contains(1));
  ASSERT_TRUE(published().contains(2));
  EXPECT_THAT(published().at(2).paused, ElementsAre(both_pid));
  EXPECT_FALSE(watcher.take(1)) << "a trip decided twice";
  kill_all(*decided);

  // The shared process is stopped still, and the second trip's to decide.
  watcher.keep_all_stopped();
  EXPECT_TRUE(both.wait_stopped());
  decided = watcher.take(2);
  ASSERT_TRUE(decided);
  EXPECT_THAT(pids_of(*decided), ElementsAre(both_pid));
  EXPECT_FALSE(watcher.any_watched());
  EXPECT_THAT(published(), IsEmpty());
  kill_all(*decided);
}

}  // namespace
}  // namespace quellmark
