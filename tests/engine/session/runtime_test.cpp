#include "engine/session/runtime.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/child_process.h"
#include "base/signals.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/trip_journal.h"
#include "engine/recovery/trip_record.h"
#include "engine/session/file_probe.h"
#include "engine/store/store.h"
#include "tests/support/busy.h"
#include "tests/support/child.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_time.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

struct LoopOptions {
  Mode mode = Mode::Protect;
  uint64_t window_secs = 10;
  std::optional<Owner> owner = std::nullopt;
  std::vector<HeldTrip> adopt = {};
  bool verbose = false;
  TimeSource* time = &TimeSource::system();  // the loop's, and the events' stamps
};

// One runtime loop on its own thread, fed by the test instead of a sensor.
class LoopHarness {
 public:
  LoopHarness(const testing::TempDir& dir, Mode mode, uint64_t window_secs = 10)
      : LoopHarness(dir, LoopOptions{.mode = mode, .window_secs = window_secs}) {}

  LoopHarness(const testing::TempDir& dir, LoopOptions options) : root(dir / "root"), time(*options.time) {
    Policy p;
    p.mode = options.mode;
    p.thresholds.max_deletes = 5;
    p.thresholds.window_secs = options.window_secs;
    p.scope.protected_ = {dir / "root"};
    db_path = dir / "data/quellmark.db";
    SystemFileProbe files;
    RunConfig config{
        p.resolve(dir.path(), dir / "data", files), db_path, {}, options.owner, dir / "data", std::move(options.adopt)};
    config.verbose = options.verbose;
    config.time = options.time;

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
      policy_before = sched_getscheduler(0);
      tid = gettid();
      result =
          runtime::run(std::move(config), std::move(erx), std::move(drx), std::move(ttx), stop, std::move(stx), shared);
      policy_after = sched_getscheduler(0);
    });
  }
  ~LoopHarness() { finish(); }

  void deletes(pid_t pid, int n, const std::string& in, pid_t parent = getpid()) {
    for (int i = 0; i < n; ++i) {
      FileEvent ev{time.wall_ms(),
                   {static_cast<uint32_t>(pid), static_cast<uint32_t>(parent), static_cast<uint32_t>(pid),
                    "/usr/bin/sleep", std::nullopt},
                   FileOp::remove(),
                   in + "/f" + std::to_string(serial++)};
      events->send(SensorEvent{ev});
    }
  }
  void deletes(pid_t pid, int n) { deletes(pid, n, root); }
  // What the sensor would say of a process: its parent, as the test claims it.
  void spawned(pid_t pid, pid_t parent, const std::string& exe = "/usr/bin/sleep") {
    events->send(SensorEvent{ProcEvent{SpawnEvent{static_cast<uint32_t>(pid), static_cast<uint32_t>(parent),
                                                  static_cast<uint32_t>(pid), exe, std::nullopt}}});
  }
  void pin(pid_t pid) { decisions->send(Control{PinAgent{static_cast<uint32_t>(pid), "claude"}}); }
  // `agent`, pinned, deletes enough to trip: its notice.
  std::optional<TripNotice> trip_of(pid_t agent) {
    pin(agent);
    deletes(agent, 5);
    return notice();
  }
  void decide(int64_t trip, Choice c) { decisions->send(Control{Decide{trip, c}}); }
  std::optional<TripNotice> notice(std::chrono::milliseconds limit = testing::kPatience) {
    return notices->recv_for(limit);
  }
  runtime::RunEnd& finish() {
    if (thread.joinable()) {
      stop->store(true);
      thread.join();
    }
    return result;
  }
  // The row of trip `id`, waited for: the notice goes out before the row is written.
  TripRow trip_row(int64_t id) {
    TripRow found;
    EXPECT_TRUE(eventually("the row of the trip",
                           [&] {
                             auto store = Store::open(db_path);
                             auto row = store ? store->trip_by_id(id) : Result<std::optional<TripRow>>(std::nullopt);
                             if (!row || !*row) return false;
                             found = **row;
                             return true;
                           }))
        << "no row for trip " << id;
    return found;
  }
  // The scheduling policy of the loop's thread while it runs.
  int loop_policy() const { return sched_getscheduler(tid.load()); }

  std::string root;
  TimeSource& time;
  std::string db_path;
  std::optional<Sender<SensorEvent>> events;
  std::optional<Sender<Control>> decisions;
  std::optional<Receiver<TripNotice>> notices;
  std::optional<Receiver<std::string>> reasons;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RuntimeShared> shared = std::make_shared<RuntimeShared>();
  runtime::RunEnd result;
  std::atomic<pid_t> tid{0};
  int policy_before = -1;
  int policy_after = -1;
  std::thread thread;
  int serial = 0;
};

// The state letter of /proc/PID/stat; '?' once it has gone.
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Trip `id`'s processes as the loop last published them.
RuntimeShared::PauseNow pause_now(const LoopHarness& loop, int64_t id) {
  return loop.shared->pauses.with_lock([&](const auto& pauses) {
    const auto it = pauses.find(id);
    return it == pauses.end() ? RuntimeShared::PauseNow{} : it->second;
  });
}

// A real process for the pause tests: sleep, or true (which ends at once and
// stays a zombie until the guard reaps it), as root or as another user, in a
// process group of its own.
class Proc {
 public:
  enum class Kind { Sleeps, Ends };
  explicit Proc(Kind kind = Kind::Sleeps, std::optional<uint32_t> uid = std::nullopt) {
    const UserIds ids{.uid = uid.value_or(0), .gid = uid.value_or(0), .groups = {uid.value_or(0)}};
    auto started = child::Process::start({.argv = {kind == Kind::Ends ? "/bin/true" : "/bin/sleep", "30"},
                                          .as_user = uid ? &ids : nullptr,
                                          .new_group = true});
    if (!started) throw std::runtime_error(started.error().full());
    process_.emplace(std::move(*started));
  }
  pid_t pid() const { return process_->pid(); }
  char state() const { return state_of(pid()); }
  bool wait_state(char want) const {
    return eventually(std::string("the state ") + want, [&] { return state() == want; });
  }
  // Stopped by a signal or held ('t').
  bool wait_stopped() const {
    return eventually("stopped or held", [&] { return state() == 'T' || state() == 't'; });
  }

 private:
  std::optional<child::Process> process_;
};

constexpr uint32_t kNobody = 65534;

TEST(RuntimeLoop, TripPausesThenEachDecisionActs) {
  struct Case {
    Choice choice;
    const char* status;
  };
  for (const Case c : {Case{Choice::Resume, "resumed"}, Case{Choice::Kill, "stopped"}}) {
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
    EXPECT_TRUE(agent.wait_stopped());
    EXPECT_EQ(loop.trip_row(notice->id).status, TripStatus::Paused);

    loop.decide(notice->id, Choice::Leave);
    loop.decide(notice->id, c.choice);
    loop.decide(notice->id, Choice::Resume);  // a second decision does nothing
    EXPECT_TRUE(c.choice == Choice::Kill ? agent.wait_ended() : agent.wait_state('S')) << agent.state();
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
  std::vector<HeldTrip> left;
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
    ASSERT_EQ(end.held.size(), 1u);
    EXPECT_EQ(end.held[0].notice.id, id);
    EXPECT_EQ(end.held[0].notice.paused, std::vector<uint32_t>{pid});
    EXPECT_EQ(end.held[0].notice.trip.actor.pid, pid);
    left = std::move(end.held);
  }
  EXPECT_TRUE(agent.wait_stopped());

  LoopHarness later(dir, LoopOptions{.adopt = std::move(left)});
  auto again = later.notice();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, id);
  EXPECT_TRUE(again->enforced);
  EXPECT_EQ(again->paused, std::vector<uint32_t>{pid});
  later.decide(id, Choice::Kill);
  EXPECT_TRUE(agent.wait_ended());
  auto& end = later.finish();
  EXPECT_TRUE(end.held.empty());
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
    EXPECT_TRUE(agent.wait_ended());
    const bool undo = choice == Choice::Undo;
    if (!undo) {
      EXPECT_EQ(loop.trip_row(notice->id).status, TripStatus::Stopped);
    }
    EXPECT_EQ(loop.shared->undo_results.with_lock([&](const auto& r) { return r.contains(notice->id); }), undo);
    EXPECT_EQ(loop.shared->undos_queued.load(), 0u);
  }
}

// In observe mode a trip pauses nobody, and its actor counts anew once it
// has been quiet for the window: not while it goes on deleting, however long
// ago the trip was.
TEST(RuntimeLoop, ObserveModePausesNobodyAndRearmsAfterQuiet) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  testing::ManualTime time;
  const uint64_t start_ms = time.wall_ms();
  LoopHarness loop(dir, LoopOptions{.mode = Mode::Observe, .window_secs = 1, .time = &time});
  // Five deletions at `at` on the loop's time, sent once the loop has seen
  // that time.
  const auto deletes_at = [&](std::chrono::milliseconds at) {
    time.advance(at - time.elapsed());
    EXPECT_TRUE(eventually("the loop to see the time", [&] { return time.wall_looks_since_moved() > 0; }));
    loop.deletes(agent.pid(), 5, dir / "root");
  };
  loop.pin(agent.pid());
  deletes_at(0ms);
  auto first = loop.notice();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->enforced);
  EXPECT_TRUE(first->paused.empty());
  EXPECT_TRUE(agent.wait_state('S')) << agent.state();
  loop.decide(first->id, Choice::Kill);  // decisions on observed trips do nothing

  deletes_at(600ms);
  deletes_at(1200ms);  // 1.2 s after the trip, but quiet for only 0.6 s
  deletes_at(2300ms);  // quiet for 1.1 s
  auto second = loop.notice();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->trip.ts_ms, start_ms + 2300) << "counted again before the quiet spell";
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
  auto reason = loop.reasons->recv_for(testing::kPatience);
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
  // The loop takes its events in order: once the last agent is announced,
  // every start before it has been seen to.
  loop.events->send(SensorEvent{ProcEvent{SpawnEvent{7000, 1, 7000, "/usr/local/bin/gemini", std::nullopt}}});
  std::vector<std::string> reasons;
  while (reasons.empty() || reasons.back() != "gemini started") {
    auto reason = loop.reasons->recv_for(testing::kPatience);
    ASSERT_TRUE(reason.has_value()) << "gave up waiting for the last agent's start; so far: "
                                    << ::testing::PrintToString(reasons);
    reasons.push_back(*reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"claude started", "codex started", "gemini started"}));
}

// Who a trip stops. A family of real processes, each the child the sensor
// says it is: the actor A, the chain A > M > O (O made the changes), A's
// other child S with its child Sc, M's other child Mc, O's child Oc, and
// maybe X, a process shown as M's child that must never be stopped.
TEST(RuntimePause, StopsTheOffendersSideOnly) {
  enum Role { A, M, O, S, Sc, Mc, Oc, X };
  const std::map<Role, std::optional<Role>> parent_of = {{A, std::nullopt}, {M, A},  {O, M},  {S, A},
                                                         {Sc, S},           {Mc, M}, {Oc, O}, {X, M}};
  struct Case {
    const char* what;
    bool agent;
    std::optional<uint32_t> owner;  // the user of the protected folders; none: root
    std::map<Role, uint32_t> uids;  // roles that run as another user than root
    std::set<Role> ends;            // roles that have already ended (zombies)
    std::optional<std::string> x;   // "sensor": X is the engine's sensor
    std::set<Role> paused;
  };
  const Case cases[] = {
      {"not an agent: the chain and what lies below it, not the actor's other children",
       false,
       std::nullopt,
       {},
       {},
       std::nullopt,
       {A, M, O, Mc, Oc}},
      {"an agent: everything below it", true, std::nullopt, {}, {}, std::nullopt, {A, M, O, S, Sc, Mc, Oc}},
      {"processes of another user are left running",
       true,
       std::nullopt,
       {{Sc, kNobody}, {Mc, kNobody}},
       {},
       std::nullopt,
       {A, M, O, S, Oc}},
      {"the offender's user counts like the folders' user",
       true,
       kNobody,
       {{A, kNobody}, {Sc, kNobody - 1}},
       {},
       std::nullopt,
       {A, M, O, S, Mc, Oc}},
      {"a user that is neither is left running",
       true,
       kNobody,
       {{A, kNobody}, {M, kNobody}, {O, kNobody}, {Oc, kNobody}, {Mc, kNobody}},
       {},
       std::nullopt,
       {A, M, O, Mc, Oc}},
      {"a process that has ended is not paused", true, std::nullopt, {}, {O, Sc}, std::nullopt, {A, M, S, Mc, Oc}},
      {"the sensor, shown below the agent, is never stopped",
       true,
       std::nullopt,
       {},
       {},
       "sensor",
       {A, M, O, S, Sc, Mc, Oc}},
      {"the sensor is never stopped by a program that is not an agent either",
       false,
       std::nullopt,
       {},
       {},
       "sensor",
       {A, M, O, Mc, Oc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::map<Role, std::unique_ptr<Proc>> procs;
    for (const auto& [role, parent] : parent_of) {
      if (role == X && !c.x) continue;
      const auto uid = c.uids.contains(role) ? std::optional<uint32_t>(c.uids.at(role)) : std::nullopt;
      procs[role] = std::make_unique<Proc>(c.ends.contains(role) ? Proc::Kind::Ends : Proc::Kind::Sleeps, uid);
    }
    for (Role role : c.ends) ASSERT_TRUE(procs[role]->wait_state('Z'));
    const auto pid = [&](Role r) { return static_cast<uint32_t>(procs[r]->pid()); };
    if (c.x) never_signal(pid(X));
    const std::optional<Owner> owner = c.owner ? std::optional<Owner>(Owner{*c.owner, *c.owner}) : std::nullopt;
    const auto trip_in = [&](LoopHarness& loop) {
      for (const auto& [role, parent] : parent_of) {
        if (procs.contains(role)) loop.spawned(procs[role]->pid(), parent ? procs[*parent]->pid() : getpid());
      }
      if (c.agent) loop.pin(procs[A]->pid());
      loop.deletes(procs[O]->pid(), 5, loop.root, procs[M]->pid());
      return loop.notice();
    };

    // Observe mode names the same processes, and stops none of them.
    std::vector<uint32_t> would_pause;
    {
      testing::TempDir observe_dir;
      LoopHarness observing(observe_dir, LoopOptions{.mode = Mode::Observe, .owner = owner});
      auto observed = trip_in(observing);
      ASSERT_TRUE(observed.has_value());
      EXPECT_TRUE(observed->paused.empty());
      for (const NamedPid& p : observed->would_pause) would_pause.push_back(p.pid);
      EXPECT_EQ(observed->would_pause.front().command, "sleep");
      for (const auto& [role, proc] : procs) EXPECT_TRUE(proc->state() != 'T' && proc->state() != 't') << role;
    }

    LoopHarness loop(dir, LoopOptions{.owner = owner});
    auto notice = trip_in(loop);
    ASSERT_TRUE(notice.has_value());

    // The order: the actor, the chain down to the offender, the family in
    // ascending pid, the offender.
    std::vector<uint32_t> expected;
    const auto add = [&](Role r) {
      if (c.paused.contains(r) && std::ranges::find(expected, pid(r)) == expected.end()) expected.push_back(pid(r));
    };
    for (Role r : {A, A, M, O}) add(r);
    std::vector<std::pair<uint32_t, Role>> family;
    for (const auto& [role, proc] : procs) {
      if (role != A && (c.agent || (role != S && role != Sc))) family.emplace_back(pid(role), role);
    }
    std::ranges::sort(family);
    for (const auto& [p, role] : family) add(role);
    EXPECT_EQ(notice->paused, expected);
    EXPECT_EQ(would_pause, expected);
    for (const auto& [role, proc] : procs) {
      if (c.paused.contains(role)) {
        EXPECT_TRUE(proc->wait_stopped()) << "role " << role;
      } else {
        EXPECT_TRUE(proc->state() != 'T' && proc->state() != 't') << "role " << role;
      }
    }
    loop.decide(notice->id, Choice::Kill);
    loop.finish();
    if (c.x) may_signal_again(pid(X));
  }
}

// The loop never signals its own ancestors: a trip whose chain runs through
// them would stop what the engine itself waits on.
TEST(RuntimePause, TheLoopShieldsItsAncestors) {
  testing::TempDir dir;
  LoopHarness loop(dir, Mode::Protect);
  ASSERT_TRUE(eventually("the loop to start", [&] { return loop.tid.load() != 0; }));
  EXPECT_TRUE(
      eventually("the test's parent to be shielded", [] { return !signal_allowed(static_cast<uint64_t>(getppid())); }));
}

// A process of the paused side that the pause did not know of (started just
// before the stop, before the loop heard of it, or while a SIGCONT let its
// parent run) joins the pause as soon as the loop hears of it, by its start
// or by a file event of its own. The other jobs of an actor that is no agent
// never do: a person's shell keeps them, as at the pause.
TEST(RuntimePause, AProcessThePausedSideStartsJoinsThePause) {
  struct Case {
    const char* what;
    bool agent;
    bool by_file_event;
    bool joins;
  };
  const Case cases[] = {
      {"an agent's child, heard of by its start", true, false, true},
      {"an agent's child, heard of by a file event", true, true, true},
      {"a child of an actor that is no agent", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string pid_file = dir / "child";
    testing::Child actor({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file});
    pid_t child = 0;
    ASSERT_TRUE(eventually("the child's pid", [&] {
      std::ifstream f(pid_file);
      return f >> child && child > 0;
    }));
    testing::Child offender({"/bin/sleep", "30"});
    const auto pid = [](pid_t p) { return static_cast<uint32_t>(p); };

    LoopHarness loop(dir, Mode::Protect);
    loop.spawned(actor.pid(), getpid(), "/bin/sh");
    loop.spawned(offender.pid(), actor.pid());
    if (c.agent) loop.pin(actor.pid());
    loop.deletes(offender.pid(), 5, loop.root, actor.pid());
    auto notice = loop.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->paused, (std::vector<uint32_t>{pid(actor.pid()), pid(offender.pid())}));
    const auto runs = [&] { return state_of(child) != 'T' && state_of(child) != 't'; };
    EXPECT_TRUE(runs());

    if (c.by_file_event) {
      loop.deletes(child, 1, loop.root, actor.pid());
    } else {
      loop.spawned(child, actor.pid());
    }
    // Whatever the loop does with it is done once a later event has been counted.
    const uint64_t seen = loop.shared->events.load();
    loop.deletes(offender.pid(), 1, dir / "elsewhere", actor.pid());
    ASSERT_TRUE(eventually("a later event counted", [&] { return loop.shared->events.load() > seen; }));
    if (c.joins) {
      EXPECT_EQ(pause_now(loop, notice->id).paused,
                (std::vector<uint32_t>{pid(actor.pid()), pid(offender.pid()), pid(child)}));
      EXPECT_TRUE(eventually("the child held", [&] { return state_of(child) == 't'; })) << "not held";
    } else {
      EXPECT_EQ(pause_now(loop, notice->id).paused, notice->paused);
      EXPECT_TRUE(runs());
    }
    loop.decide(notice->id, Choice::Kill);
    loop.finish();
    ::kill(child, SIGKILL);
  }
}

// A process that cannot be held (another program traces it) is paused by
// SIGSTOP alone. Continued again and again, it is named running, not
// paused; once nobody continues it, it is stopped again and named paused.
// The verbose log says once why it is not held.
TEST(RuntimePause, AProcessThatCannotBeHeldIsStoppedAgainAndNamedRunningWhileItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "pausing needs root";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testing::TempDir dir;
  const std::string file = dir / "written";
  std::vector<std::string> argv{"/usr/bin/strace", "-f", "-o", "/dev/null"};
  for (const std::string& arg : testing::busy_writer(file)) argv.push_back(arg);
  testing::Child strace(argv);
  pid_t traced = 0;
  ASSERT_TRUE(eventually("the traced writer writing", [&] {
    return (traced = testing::first_child_of(strace.pid())) > 0 && testing::size_of(file) > 10;
  }));
  const auto writer = static_cast<uint32_t>(traced);

  ::testing::internal::CaptureStderr();
  {
    LoopHarness loop(dir, LoopOptions{.verbose = true});
    auto notice = loop.trip_of(traced);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->paused, std::vector<uint32_t>{writer});
    EXPECT_TRUE(notice->running.empty());
    {
      testing::Continuer supervisor(traced);
      EXPECT_TRUE(eventually("the writer named running", [&] {
        return pause_now(loop, notice->id).running == std::vector<uint32_t>{writer};
      })) << "named paused while it runs";
      EXPECT_TRUE(pause_now(loop, notice->id).paused.empty());
    }
    ASSERT_TRUE(eventually("the writer stopped again", [&] {
      const RuntimeShared::PauseNow now = pause_now(loop, notice->id);
      return now.paused == std::vector<uint32_t>{writer} && now.running.empty();
    })) << "not stopped again";
    // Stopped for good: while a writer of our own writes 100 more bytes, it
    // writes none.
    const uintmax_t held_at = testing::size_of(file);
    const std::string control_file = dir / "control";
    testing::Child control(testing::busy_writer(control_file));
    ASSERT_TRUE(eventually("100 bytes from the control writer", [&] { return testing::size_of(control_file) > 100; }));
    EXPECT_EQ(testing::size_of(file), held_at);
    loop.decide(notice->id, Choice::Kill);
    loop.finish();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string told =
      fmt::format("[pause] process {} cannot be held (another program traces it): only a signal stops it", writer);
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << "said more than once:\n" << err;
}

// After a decision ended an actor, the events it made before it was stopped
// may still be on their way: they must not trip it again. And a process that
// has ended is never reported as paused.
TEST(RuntimeLoop, AnEndedActorIsNotRearmedAndTheEndedAreNeverReportedPaused) {
  for (const Choice choice : {Choice::Kill, Choice::Undo}) {
    testing::TempDir dir;
    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, Mode::Protect);
    auto notice = loop.trip_of(agent.pid());
    ASSERT_TRUE(notice.has_value());
    loop.decide(notice->id, choice);
    ASSERT_TRUE(agent.wait_ended());
    loop.deletes(agent.pid(), 7);  // made before the stop, read after the decision
    EXPECT_FALSE(loop.notice(1500ms).has_value()) << "a second trip of an ended actor";
    EXPECT_TRUE(loop.finish().paused.empty());
  }

  // Left paused, then ended by somebody else: gone, so not reported.
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  LoopHarness loop(dir, Mode::Protect);
  auto notice = loop.trip_of(agent.pid());
  ASSERT_TRUE(notice.has_value());
  ASSERT_TRUE(agent.wait_stopped());
  ::kill(agent.pid(), SIGKILL);
  ASSERT_TRUE(agent.wait_ended());
  auto& end = loop.finish();
  EXPECT_TRUE(end.paused.empty());
  EXPECT_TRUE(end.held.empty());
}

// A tripped mark belongs to the process, not to its number: once the
// sensor says the ended actor's pid went to a new process, that process
// counts from nothing at once.
TEST(RuntimeLoop, ANewProcessWithAnEndedActorsPidCountsAtOnce) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  LoopHarness loop(dir, Mode::Protect);
  auto notice = loop.trip_of(agent.pid());
  ASSERT_TRUE(notice.has_value());
  loop.decide(notice->id, Choice::Kill);
  ASSERT_TRUE(agent.wait_ended());
  loop.deletes(agent.pid(), 7);  // made before the stop, read after the decision
  const auto pid = static_cast<uint32_t>(agent.pid());
  loop.events->send(SensorEvent{ProcEvent{ExitEvent{pid}}});
  loop.events->send(SensorEvent{
      ProcEvent{SpawnEvent{pid, static_cast<uint32_t>(getpid()), pid, "/usr/bin/sleep", std::nullopt, /*fork=*/true}}});
  loop.deletes(agent.pid(), 5, loop.root + "/new");

  auto again = loop.notice();
  ASSERT_TRUE(again.has_value()) << "the new process's deletions tripped nothing";
  EXPECT_NE(again->id, notice->id);
  EXPECT_EQ(again->trip.count, 5u);
  for (const std::string& sample : again->trip.samples) EXPECT_TRUE(sample.starts_with(loop.root + "/new/")) << sample;
}

// The loop lets the rename of a folder above a protected root through to
// the engine, so that the root moved away and deleted there trips.
TEST(RuntimeLoop, ARootsParentRenamedAwayAndDeletedThereTrips) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  LoopHarness loop(dir, Mode::Observe);
  loop.pin(agent.pid());
  const std::string moved = dir.path() + "-moved";  // the sensor's word only: nothing is moved
  const auto pid = static_cast<uint32_t>(agent.pid());
  loop.events->send(SensorEvent{FileEvent{event::now_ms(),
                                          {pid, static_cast<uint32_t>(getpid()), pid, "/usr/bin/mv", std::nullopt},
                                          FileOp::rename(moved),
                                          dir.path(),
                                          /*folder=*/true}});
  loop.deletes(agent.pid(), 5, moved + "/root");

  auto notice = loop.notice();
  ASSERT_TRUE(notice.has_value()) << "deleting the moved root tripped nothing";
  EXPECT_EQ(notice->trip.reason, TripReason::MassDelete);
  ASSERT_FALSE(notice->trip.samples.empty());
  EXPECT_EQ(notice->trip.samples.front(), loop.root);
}

// A trip still paused when a loop ends is handed over whole; the next loop
// that adopts it sends its notice again, decides it, and names new trips
// above it.
TEST(RuntimeLoop, AHeldTripIsAdoptedByTheNextLoop) {
  testing::TempDir dir;
  testing::Child agent({"/bin/sleep", "30"});
  testing::Child gone({"/bin/sleep", "30"});
  std::vector<HeldTrip> held;
  int64_t first_id = 0;
  {
    LoopHarness loop(dir, Mode::Protect);
    auto notice = loop.trip_of(agent.pid());
    ASSERT_TRUE(notice.has_value());
    first_id = notice->id;
    held = std::move(loop.finish().held);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].notice.id, first_id);
  EXPECT_EQ(held[0].notice.paused, std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
  ASSERT_EQ(held[0].processes.size(), 1u);
  ASSERT_TRUE(agent.wait_stopped());

  LoopHarness next(dir, LoopOptions{.adopt = std::move(held)});
  auto again = next.notice();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first_id);
  EXPECT_EQ(again->paused, std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
  next.decide(first_id, Choice::Resume);
  EXPECT_TRUE(agent.wait_state('S'));

  auto later = next.trip_of(gone.pid());
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(later->id, first_id);
  next.decide(later->id, Choice::Kill);
  next.finish();
  EXPECT_EQ(next.trip_row(first_id).status, TripStatus::Resumed);
  EXPECT_EQ(next.trip_row(later->id).status, TripStatus::Stopped);
}

// The loop's thread runs at a real-time priority while it runs, where the
// system grants one, and has its scheduling back when the loop returns.
TEST(RuntimeLoop, RunsAtRealTimeAndGivesTheSchedulingBack) {
  testing::TempDir dir;
  LoopHarness loop(dir, Mode::Protect);
  ASSERT_TRUE(eventually("the loop's thread to be raised (not root?)",
                         [&] { return loop.tid.load() != 0 && loop.loop_policy() != loop.policy_before; }));
  EXPECT_EQ(loop.loop_policy(), SCHED_FIFO | SCHED_RESET_ON_FORK);
  // The threads it starts are not on the stop path and run as any other.
  const auto writer_policy = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "store-writer") return sched_getscheduler(std::stoi(task.path().filename().string()));
    }
    return -1;
  };
  ASSERT_TRUE(eventually("the writer thread", [&] { return writer_policy() != -1; }));
  EXPECT_EQ(writer_policy(), SCHED_OTHER);
  loop.finish();
  EXPECT_EQ(loop.policy_after, loop.policy_before);
}

// A connection of somebody else's (the user, the agent) to the session's
// database, for locking it.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> damaged_copies(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("quellmark.db.damaged-")) out.push_back(e.path().string());
  }
  std::ranges::sort(out);
  return out;
}

std::string bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A database with the schema and one event, then closed (its journal folded
// back into the file).
void make_database(const std::string& path) {
  auto store = Store::open(path);
  ASSERT_TRUE(store) << store.error().full();
  store->push_event(FileEvent{1, {7, 1, 7, "/bin/old", std::nullopt}, FileOp::remove(), "/old/file"},
                    Actor{"/bin/old", "old", {7}, 7, ActorKind::Process});
  ASSERT_TRUE(store->flush());
}

// Whatever the database does, the loop judges and pauses at once, and the
// timeline catches up once the database can take it.
TEST(RuntimeTimeline, DatabaseFailuresNeverStopJudgingOrPausing) {
  struct Case {
    const char* what;
    // Spoils the database before the loop starts; what it returns lives as
    // long as the failure lasts.
    std::function<std::shared_ptr<void>(const std::string& db)> spoil;
    bool lasts_the_whole_session;
    bool set_aside;                             // the file is kept under another name and a new one started
    std::optional<Owner> owner = std::nullopt;  // whose data folder it is: the new files are theirs
  };
  const auto locked = [](const std::string& db) -> std::shared_ptr<void> {
    make_database(db);
    auto other = std::make_shared<OtherConnection>(db);
    EXPECT_TRUE(other->exec("BEGIN EXCLUSIVE"));
    return other;
  };
  const auto random_bytes = [](const std::string& db) -> std::shared_ptr<void> {
    std::string noise(64 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(db, std::ios::binary) << noise;
    return nullptr;
  };
  const Case cases[] = {
      {"locked by another connection", locked, false, false},
      {"locked for the whole session", locked, true, false},
      {"overwritten with random bytes", random_bytes, false, true},
      {"overwritten with random bytes, in a user's data folder", random_bytes, false, true, Owner{kNobody, kNobody}},
      {"malformed",
       [](const std::string& db) -> std::shared_ptr<void> {
         make_database(db);
         // The header stays valid; the pages of the tables do not.
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);
         const std::string garbage(8192, '\xA5');
         f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         return nullptr;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    const std::string db = dir / "data/quellmark.db";
    std::shared_ptr<void> failure = c.spoil(db);
    const std::string spoiled = c.set_aside ? bytes_of(db) : std::string();

    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, LoopOptions{.owner = c.owner});
    auto notice = loop.trip_of(agent.pid());
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->paused, std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
    EXPECT_TRUE(agent.wait_stopped());

    if (c.set_aside) {
      // Found on opening (not a database) or on the first write (malformed pages).
      ASSERT_TRUE(
          eventually("the damaged database set aside", [&] { return damaged_copies(dir / "data").size() == 1; }));
      const auto kept = damaged_copies(dir / "data");
      EXPECT_EQ(bytes_of(kept[0]), spoiled) << "the damaged file is kept as it was";
      if (c.owner) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
          struct stat st {};
          ASSERT_EQ(::lstat((db + suffix).c_str(), &st), 0) << suffix;
          EXPECT_EQ(st.st_uid, c.owner->uid) << suffix;
        }
      }
    } else {
      EXPECT_TRUE(eventually("the timeline to be degraded", [&] { return loop.shared->timeline.degraded.load(); }));
      EXPECT_FALSE(loop.shared->timeline.problem.with_lock([](const std::string& p) { return p; }).empty());
      EXPECT_TRUE(damaged_copies(dir / "data").empty());
    }

    if (c.lasts_the_whole_session) {
      auto& end = loop.finish();
      EXPECT_FALSE(end.error.has_value());
      EXPECT_EQ(end.paused, std::vector<uint32_t>{static_cast<uint32_t>(agent.pid())});
      EXPECT_EQ(loop.shared->timeline.events_dropped.load(), 5u);
      continue;
    }
    failure.reset();
    // The writer tries again on its own: the trip and its events arrive.
    EXPECT_TRUE(eventually("the paused trip's row", [&] {
      auto store = Store::open(db);
      auto row = store ? store->trip_by_id(notice->id) : Result<std::optional<TripRow>>(std::nullopt);
      return row && *row && (*row)->status == TripStatus::Paused;
    }));
    EXPECT_TRUE(eventually("the timeline to recover", [&] { return !loop.shared->timeline.degraded.load(); }));
    loop.decide(notice->id, Choice::Resume);
    auto& end = loop.finish();
    EXPECT_FALSE(end.error.has_value());
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(loop.trip_row(notice->id).status, TripStatus::Resumed);
    auto events = store->events_for_actor_since(static_cast<uint32_t>(agent.pid()), 0);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 5u);
    EXPECT_EQ(loop.shared->timeline.events_dropped.load(), 0u);
  }
}

// A disk that refuses to grow the files: the process's file-size limit
// stands in for a full disk (the files stop growing where it is set), so the
// case runs in a process of its own.
TEST(RuntimeTimeline, AFullDiskNeverStopsJudgingOrPausing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const auto scenario = [&] {
    std::filesystem::create_directories(dir / "data");
    make_database(dir / "data/quellmark.db");
    signal(SIGXFSZ, SIG_IGN);
    // Room for the shared-memory index (32 KiB), not for a batch of rows.
    rlimit limit{40 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(10);

    testing::Child agent({"/bin/sleep", "30"});
    LoopHarness loop(dir, Mode::Protect);
    loop.pin(agent.pid());
    loop.deletes(agent.pid(), 2000, loop.root + "/a-folder-name-long-enough-to-fill-the-pages-quickly");
    auto notice = loop.notice();
    if (!notice) std::exit(11);
    if (!agent.wait_stopped()) std::exit(12);
    if (!eventually("the timeline to be degraded", [&] { return loop.shared->timeline.degraded.load(); })) {
      std::exit(13);
    }
    const std::string problem = loop.shared->timeline.problem.with_lock([](const std::string& p) { return p; });
    // SQLite says "disk I/O error" for a write the limit refuses outright,
    // "database or disk is full" for one it cuts short: either is the disk's.
    if (problem != "disk I/O error" && problem != "database or disk is full") std::exit(14);

    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    if (!eventually("the timeline to recover", [&] { return !loop.shared->timeline.degraded.load(); })) std::exit(15);
    loop.decide(notice->id, Choice::Kill);
    loop.finish();
    if (loop.trip_row(notice->id).status != TripStatus::Stopped) std::exit(16);
    std::exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A trip carried to a later loop is undone from root's own record of it,
// carried in memory or, after a restart, read back from its journal; the
// timeline is gone by then.
TEST(RuntimeRecord, ACarriedTripIsUndoneFromRootsRecordWithoutTheTimeline) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "from the journal" : "in memory");
    testing::TempDir dir;
    for (int i = 0; i < 5; ++i) dir.write("root/f" + std::to_string(i), "file " + std::to_string(i));
    std::filesystem::create_directories(dir / "data");
    auto copy = folder_snapshot(nullptr, dir / "data", dir / "root", "manual");
    ASSERT_TRUE(copy && *copy && (*copy)->complete);
    std::this_thread::sleep_for(2ms);  // the deletions come after the copy
    for (int i = 0; i < 5; ++i) std::filesystem::remove(dir / ("root/f" + std::to_string(i)));

    testing::Child agent({"/bin/sleep", "30"});
    std::vector<HeldTrip> held;
    int64_t id = 0;
    {
      LoopHarness loop(dir, Mode::Protect);
      auto notice = loop.trip_of(agent.pid());
      ASSERT_TRUE(notice.has_value());
      id = notice->id;
      held = std::move(loop.finish().held);
    }
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held[0].record);
    if (restarted) held[0].record = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir / (std::string("data/quellmark.db") + suffix));
    dir.write("data/quellmark.db", std::string(4096, 'x'));

    LoopHarness next(dir, LoopOptions{.adopt = std::move(held)});
    ASSERT_TRUE(next.notice().has_value());
    ::testing::internal::CaptureStderr();
    next.decide(id, Choice::Undo);
    EXPECT_TRUE(eventually("the undo's outcome", [&] {
      return next.shared->undo_results.with_lock([&](const auto& r) { return r.contains(id); });
    }));
    next.finish();
    ::testing::internal::GetCapturedStderr();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(testing::TempDir::read(dir / ("root/f" + std::to_string(i))), "file " + std::to_string(i));
    }
    const auto outcome = next.shared->undo_results.with_lock([&](const auto& r) { return r.at(id); });
    EXPECT_EQ(outcome.restored, 5u);
    EXPECT_EQ(outcome.not_restored, 0u);
    EXPECT_EQ(journal::read(dir / "data", id), std::nullopt) << "kept once its undo was done";
  }
}

}  // namespace
}  // namespace quellmark
