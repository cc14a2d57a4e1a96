// The supervisor's decisions that need no running service: how a session's
// end is classified, when an update may restart the service, when the
// watchdogs act, and when a pause between sessions ends.
#include "engine/service/daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/session/file_probe.h"
#include "platform/programs.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"
#include "tests/support/manual_time.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;

TEST(ClassifySessionEnd, ByTheKindOfTheErrorNeverItsText) {
  const SessionEnd fda{ServiceState::NeedsFullDiskAccess, platform::sensor_denied_message()};
  const SessionEnd folders{ServiceState::NoFolders,
                           "None of the protected folders exists. Choose folders in ~/.quellmark/config.toml."};
  const auto denied = [](Error e) { return fail(std::move(e).kind(ErrorKind::SensorDenied)); };
  const auto no_folders = [](Error e) { return fail(std::move(e).kind(ErrorKind::NoFolders)); };
  struct Case {
    Result<void> result;
    SessionEnd want;
  };
  const Case cases[] = {
      {{}, {ServiceState::Error, "the sensor stopped"}},
      {denied(Error("eslogger terminato. Operation not permitted")), fda},
      {denied(Error("eslogger terminato. Operation not permitted").context("watching")), fda},
      {no_folders(Error("nessuna cartella protetta esiste: controlla [scope] protected nella configurazione")),
       folders},
      // Words alone decide nothing: a path or a database text may hold them.
      {fail("none of the protected folders exists: not permitted"),
       {ServiceState::Error, "none of the protected folders exists: not permitted"}},
      {fail("  database is locked\n"), {ServiceState::Error, "database is locked"}},
      {fail(Error("disk I/O error").context("writing the timeline")),
       {ServiceState::Error, "writing the timeline: disk I/O error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.message);
    EXPECT_EQ(classify_session_end(c.result), c.want);
  }
}

TEST(UpdateMayRestart, NotWhileATripWaitsOrAnUndoIsOutstanding) {
  DaemonShared shared;
  EXPECT_TRUE(update_may_restart(shared));

  auto stats = std::make_shared<RuntimeShared>();
  auto [tx, rx] = make_channel<Control>();
  shared.begin_session(SessionInfo{}, tx, stats);
  EXPECT_TRUE(update_may_restart(shared));

  TripNotice waiting;
  waiting.id = 3;
  waiting.enforced = true;
  shared.state.with_lock([&](DaemonState& st) { st.pending.emplace(3, waiting); });
  EXPECT_FALSE(update_may_restart(shared));

  // Decided "undo": out of pending, but the undo has not run yet.
  shared.state.with_lock([&](DaemonState& st) { st.pending.clear(); });
  stats->undos_queued = 1;
  EXPECT_FALSE(update_may_restart(shared));

  // The session ended with the undo dropped: the counter says so.
  shared.end_session(ServiceState::Starting, std::nullopt);
  stats->undos_queued = 0;
  EXPECT_TRUE(update_may_restart(shared));

  // A trip kept paused for the next session waits for a decision too, as
  // long as its processes are stopped: a new service could not take it over.
  testing::Child agent({"/bin/sleep", "30"});
  ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
  ASSERT_TRUE(agent.wait_state('T'));
  HeldTrip kept;
  kept.notice = waiting;
  kept.processes.push_back(*platform::ProcessHandle::open(static_cast<uint64_t>(agent.pid())));
  std::vector<HeldTrip> trips;
  trips.push_back(std::move(kept));
  shared.keep_paused("/home/ann/.quellmark", std::move(trips));
  EXPECT_FALSE(update_may_restart(shared));
  ASSERT_EQ(::kill(agent.pid(), SIGCONT), 0);
  ASSERT_TRUE(agent.wait_state('S'));
  EXPECT_TRUE(update_may_restart(shared));
}

// The runtime loop's count of undos still to run, which holds an update back:
// it covers an undo from the decision until it ran; a stop that comes first
// waits for the undo, which runs before the loop ends.
TEST(UndoCounter, CoversAnUndoUntilItRan) {
  for (const bool stop_before_it_runs : {false, true}) {
    SCOPED_TRACE(stop_before_it_runs);
    testing::TempDir dir;
    testing::Child agent({"/bin/sleep", "30"});
    const auto pid = static_cast<uint32_t>(agent.pid());
    Policy policy;
    policy.thresholds.max_deletes = 3;
    policy.scope.protected_ = {dir / "root"};
    SystemFileProbe files;
    RunConfig config{
        policy.resolve(dir.path(), dir / "data", files), dir / "data/quellmark.db", {}, std::nullopt, dir / "data"};
    auto events = make_channel<SensorEvent>();
    auto decisions = make_channel<Control>();
    auto trips = make_channel<TripNotice>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<RuntimeShared>();
    std::thread loop(
        [&, rx = std::move(events.second), drx = std::move(decisions.second), ttx = std::move(trips.first)]() mutable {
          runtime::run(std::move(config), std::move(rx), std::move(drx), std::move(ttx), stop, std::nullopt, shared);
        });

    decisions.first.send(Control{PinAgent{pid, "claude"}});
    for (int i = 0; i < 3; ++i) {
      events.first.send(
          SensorEvent{FileEvent{event::now_ms(),
                                {pid, static_cast<uint32_t>(getpid()), pid, "/usr/bin/sleep", std::nullopt},
                                FileOp::remove(),
                                dir / ("root/f" + std::to_string(i))}});
    }
    const auto notice = trips.second.recv_for(testing::kPatience);
    ASSERT_TRUE(notice);
    decisions.first.send(Control{Decide{notice->id, Choice::Undo}});
    EXPECT_TRUE(testing::eventually("the undo to be queued", [&] { return shared->undos_queued.load() == 1; }));
    if (stop_before_it_runs) {
      stop->store(true);
      loop.join();
      EXPECT_EQ(shared->undos_queued.load(), 0u);
      EXPECT_TRUE(shared->undo_results.with_lock([&](const auto& results) { return results.contains(notice->id); }));
    } else {
      EXPECT_TRUE(testing::eventually("the undo's result", [&] {
        return shared->undo_results.with_lock([&](const auto& results) { return results.contains(notice->id); });
      }));
      // The undo's thread counts itself out just after it published its result.
      EXPECT_TRUE(testing::eventually("no undo left to run", [&] { return shared->undos_queued.load() == 0; }));
      stop->store(true);
      loop.join();
    }
  }
}

// The update watchdog on the test's thread, with the test's time: its looks
// at the executable pass at once. Replaced, the service restarts as soon as
// nothing is left to decide, and not while an undo decided a moment ago has
// yet to be counted.
TEST(UpdateWatchdog, RestartsOnceNothingWaitsForADecision) {
  struct Case {
    const char* name;
    bool replaced;
    std::optional<std::chrono::milliseconds> decided;       // a trip waits until then
    std::optional<std::chrono::milliseconds> undo_counted;  // the decision's undo, from then
    std::optional<std::chrono::milliseconds> undo_done;
    std::chrono::milliseconds ends;
  };
  const Case cases[] = {
      {"nothing waits: the first look and the pause after it", true, {}, {}, {}, 6s},
      {"a trip waits: the first look after the decision", true, 32s, {}, {}, 36s},
      // Counted during the pause after the look, the undo holds the restart
      // back until it ran.
      {"an undo counted after the decision", true, 32s, 35500ms, 47s, 52s},
      {"the same executable: until the service stops", false, {}, {}, {}, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualTime time;
    auto shared = std::make_shared<DaemonShared>();
    SharedFlag daemon_stop = std::make_shared<std::atomic<bool>>(false);
    SharedFlag session_stop = shared->new_session_stop_flag();
    auto stats = std::make_shared<RuntimeShared>();
    auto [tx, rx] = make_channel<Control>();
    shared->begin_session(SessionInfo{}, tx, stats);
    if (c.decided) {
      TripNotice waiting;
      waiting.id = 1;
      waiting.enforced = true;
      shared->state.with_lock([&](DaemonState& st) { st.pending.emplace(1, waiting); });
      time.at(*c.decided, [&] { shared->state.with_lock([](DaemonState& st) { st.pending.clear(); }); });
    }
    if (c.undo_counted) time.at(*c.undo_counted, [&] { stats->undos_queued = 1; });
    if (c.undo_done) time.at(*c.undo_done, [&] { stats->undos_queued = 0; });
    time.at(60s, [&] { daemon_stop->store(true); });

    const std::optional<ExeIdentity> at_start = c.replaced ? ExeIdentity{.dev = -1} : exe_identity();
    ASSERT_TRUE(c.replaced || at_start);
    watch_app_update(at_start, daemon_stop, shared, time);
    EXPECT_EQ(time.elapsed(), c.ends);
    EXPECT_TRUE(daemon_stop->load());
    EXPECT_EQ(session_stop->load(), c.replaced);
  }
}

// The console user is whoever owns this file (root meaning nobody). The
// watchdog runs on the test's thread with the test's time: its ticks pass at
// once, and each step of the test happens at the moment it is set for.
class ConsoleWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = tmp_.write("console", "");
    unsetenv("QUELLMARK_USER");
    setenv("QUELLMARK_TEST_CONSOLE", console_.c_str(), 1);
    setenv("QUELLMARK_TEST_LOGIN_SESSIONS", (tmp_ / "no-login-manager").c_str(), 1);
    ASSERT_EQ(::chown(console_.c_str(), kNobody, kNobody), 0);
    // A watchdog that misses its cue still ends, an hour on.
    time_.at(1h, [this] { daemon_stop->store(true); });
  }
  void TearDown() override {
    unsetenv("QUELLMARK_TEST_CONSOLE");
    unsetenv("QUELLMARK_TEST_LOGIN_SESSIONS");
  }

  // Runs the watchdog for `uid` to its end and returns how long it ran.
  testing::ManualTime::Span run_for(uint32_t uid) {
    watch_console_user(session_stop, daemon_stop, user_changed, uid, time_);
    return time_.elapsed();
  }

  static constexpr uint32_t kNobody = 65534;
  testing::TempDir tmp_;
  std::string console_;
  testing::ManualTime time_;
  SharedFlag session_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag daemon_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag user_changed = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ConsoleWatchdog, StopsTheSessionWhenAnotherUserTakesTheConsole) {
  time_.at(2300ms, [&] {
    EXPECT_FALSE(session_stop->load()) << "the check at 2 s found the same user";
    ASSERT_EQ(::chown(console_.c_str(), 1, 1), 0);
  });
  EXPECT_EQ(run_for(kNobody), 4s) << "seen at the check after the change";
  EXPECT_TRUE(user_changed->load());
  EXPECT_TRUE(session_stop->load());
}

TEST_F(ConsoleWatchdog, ALogoutCountsAsAChange) {
  ASSERT_EQ(::chown(console_.c_str(), 0, 0), 0);
  EXPECT_EQ(run_for(kNobody), 2s) << "seen at the first check";
  EXPECT_TRUE(user_changed->load());
}

TEST_F(ConsoleWatchdog, PassesTheServiceStopOnWithoutAUserChange) {
  time_.at(1100ms, [&] { daemon_stop->store(true); });
  EXPECT_EQ(run_for(kNobody), 1250ms) << "at the next tick, not at the next check of the user";
  EXPECT_TRUE(session_stop->load());
  EXPECT_FALSE(user_changed->load());
}

TEST_F(ConsoleWatchdog, EndsWithTheSession) {
  session_stop->store(true);
  EXPECT_EQ(run_for(kNobody), 0s) << "before its first tick";
  EXPECT_FALSE(user_changed->load());
}

// The pause between sessions lasts its whole span, in steps, unless a flag
// (a reload, the service's stop) ends it at the step after.
TEST(PauseBetweenSessions, EndsAtTheStepAfterEitherFlag) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> first_set, second_set;
    std::chrono::milliseconds ends;
  };
  const Case cases[] = {
      {"neither", {}, {}, 10s},
      {"the first", 3100ms, {}, 3200ms},
      {"the second", {}, 7s, 7s},
      {"already set", 0ms, {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualTime time;
    std::atomic<bool> first{false}, second{false};
    if (c.first_set == 0ms) {
      first = true;
    } else if (c.first_set) {
      time.at(*c.first_set, [&] { first = true; });
    }
    if (c.second_set) time.at(*c.second_set, [&] { second = true; });
    wait_unless(10s, first, second, time);
    EXPECT_EQ(time.elapsed(), c.ends);
  }
}

}  // namespace
}  // namespace quellmark
