#include "engine/session/runtime.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "engine/session/file_probe.h"
#include "engine/store/store.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;

// One runtime loop on its own thread, fed by the test instead of a sensor.
class LoopHarness {
 public:
  LoopHarness(const testing::TempDir& dir, Mode mode, uint64_t window_secs = 10, std::vector<PausedTrip> adopt = {}) {
    Policy p;
    p.mode = mode;
    p.thresholds.max_deletes = 5;
    p.thresholds.window_secs = window_secs;
    p.scope.protected_ = {dir / "root"};
    db_path = dir / "data/quellmark.db";
    SystemFileProbe files;
    RunConfig config{p.resolve(dir.path(), dir / "data", files), db_path, {}, std::nullopt, dir / "data",
                     std::move(adopt)};

    auto [etx, erx] = make_channel<SensorEvent>();
    auto [dtx, drx] = make_channel<Control>();
    auto [ttx, trx] = make_channel<TripNotice>();
    auto [stx, srx] = make_channel<std::string>();
    events = std::move(etx);
    decisions = std::move(dtx);
    notices.emplace(std::move(trx));
    reasons.emplace(std::move(srx));
    thread = std::thread([this, config = std::move(config), erx = std::move(erx), drx = std::move(drx),
                          ttx = std::move(ttx), stx = std::move(stx)]() mutable {
      result = runtime::run(std::move(config), std::move(erx), std::move(drx), std::move(ttx), stop, std::move(stx),
                            shared);
    });
  }
  ~LoopHarness() { finish(); }

  void deletes(pid_t pid, int n, const std::string& root) {
    for (int i = 0; i < n; ++i) {
      FileEvent ev{event::now_ms(),
                   {static_cast<uint32_t>(pid), static_cast<uint32_t>(getpid()), static_cast<uint32_t>(pid),
                    "/usr/bin/sleep", std::nullopt},
                   FileOp::remove(),
                   root + "/f" + std::to_string(serial++)};
      events->send(SensorEvent{ev});
    }
  }
  void pin(pid_t pid) { decisions->send(Control{PinAgent{static_cast<uint32_t>(pid), "claude"}}); }
  void decide(int64_t trip, Choice c) { decisions->send(Control{Decide{trip, c}}); }
  std::optional<TripNotice> notice() { return notices->recv_for(5s); }
  runtime::RunEnd& finish() {
    if (thread.joinable()) {
      stop->store(true);
      thread.join();
    }
    return result;
  }
  TripRow trip_row(int64_t id) {
    auto store = Store::open(db_path);
    return **store->trip_by_id(id);
  }

  std::string db_path;
  std::optional<Sender<SensorEvent>> events;
  std::optional<Sender<Control>> decisions;
  std::optional<Receiver<TripNotice>> notices;
  std::optional<Receiver<std::string>> reasons;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RuntimeShared> shared = std::make_shared<RuntimeShared>();
  runtime::RunEnd result;
  std::thread thread;
  int serial = 0;
};

TEST(RuntimeLoop, TripPausesThenEachDecisionActs) {
  struct Case {
    Choice choice;
    char state_after;
    const char* status;
  };
  for (const Case c : {Case{Choice::Resume, 'S', "resumed"}, Case{Choice::Kill, 'Z', "stopped"}}) {
    testing::TempDir dir;
    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, Mode::Protect);
    loop.pin(agent.pid());
    loop.deletes(agent.pid(), 5, dir / "root");

    auto notice = loop.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->enforced);
    EXPECT_EQ(notice->paused, std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
    EXPECT_EQ(notice->trip.actor.label, "claude");
    EXPECT_TRUE(agent.wait_state('T'));
    EXPECT_EQ(loop.trip_row(notice->id).status, TripStatus::Paused);

    loop.decide(notice->id, Choice::Leave);
    loop.decide(notice->id, c.choice);
    loop.decide(notice->id, Choice::Resume);  // a second decision does nothing
    EXPECT_TRUE(agent.wait_state(c.state_after)) << agent.state();
    auto& end = loop.finish();
    EXPECT_FALSE(end.error.has_value());
    EXPECT_TRUE(end.paused.empty());
    EXPECT_EQ(trip_status_word(loop.trip_row(notice->id).status), c.status);
    EXPECT_EQ(loop.shared->events.load(), 5u);
    EXPECT_EQ(loop.shared->recorded.load(), 5u);
  }
}

// An undecided trip outlives its loop: handed back whole, and a later loop
// on the same database takes it over, announces it again and decides it.
TEST(RuntimeLoop, UndecidedTripIsHandedOnAndALaterLoopDecidesIt) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  const auto pid = static_cast<uint32_t>(agent.pid());
  std::vector<PausedTrip> left;
  int64_t id = 0;
  {
    LoopHarness loop(dir, Mode::Protect);
    loop.pin(agent.pid());
    loop.deletes(agent.pid(), 5, dir / "root");
    auto notice = loop.notice();
    ASSERT_TRUE(notice.has_value());
    id = notice->id;
    loop.decide(notice->id, Choice::Leave);
    auto& end = loop.finish();
    EXPECT_EQ(end.paused, std::vector<uint32_t>{pid});
    ASSERT_EQ(end.paused_trips.size(), 1u);
    EXPECT_EQ(end.paused_trips[0].notice.id, id);
    EXPECT_EQ(end.paused_trips[0].notice.paused, std::vector<uint32_t>{pid});
    EXPECT_EQ(end.paused_trips[0].actor_pid, pid);
    left = std::move(end.paused_trips);
  }
  EXPECT_EQ(agent.state(), 'T');

  LoopHarness later(dir, Mode::Protect, 10, std::move(left));
  auto again = later.notice();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, id);
  EXPECT_TRUE(again->enforced);
  EXPECT_EQ(again->paused, std::vector<uint32_t>{pid});
  later.decide(id, Choice::Kill);
  EXPECT_TRUE(agent.wait_state('Z'));
  auto& end = later.finish();
  EXPECT_TRUE(end.paused_trips.empty());
  EXPECT_EQ(later.trip_row(id).status, TripStatus::Stopped);
}

// A stop never drops what the user was told is under way: a decision sent
// just before it is carried out, and a queued undo runs before the loop ends.
TEST(RuntimeLoop, DecisionsAndUndosBeforeTheStopAreCarriedOut) {
  for (const Choice choice : {Choice::Kill, Choice::Undo}) {
    SCOPED_TRACE(choice_word(choice));
    testing::TempDir dir;
    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, Mode::Protect);
    loop.pin(agent.pid());
    loop.deletes(agent.pid(), 5, dir / "root");
    auto notice = loop.notice();
    ASSERT_TRUE(notice.has_value());
    loop.decide(notice->id, choice);
    auto& end = loop.finish();  // at once: the decision may not have been taken yet
    EXPECT_FALSE(end.error.has_value());
    EXPECT_TRUE(end.paused.empty());
    EXPECT_TRUE(end.pending_undos.empty());
    EXPECT_TRUE(agent.wait_state('Z'));
    const bool undo = choice == Choice::Undo;
    if (!undo) {
      EXPECT_EQ(loop.trip_row(notice->id).status, TripStatus::Stopped);
    }
    EXPECT_EQ(loop.shared->undo_results.with_lock([&](const auto& r) { return r.contains(notice->id); }), undo);
    EXPECT_EQ(loop.shared->undos_queued.load(), 0u);
  }
}

TEST(RuntimeLoop, ObserveModePausesNobodyAndRearmsAfterQuiet) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  LoopHarness loop(dir, Mode::Observe, /*window_secs=*/1);
  loop.pin(agent.pid());
  loop.deletes(agent.pid(), 5, dir / "root");
  auto first = loop.notice();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->enforced);
  EXPECT_TRUE(first->paused.empty());
  EXPECT_EQ(agent.state(), 'S');
  loop.decide(first->id, Choice::Kill);  // decisions on observed trips do nothing

  std::this_thread::sleep_for(1300ms);  // a quiet spell of window_secs re-arms the actor
  loop.deletes(agent.pid(), 5, dir / "root");
  auto second = loop.notice();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(loop.trip_row(first->id).status, TripStatus::Observed);
  EXPECT_EQ(agent.state(), 'S');
}

TEST(RuntimeLoop, SensorEndIsTheErrorUnlessAStopWasAsked) {
  for (bool stopping : {false, true}) {
    testing::TempDir dir;
    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, Mode::Protect);
    loop.deletes(agent.pid(), 2, dir / "root");
    if (stopping) loop.stop->store(true);
    loop.events->send(SensorEvent{SensorStopped{"eslogger terminato. bye"}});
    loop.thread.join();
    if (stopping) {
      EXPECT_FALSE(loop.result.error.has_value());
    } else {
      ASSERT_TRUE(loop.result.error.has_value());
      EXPECT_EQ(loop.result.error->message(), "eslogger terminato. bye");
      // The rows received before the end were flushed.
      auto store = Store::open(loop.db_path);
      EXPECT_EQ(store->latest_events(10)->size(), 2u);
    }
  }
}

TEST(RuntimeLoop, AgentStartIsAnnouncedOnce) {
  testing::TempDir dir;
  LoopHarness loop(dir, Mode::Protect);
  SpawnEvent spawn{4242, 1, 4242, "/usr/local/bin/claude", std::string("claude")};
  loop.events->send(SensorEvent{ProcEvent{spawn}});
  loop.events->send(SensorEvent{ProcEvent{spawn}});
  auto reason = loop.reasons->recv_for(3s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, "claude started");
  loop.finish();
  EXPECT_FALSE(loop.reasons->try_recv().has_value());
}

// An agent that starts helper after helper asks for one copy per name within
// the minimum gap, not one per process.
TEST(RuntimeLoop, AgentStartsAreAnnouncedOncePerNameWithinTheGap) {
  testing::TempDir dir;
  LoopHarness loop(dir, Mode::Protect);
  for (uint32_t pid = 5000; pid < 5020; ++pid) {
    loop.events->send(SensorEvent{ProcEvent{SpawnEvent{pid, 1, pid, "/usr/local/bin/claude", std::nullopt}}});
  }
  loop.events->send(SensorEvent{ProcEvent{SpawnEvent{6000, 1, 6000, "/usr/local/bin/codex", std::nullopt}}});
  std::vector<std::string> reasons;
  while (auto reason = loop.reasons->recv_for(1s)) reasons.push_back(*reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"claude started", "codex started"}));
}

}  // namespace
}  // namespace quellmark
