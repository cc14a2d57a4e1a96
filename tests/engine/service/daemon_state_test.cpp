// What the service's shared state keeps between the supervisor, the session
// and the thread "notices".
#include "engine/service/daemon_state.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "engine/service/service_host.h"
#include "tests/support/child.h"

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

// A trip still paused at a session's end, as the runtime loop hands it on.
HeldTrip paused_trip(int64_t id, const std::vector<pid_t>& pids) {
  HeldTrip trip;
  trip.notice = notice(id, true);
  for (pid_t pid : pids) {
    trip.notice.paused.push_back(static_cast<uint32_t>(pid));
    if (auto handle = platform::ProcessHandle::open(static_cast<uint64_t>(pid)))
      trip.processes.push_back(std::move(*handle));
  }
  trip.notice.trip.actor.pid = trip.notice.paused.empty() ? 0 : trip.notice.paused.front();
  return trip;
}

std::vector<int64_t> ids(const std::vector<HeldTrip>& trips) {
  std::vector<int64_t> out;
  for (const auto& t : trips) out.push_back(t.notice.id);
  return out;
}

// Trips kept between sessions go only to a session on the same data folder:
// their ids are rows of its database. Taken once, they are no longer kept.
TEST(DaemonShared, KeepsPausedTripsPerDataFolder) {
  testing::Child agent({"/bin/sleep", "30"});
  ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
  ASSERT_TRUE(agent.wait_state('T'));
  DaemonShared shared;
  std::vector<HeldTrip> first;
  first.push_back(paused_trip(3, {agent.pid()}));
  shared.keep_paused("/home/ann/.quellmark", std::move(first));
  EXPECT_EQ(shared.kept_pids(), std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
  EXPECT_TRUE(shared.take_paused("/home/bob/.quellmark").empty());
  EXPECT_EQ(ids(shared.take_paused("/home/ann/.quellmark")), std::vector<int64_t>{3});
  EXPECT_TRUE(shared.take_paused("/home/ann/.quellmark").empty());
  EXPECT_TRUE(shared.kept_pids().empty());
  ::kill(agent.pid(), SIGCONT);
}

// The reading a reload judged goes to the next session, and only to one for
// the user whose data folder it was read in: a session of another user
// drops it.
TEST(DaemonShared, AJudgedConfigurationGoesToTheNextSessionOfItsUserOnly) {
  DaemonShared shared;
  const auto judged = [](uint32_t max_deletes) {
    Policy policy;
    policy.thresholds.max_deletes = max_deletes;
    return Result<LoadedConfig>(LoadedConfig{policy, std::nullopt});
  };
  shared.set_console_user(1000, "ann", "/home/ann/.quellmark");
  shared.keep_judged({"/home/ann/.quellmark", judged(50)});
  shared.keep_judged({"/home/ann/.quellmark", judged(60)});  // the newer reload's
  auto taken = shared.take_judged();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->policy.thresholds.max_deletes, 60u);
  EXPECT_FALSE(shared.take_judged());

  shared.keep_judged({"/home/ann/.quellmark", judged(50)});
  shared.set_console_user(1001, "bob", "/home/bob/.quellmark");
  EXPECT_FALSE(shared.take_judged());
  shared.set_console_user(1000, "ann", "/home/ann/.quellmark");
  EXPECT_FALSE(shared.take_judged());
}

// A trip is carried on only with the processes that are still stopped: one
// resumed, killed or reaped in between is no longer anyone's to decide.
TEST(KeepStopped, OnlyProcessesThatStillExistStopped) {
  testing::Child stopped({"/bin/sleep", "30"}), resumed({"/bin/sleep", "30"}), zombie({"/bin/sleep", "30"}),
      reaped({"/bin/sleep", "30"});
  for (const auto* c : {&stopped, &resumed, &zombie, &reaped}) ASSERT_EQ(::kill(c->pid(), SIGSTOP), 0);
  std::vector<HeldTrip> trips;
  trips.push_back(paused_trip(1, {stopped.pid(), resumed.pid(), zombie.pid()}));
  trips.push_back(paused_trip(2, {reaped.pid()}));
  trips.push_back(paused_trip(3, {resumed.pid()}));
  ASSERT_EQ(::kill(resumed.pid(), SIGCONT), 0);
  ASSERT_EQ(::kill(zombie.pid(), SIGKILL), 0);
  ASSERT_EQ(::kill(reaped.pid(), SIGKILL), 0);
  ASSERT_TRUE(zombie.wait_state('Z'));
  ASSERT_TRUE(reaped.reap());
  ASSERT_TRUE(stopped.wait_state('T'));
  ASSERT_TRUE(resumed.wait_state('S'));

  std::vector<HeldTrip> kept;
  for (HeldTrip& trip : trips) {
    if (auto held = still_stopped(std::move(trip))) kept.push_back(std::move(*held));
  }
  ASSERT_EQ(ids(kept), std::vector<int64_t>{1});
  EXPECT_EQ(kept[0].notice.paused, std::vector<uint32_t>{static_cast<uint32_t>(stopped.pid())});
  ASSERT_EQ(kept[0].processes.size(), 1u);
  EXPECT_EQ(kept[0].processes[0].pid(), static_cast<uint32_t>(stopped.pid()));
  ::kill(stopped.pid(), SIGCONT);
}

// The outcome of an undo stays on show across a restart for the same data
// folder (the app waits for it), and not for another user's.
TEST(DaemonShared, UndoResultsOutliveARestartOnTheSameDataFolder) {
  for (const bool same_user : {true, false}) {
    SCOPED_TRACE(same_user);
    DaemonShared shared;
    auto [tx, rx] = make_channel<Control>();
    shared.set_console_user(501, "ann", "/home/ann/.quellmark");
    auto before = std::make_shared<RuntimeShared>();
    shared.begin_session(SessionInfo{}, tx, before);
    before->undo_results.with_lock([](auto& r) { r[4] = {7, 1}; });
    shared.end_session(ServiceState::Starting, std::nullopt);
    if (!same_user) shared.set_console_user(502, "bob", "/home/bob/.quellmark");
    auto after = std::make_shared<RuntimeShared>();
    shared.begin_session(SessionInfo{}, tx, after);
    EXPECT_EQ(after->undo_results.with_lock([](const auto& r) { return r.contains(4); }), same_user);
  }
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
