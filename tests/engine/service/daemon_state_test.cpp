// What the service's shared state keeps between the supervisor, the session
// and the thread "notices".
#include "engine/service/daemon_state.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TripNotice notice(int64_t id, bool enforced, uint32_t count = 5) {
  TripNotice n;
  n.id = id;
  n.enforced = enforced;
  n.trip.count = count;
  return n;
}

// The notices one session sends, filed the way the thread "notices" files
// them; returns what ends up under `pending` (id, count).
std::vector<std::pair<int64_t, uint32_t>> filed(std::vector<TripNotice> sent) {
  auto shared = std::make_shared<DaemonShared>();
  auto [tx, rx] = make_channel<TripNotice>();
  for (auto& n : sent) tx.send(std::move(n));
  { auto closed = std::move(tx); }
  collect_notices(std::move(rx), shared);
  return shared->state.with_lock([](const DaemonState& st) {
    std::vector<std::pair<int64_t, uint32_t>> out;
    for (const auto& [id, n] : st.pending) out.emplace_back(id, n.trip.count);
    return out;
  });
}

TEST(CollectNotices, FilesOnlyEnforcedTripsOncePerId) {
  using Pending = std::vector<std::pair<int64_t, uint32_t>>;
  // An observed trip paused nobody: nothing awaits a decision.
  EXPECT_EQ(filed({notice(1, false)}), Pending{});
  EXPECT_EQ(filed({notice(1, true), notice(2, false), notice(3, true)}), (Pending{{1, 5}, {3, 5}}));
  // A second notice for one trip replaces the first rather than adding one.
  EXPECT_EQ(filed({notice(4, true, 5), notice(4, true, 9)}), (Pending{{4, 9}}));
}

TEST(DaemonShared, AConsoleUserAfterAnErrorKeepsTheErrorState) {
  DaemonShared shared;
  shared.end_session(ServiceState::Error, "the sensor stopped");
  shared.set_console_user(501, "ann", "/home/ann/.quellmark");
  shared.state.with_lock([](const DaemonState& st) {
    EXPECT_EQ(st.state, ServiceState::Error);
    EXPECT_EQ(st.error, "the sensor stopped");
    EXPECT_EQ(st.user, "ann");
  });
  // Nobody at the screen is a state of its own, whatever came before.
  shared.set_console_user(std::nullopt, std::nullopt, std::nullopt);
  shared.state.with_lock([](const DaemonState& st) { EXPECT_EQ(st.state, ServiceState::WaitingForLogin); });
}

TEST(ServiceStateWords, RoundTripEveryState) {
  for (ServiceState s : {ServiceState::Starting, ServiceState::WaitingForLogin, ServiceState::Watching,
                         ServiceState::NeedsFullDiskAccess, ServiceState::NoFolders, ServiceState::Error}) {
    EXPECT_EQ(service_state_from_word(service_state_word(s)), s) << service_state_word(s);
  }
  EXPECT_EQ(service_state_from_word("Watching"), std::nullopt);
}

}  // namespace
}  // namespace quellmark
