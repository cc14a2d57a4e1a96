// The supervisor's decisions that need no running service: how a session's
// end is classified, when an update may restart the service, and when the
// console-user watchdog stops a session.
#include "engine/service/daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/session/file_probe.h"
#include "platform/programs.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"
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

// The console user is whoever owns this file (root meaning nobody).
class ConsoleWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = tmp_.write("console", "");
    unsetenv("QUELLMARK_USER");
    setenv("QUELLMARK_TEST_CONSOLE", console_.c_str(), 1);
    setenv("QUELLMARK_TEST_LOGIN_SESSIONS", (tmp_ / "no-login-manager").c_str(), 1);
    ASSERT_EQ(::chown(console_.c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    unsetenv("QUELLMARK_TEST_CONSOLE");
    unsetenv("QUELLMARK_TEST_LOGIN_SESSIONS");
  }

  // Runs the watchdog for `uid` and returns how long it ran.
  std::chrono::milliseconds run_for(
      uint32_t uid, const std::function<void()>& meanwhile = [] {}) {
    const auto start = std::chrono::steady_clock::now();
    std::thread dog(watch_console_user, session_stop, daemon_stop, user_changed, uid);
    meanwhile();
    dog.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  static constexpr uint32_t kNobody = 65534;
  testing::TempDir tmp_;
  std::string console_;
  SharedFlag session_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag daemon_stop = std::make_shared<std::atomic<bool>>(false);
  SharedFlag user_changed = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ConsoleWatchdog, StopsTheSessionWhenAnotherUserTakesTheConsole) {
  const auto ran = run_for(kNobody, [&] {
    std::this_thread::sleep_for(2300ms);  // one check passed with the same user
    EXPECT_FALSE(session_stop->load());
    ASSERT_EQ(::chown(console_.c_str(), 1, 1), 0);
  });
  EXPECT_TRUE(user_changed->load());
  EXPECT_TRUE(session_stop->load());
  // Seen at the check after the change (4 s), not the one after that.
  EXPECT_LT(ran, 5800ms);
}

TEST_F(ConsoleWatchdog, ALogoutCountsAsAChange) {
  ASSERT_EQ(::chown(console_.c_str(), 0, 0), 0);
  const auto ran = run_for(kNobody);
  EXPECT_TRUE(user_changed->load());
  // Seen at the first check (2 s), not the second.
  EXPECT_LT(ran, 3800ms);
}

TEST_F(ConsoleWatchdog, PassesTheServiceStopOnWithoutAUserChange) {
  const auto ran = run_for(kNobody, [&] { daemon_stop->store(true); });
  EXPECT_TRUE(session_stop->load());
  EXPECT_FALSE(user_changed->load());
  // Within a tick or two of 250 ms, not at the next check of the user.
  EXPECT_LT(ran, 1500ms);
}

TEST_F(ConsoleWatchdog, EndsWithTheSession) {
  session_stop->store(true);
  // Before its first tick of 250 ms.
  EXPECT_LT(run_for(kNobody), 240ms);
  EXPECT_FALSE(user_changed->load());
}

}  // namespace
}  // namespace quellmark
