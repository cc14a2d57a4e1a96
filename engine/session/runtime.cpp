#include "engine/session/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/work_budget.h"
#include "core/paths.h"
#include "core/tree.h"
#include "engine/session/file_probe.h"
#include "engine/session/pause_watcher.h"
#include "engine/session/process_source.h"
#include "engine/session/undo_scheduler.h"
#include "engine/store/store.h"
#include "platform/process_hold.h"
#include "platform/processes.h"
#include "platform/thread_priority.h"

namespace quellmark {

std::string_view choice_word(Choice c) {
  switch (c) {
    case Choice::Resume: return "resume";
    case Choice::Kill: return "kill";
    case Choice::Undo: return "undo";
    case Choice::Leave: return "leave";
  }
  return "leave";
}

std::optional<Choice> choice_from_word(std::string_view word) {
  for (Choice c : {Choice::Resume, Choice::Kill, Choice::Undo, Choice::Leave}) {
    if (choice_word(c) == word) return c;
  }
  return std::nullopt;
}

std::optional<HeldTrip> still_stopped(HeldTrip trip) {
  HeldTrip out{std::move(trip.notice), {}, std::move(trip.record)};
  out.notice.paused.clear();
  out.notice.running.clear();
  for (platform::ProcessHandle& p : trip.processes) {
    const std::optional<platform::ProcessStatus> status = p.status();
    if (!status || status->ended()) continue;
    if (!status->stopped() && !platform::ProcessHold::instance().holds(p)) continue;
    out.notice.paused.push_back(p.pid());
    out.processes.push_back(std::move(p));
  }
  if (out.processes.empty()) return std::nullopt;
  return out;
}

void leave_stopped(const std::vector<HeldTrip>& trips) {
  for (const HeldTrip& trip : trips) {
    for (const platform::ProcessHandle& p : trip.processes) {
      // Sent while the hold still has it, the stop takes effect the moment
      // the hold ends: the process never runs in between.
      (void)p.signal(SIGSTOP);
      platform::ProcessHold::instance().release(p);
    }
  }
}

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kEventWait = 100ms;
// Within a long burst of events, the timers are seen to this often (a
// decision, as soon as one waits).
constexpr size_t kMaxEventsBetweenTimers = 64;
constexpr auto kGcEvery = 60s;
// Gathered rows go to the writer at least this often when events trickle in.
constexpr auto kHandOverEvery = 100ms;
// A signal meant to end the session may end the sensor too (one sent to
// every process of the session), and the sensor may be gone before the stop
// flag is set: its end is taken for a failure only when no stop follows
// within this time.
constexpr auto kStopGrace = 500ms;
// An actor ended by a decision stays tripped this long: the events it made
// before it was stopped may still be on their way, and must not trip it
// again. After that its pid may belong to a new process, which must count.
constexpr auto kEndedActorHold = 60s;
// At the end, how long the timeline may take to write what waits.
constexpr auto kTimelineGrace = 3s;
// While a trip awaits a decision its processes are looked at this often: one
// found running (continued by somebody where it could not be held) is
// stopped again.
constexpr auto kPauseLookEvery = 100ms;

// Undo failures and reports name files: what reaches the terminal is escaped.
void say(std::string_view line) { say_line(line, /*keep_line_feeds=*/true); }

bool stop_follows(const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + kStopGrace;
  while (!stop.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The engine's ancestors join the never-signal set once per process: a
// trip whose chain runs through them (a session started from a script
// runner, say) would otherwise stop what the engine itself waits on.
void shield_ancestors() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto table = platform::system_process_table();
    std::vector<uint32_t> ancestors;
    uint32_t pid = static_cast<uint32_t>(getppid());
    std::unordered_set<uint32_t> seen;
    while (pid > 1 && seen.insert(pid).second && ancestors.size() < 64) {
      ancestors.push_back(pid);
      const std::optional<platform::ProcessRecord> record = table->lookup(pid);
      if (!record || !record->ppid) break;
      pid = *record->ppid;
    }
    never_signal(ancestors);
  });
}

// The loop's own work: each event to the tree and the trip engine, each
// trip to its pause, each decision to its processes, and the timers. The
// watch over the paused and the undos chosen are members of their own.
class Loop {
 public:
  Loop(RunConfig config, std::unique_ptr<TimelineWriter> writer, Sender<TripNotice> trips,
       std::optional<Sender<std::string>> snapshot_reasons, std::shared_ptr<RuntimeShared> shared)
      : config_(std::move(config)),
        protected_uid_(config_.owner ? config_.owner->uid : static_cast<uint32_t>(geteuid())),
        writer_(std::move(writer)),
        source_(make_process_source()),
        tree_(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpgrp())),
        engine_(files_, config_.rebuildable),
        trips_(std::move(trips)),
        snapshot_reasons_(std::move(snapshot_reasons)),
        shared_(std::move(shared)),
        records_(config_.copy_home, config_.policy.protected_.items()),
        pauses_(protected_uid_, config_.verbose, shared_, say),
        undos_(config_, shared_, say),
        time_(*config_.time),
        last_gc_(time_.now()),
        last_hand_over_(last_gc_),
        last_pause_look_(last_gc_) {
    if (config_.sensor_pid) tree_.set_sensor(*config_.sensor_pid);
  }

  // Takes over the trips an earlier loop left paused: still undecided, they
  // await a decision here as if they had tripped in this loop.
  void adopt(std::vector<HeldTrip> held) {
    for (HeldTrip& h : held) {
      std::shared_ptr<const TripRecord> record = std::move(h.record);
      const HeldTrip* trip = pauses_.adopt(std::move(h));
      if (!trip) continue;
      const int64_t id = trip->notice.id;
      writer_->keep_ids_above(id);
      records_.adopt(id, std::move(record));
      trips_.send(trip->notice);
    }
  }

  void on_event(SensorEvent ev) {
    if (auto* file = std::get_if<FileEvent>(&ev)) return on_file_event(std::move(*file));
    if (auto* proc = std::get_if<ProcEvent>(&ev)) {
      if (auto* exit = std::get_if<ExitEvent>(proc)) {
        const uint64_t now = time_.wall_ms();
        tree_.mark_exited(exit->pid, now);
        engine_.on_exit(exit->pid, now);
      } else {
        on_spawn(std::get<SpawnEvent>(*proc));
      }
    }
  }

  // Between bursts of events, and every few events within a long one: the
  // decisions, a due undo and the ends of undos, the timers.
  void between_events(Receiver<Control>& decisions, bool idle) {
    take_decisions(decisions);
    undos_.start_due(records_);
    undos_.take_outcomes(*writer_);
    run_timers(idle);
  }

  // After a stop: the decisions already sent are carried out, and every undo
  // they queued is started once due.
  void finish_decided(Receiver<Control>& decisions) {
    take_decisions(decisions);
    undos_.start_all(records_);
  }

  RunEnd end(std::optional<Error> error) {
    RunEnd out;
    // A last look, so that none is handed on running.
    pauses_.keep_all_stopped();
    std::map<int64_t, HeldTrip> undecided = pauses_.take_all();
    // Whatever happened, the processes still stopped are reported.
    records_.write_journals();
    for (auto& [id, trip] : undecided) {
      trip.record = records_.carry(id);
      std::optional<HeldTrip> held = still_stopped(std::move(trip));
      if (!held) continue;
      out.paused.insert(out.paused.end(), held->notice.paused.begin(), held->notice.paused.end());
      out.held.push_back(std::move(*held));
    }
    out.pending_undos = undos_.drop_queued();
    // An undo already copying files back is let finish; its status then
    // goes to the timeline with the rest.
    undos_.wait_for_running();
    undos_.take_outcomes(*writer_);
    const TimelineWriter::Finished finished = writer_->finish(kTimelineGrace);
    out.pending_undos.insert(out.pending_undos.end(), finished.not_run.begin(), finished.not_run.end());
    shared_->undos_queued.fetch_sub(finished.not_run.size());
    out.error = std::move(error);
    return out;
  }

 private:
  // Drains the decisions without waiting; a closed channel counts as empty.
  void take_decisions(Receiver<Control>& decisions) {
    while (auto control = decisions.try_recv()) {
      if (auto* pin = std::get_if<PinAgent>(&*control)) {
        tree_.pin_agent(pin->pid, pin->label);
      } else {
        decide(std::get<Decide>(*control));
      }
    }
  }

  // The work that is due by time: handing rows to the writer and records to
  // their journals, keeping the paused stopped, re-arming quiet and ended
  // actors, forgetting what is long past.
  void run_timers(bool idle) {
    const auto now = time_.now();
    if (idle || now - last_hand_over_ > kHandOverEvery) {
      writer_->send_pending();
      records_.write_journals();
      last_hand_over_ = now;
    }
    if (pauses_.any_trips() && now - last_pause_look_ >= kPauseLookEvery) {
      pauses_.keep_all_stopped();
      last_pause_look_ = now;
    }
    engine_.release_quiet(time_.wall_ms(), config_.policy.window_secs);
    for (auto it = ended_actors_.begin(); it != ended_actors_.end();) {
      if (now - it->second < kEndedActorHold) {
        ++it;
        continue;
      }
      engine_.release(it->first);
      it = ended_actors_.erase(it);
    }
    if (now - last_gc_ > kGcEvery) {
      engine_.gc(time_.wall_ms());
      records_.gc(static_cast<int64_t>(time_.wall_ms()));
      last_gc_ = now;
    }
  }

  void on_spawn(const SpawnEvent& s) {
    ProcNode node{s.exe, s.args, s.ppid, s.pgid};
    if (config_.policy.on_agent_start) {
      // Once per agent name within the minimum gap: an agent that starts
      // helpers all day must not turn every start into a copy.
      if (auto label = match_agent(node, config_.policy.agents); label && announce_due(*label)) {
        if (snapshot_reasons_) {
          snapshot_reasons_->send(tr_format("{} started", "avvio di {}", *label));
        }
      }
    }
    // A new process that got the pid of an ended actor starts clean, and
    // the hold of the ended one must not release it later.
    if (engine_.on_spawn(s.pid, s.fork)) ended_actors_.erase(s.pid);
    tree_.upsert(s.pid, std::move(node));
    if (pauses_.any_watched()) pauses_.join_family(s);
  }

  bool announce_due(const std::string& label) {
    const auto now = time_.now();
    const auto gap = std::chrono::seconds(config_.policy.min_gap_secs);
    auto [it, fresh] = announced_.try_emplace(label, now);
    if (!fresh && now - it->second < gap) return false;
    it->second = now;
    return true;
  }

  // Nothing outside the protected roots can matter (the engine answers
  // Ignored for it whoever made it), but for the places where an actor
  // moved files out of them and the renames of folders that hold them, so
  // attribution, which may ask the system about processes, is spent only on
  // what lies inside either.
  bool may_matter(const FileEvent& ev) {
    const PathList& roots = config_.policy.protected_;
    const bool rename = ev.op.is_rename();
    if (roots.any_containing(ev.path) || (rename && roots.any_containing(ev.op.to))) return true;
    if (rename && lies_above_a_root(ev.path, config_.policy)) return true;
    return engine_.watches(ev.path, ev.ts_ms) || (rename && engine_.watches(ev.op.to, ev.ts_ms));
  }

  void on_file_event(FileEvent ev) {
    shared_->events.fetch_add(1, std::memory_order_relaxed);
    if (pauses_.any_watched()) pauses_.stop_if_paused(ev.process.pid);
    if (config_.probe && !shared_->sensor_ok.load(std::memory_order_relaxed) &&
        paths::starts_with(ev.path, *config_.probe)) {
      shared_->sensor_ok = true;
    }
    tree_.note_process(ev.process);
    if (!may_matter(ev)) return;
    const ProcessTree::Attribution who = tree_.attribute(ev.process.pid, config_.policy, *source_, programs_);
    if (pauses_.any_watched() && !pauses_.watches(ev.process.pid)) pauses_.join_by_chain(who.actor.chain);
    Outcome outcome = engine_.on_file_event_from(ev, who.actor, config_.policy, who.recoverable);
    if (outcome.kind == Outcome::Kind::Ignored) return;
    shared_->recorded.fetch_add(1, std::memory_order_relaxed);
    // The row takes the event over: nothing below reads it again. The
    // tripping event goes before its trip.
    EventRow row = event_row(std::move(ev), who.actor);
    records_.note(row);
    writer_->add_event(std::move(row));
    if (outcome.kind == Outcome::Kind::Tripped) on_trip(std::move(*outcome.trip));
  }

  void on_trip(Trip trip) {
    const bool enforced = config_.policy.mode == Mode::Protect;
    // Pausing comes first, before anything is written or sent: the
    // processes stop as soon as the tripping event has been judged, and are
    // held at once, before a parent that saw them stop continues them.
    std::vector<platform::ProcessHandle> paused;
    std::vector<std::optional<platform::HoldRefusal>> holds;
    std::vector<NamedPid> would_pause;
    if (enforced) {
      paused = pause(trip);
      holds = hold_all(paused);
    } else {
      would_pause = would_pause_for(trip);
    }

    TripRow row;
    row.ts_ms = static_cast<int64_t>(trip.ts_ms);
    row.actor_pid = trip.actor.pid;
    row.actor_label = trip.actor.label;
    row.actor_exe = trip.actor.exe;
    row.offender_pid = trip.process.pid;
    row.offender_exe = trip.process.exe;
    row.reason = std::string(reason_text(trip.reason));
    row.count = trip.count;
    row.window_secs = static_cast<int64_t>(trip.window_secs);
    row.first_event_ms = static_cast<int64_t>(trip.first_event_ms);
    row.enforced = enforced;
    row.status = enforced ? TripStatus::Paused : TripStatus::Observed;
    const int64_t first_event_ms = row.first_event_ms;
    const int64_t id = writer_->add_trip(std::move(row));
    if (enforced) records_.on_trip(id, trip.actor.pid, static_cast<int64_t>(trip.ts_ms), first_event_ms);

    TripNotice notice{std::move(trip), {}, id, enforced, {}, std::move(would_pause)};
    if (!enforced) {
      engine_.mark_quiet(notice.trip.actor.pid);
      trips_.send(std::move(notice));
      return;
    }
    trips_.send(pauses_.start(HeldTrip{std::move(notice), std::move(paused)}, holds).notice);
  }

  // The processes a trip pauses, each once and in this order: the actor, its
  // chain down to the offender, the family below, the offender. With an
  // agent as actor the family is everything below the agent; otherwise it is
  // what lies below the chain under the actor (the actor's other children
  // are somebody else's work: a person's shell keeps its other jobs). Never
  // any of: pids 0 and 1, the engine, its ancestors and its sensor (the
  // signal helper refuses them), processes of other users, and processes
  // that have already ended. `take` gets each, with its status, as soon as
  // it is found, so the first stop goes out before the family is even
  // looked up; observe mode names the same processes without stopping any.
  template <typename Take>
  void for_each_to_pause(const Trip& trip, Take take) {
    const Actor& actor = trip.actor;
    PauseUsers users(protected_uid_, actor.chain);
    std::unordered_set<uint32_t> seen;
    const auto consider = [&](uint32_t pid) {
      if (!seen.insert(pid).second) return;
      std::optional<platform::ProcessHandle> handle = platform::ProcessHandle::open(pid);
      if (!handle) return;
      const std::optional<platform::ProcessStatus> status = handle->status();
      if (!status || status->ended() || !users.allowed(*status)) return;
      take(std::move(*handle), *status);
    };

    consider(actor.pid);
    for (auto pid = actor.chain.rbegin(); pid != actor.chain.rend(); ++pid) consider(*pid);
    std::optional<uint32_t> family;
    if (actor.kind == ActorKind::Agent) {
      family = actor.pid;
    } else if (actor.chain.size() >= 2) {
      family = actor.chain[actor.chain.size() - 2];
    }
    if (family) {
      for (uint32_t pid : tree_.descendants(*family)) consider(pid);
    }
    consider(trip.process.pid);
  }

  std::vector<platform::ProcessHandle> pause(const Trip& trip) {
    std::vector<platform::ProcessHandle> paused;
    for_each_to_pause(trip, [&](platform::ProcessHandle p, const platform::ProcessStatus& status) {
      if (!p.signal(SIGSTOP)) return;
      // Each of many threads deleting stops at once, not once the thread
      // the system handed the stop to gets a core.
      if (status.threads > 1) p.signal_threads(SIGSTOP);
      paused.push_back(std::move(p));
    });
    return paused;
  }

  std::vector<NamedPid> would_pause_for(const Trip& trip) {
    std::vector<NamedPid> out;
    for_each_to_pause(trip, [&](platform::ProcessHandle p, const platform::ProcessStatus&) {
      out.push_back({p.pid(), command_of(p.pid())});
    });
    return out;
  }

  // The name of a process's command as the tree knows it, else as the
  // system says now.
  std::string command_of(uint32_t pid) {
    if (const ProcNode* node = tree_.find(pid); node && !node->exe.empty()) {
      return std::string(policy::basename(node->exe));
    }
    if (std::optional<ProcNode> node = source_->lookup(pid)) return std::string(policy::basename(node->exe));
    return {};
  }

  void decide(const Decide& d) {
    if (d.choice == Choice::Leave) return;
    // A process another undecided trip paused too stays paused for that one.
    std::optional<HeldTrip> decided = pauses_.take(d.trip);
    if (!decided) return;
    HeldTrip trip = std::move(*decided);
    const uint32_t actor = trip.notice.trip.actor.pid;
    platform::ProcessHold& hold = platform::ProcessHold::instance();

    if (d.choice == Choice::Resume) {
      // The last stopped first, the actor last, so no parent runs on while
      // its children are still stopped. Continued while still held, each
      // runs from the moment it is let go.
      for (auto p = trip.processes.rbegin(); p != trip.processes.rend(); ++p) {
        (void)p->signal(SIGCONT);
        hold.release(*p);
      }
      engine_.release(actor);
      writer_->set_status(d.trip, TripStatus::Resumed);
      records_.forget(d.trip, /*actor_goes_on=*/true);
      return;
    }
    bool actor_killed = false;
    for (const auto& p : trip.processes) {
      if (p.signal(SIGKILL) && p.pid() == actor) actor_killed = true;
      hold.release(p);
    }
    // An actor ended here is not re-armed: events it made before it was
    // stopped may still be queued, and would trip it again on a process
    // that is gone. One that lives on (it could not be stopped) counts anew.
    if (actor_killed) {
      ended_actors_[actor] = time_.now();
    } else {
      engine_.release(actor);
    }
    writer_->set_status(d.trip, TripStatus::Stopped);
    if (d.choice == Choice::Kill) records_.forget(d.trip, /*actor_goes_on=*/!actor_killed);
    if (d.choice == Choice::Undo) undos_.queue(d.trip);
  }

  RunConfig config_;
  uint32_t protected_uid_;
  std::unique_ptr<TimelineWriter> writer_;
  std::unique_ptr<ProcSource> source_;
  ProcessTree tree_;
  SystemFileProbe files_;            // before engine_ and programs_, which keep a reference
  SystemPrograms programs_{files_};  // the tree's recoverable commands
  Engine engine_;
  Sender<TripNotice> trips_;
  std::optional<Sender<std::string>> snapshot_reasons_;
  std::shared_ptr<RuntimeShared> shared_;

  TripRecords records_;  // of every trip until its undo or decision
  PauseWatcher pauses_;
  UndoScheduler undos_;
  TimeSource& time_;
  std::map<std::string, Clock::time_point> announced_;            // by agent name
  std::unordered_map<uint32_t, Clock::time_point> ended_actors_;  // actor pid to when it was ended
  Clock::time_point last_gc_;
  Clock::time_point last_hand_over_;
  Clock::time_point last_pause_look_;
};

}  // namespace

RunEnd run(RunConfig config, Receiver<SensorEvent> events, Receiver<Control> decisions, Sender<TripNotice> trips,
           std::shared_ptr<std::atomic<bool>> stop, std::optional<Sender<std::string>> snapshot_reasons,
           std::shared_ptr<RuntimeShared> shared) {
  const platform::StopPathPriority priority = platform::StopPathPriority::raise_calling_thread();
  if (config.verbose) {
    say(tr_format("[runtime] scheduling: {}", "[runtime] pianificazione: {}", priority.description()));
  }
  shield_ancestors();

  auto writer = TimelineWriter::start(
      TimelineWriter::Options{.db_path = config.db_path, .links = links_for(config.owner), .owner = config.owner},
      std::shared_ptr<TimelineHealth>(shared, &shared->timeline));
  if (!writer) return RunEnd{{}, {}, {}, std::move(writer.error())};
  std::vector<HeldTrip> adopt = std::move(config.adopt);
  Loop loop(std::move(config), std::move(*writer), std::move(trips), std::move(snapshot_reasons), shared);
  loop.adopt(std::move(adopt));

  std::optional<Error> sensor_end;
  WorkBudget budget;
  // Events are taken from the channel a burst at a time; decisions, undos
  // and the timers are seen to between bursts, and at least every few
  // events within a long one.
  std::deque<SensorEvent> burst;
  size_t since_timers = 0;
  while (!stop->load()) {
    if (burst.empty() && events.drain_into(burst) == 0) {
      budget.idle();
      RecvStatus status;
      std::optional<SensorEvent> ev = events.recv_for(kEventWait, &status);
      if (status == RecvStatus::Closed) break;
      if (!ev) {
        loop.between_events(decisions, /*idle=*/true);
        continue;
      }
      burst.push_back(std::move(*ev));
      events.drain_into(burst);
    }
    SensorEvent ev = std::move(burst.front());
    burst.pop_front();
    if (auto* stopped = std::get_if<SensorStopped>(&ev)) {
      // After Ctrl-C the sensor's end is part of an ordinary stop.
      if (!stop_follows(*stop)) {
        sensor_end = Error(stopped->text).kind(stopped->denied ? ErrorKind::SensorDenied : ErrorKind::Other);
      }
      break;
    }
    budget.spend();
    loop.on_event(std::move(ev));
    if (burst.empty() || ++since_timers == kMaxEventsBetweenTimers || decisions.maybe_waiting()) {
      // The end of a burst hands the gathered rows to the writer at once.
      loop.between_events(decisions, /*idle=*/burst.empty());
      since_timers = 0;
    }
  }
  loop.finish_decided(decisions);
  return loop.end(std::move(sensor_end));
}

}  // namespace runtime

}  // namespace quellmark
