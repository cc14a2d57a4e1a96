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
#include "base/thread.h"
#include "base/work_budget.h"
#include "core/paths.h"
#include "core/tree.h"
#include "engine/recovery/undo.h"
#include "engine/session/file_probe.h"
#include "engine/session/pause_watcher.h"
#include "engine/session/process_source.h"
#include "engine/store/store.h"
#include "platform/process_hold.h"
#include "platform/processes.h"
#include "platform/programs.h"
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
constexpr size_t kEventsPerChores = 64;
constexpr auto kGcEvery = 60s;
// Gathered rows go to the writer at least this often when events trickle in.
constexpr auto kHandOverEvery = 100ms;
// The processes are killed at once; the undo waits until they are surely gone.
constexpr auto kUndoDelay = 1500ms;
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
// At the end, how long an undo already running may take to finish.
constexpr auto kRunningUndoWait = 60s;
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

// How an undo ended, for the trip's status.
struct UndoOutcome {
  int64_t id = 0;
  TripStatus status = TripStatus::Undone;
};

// What an undo's thread is given.
struct UndoJob {
  int64_t id = 0;
  std::shared_ptr<const TripRecord> record;  // none: the timeline is all there is
  std::string db_path;
  LinkPolicy links = LinkPolicy::Follow;
  std::string copy_home;
  std::vector<std::string> roots;  // the session's, for a trip without a record
  std::optional<Owner> owner;
  Sender<UndoOutcome> outcomes;
};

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
        last_gc_(Clock::now()),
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
        const uint64_t now = event::now_ms();
        tree_.mark_exited(exit->pid, now);
        engine_.on_exit(exit->pid, now);
      } else {
        on_spawn(std::get<SpawnEvent>(*proc));
      }
    }
  }

  // Between bursts of events: the decisions, a due undo, the timers.
  void chores(Receiver<Control>& decisions, bool idle) {
    take_decisions(decisions);
    start_due_undo();
    housekeeping(idle);
  }

  // After a stop: the decisions already sent are carried out, and every undo
  // they queued is started once due (at most kUndoDelay away). Whoever chose
  // an undo was told it is under way; a restart must not drop it.
  void finish_decided(Receiver<Control>& decisions) {
    take_decisions(decisions);
    while (!undo_queue_.empty()) {
      std::this_thread::sleep_until(undo_queue_.front().second);
      start_due_undo();
    }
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
    for (const auto& [id, due] : undo_queue_) out.pending_undos.push_back(id);
    shared_->undos_queued.fetch_sub(undo_queue_.size());

    // An undo already copying files back is let finish: stopped halfway it
    // would leave the folder half restored. Its status then goes to the
    // timeline with the rest.
    const auto deadline = Clock::now() + kRunningUndoWait;
    while (shared_->undos_queued.load() > shared_->undos_waiting_for_room.load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    take_undo_outcomes();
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

  // At most one undo per pass, on a thread of its own, so that neither its
  // copies nor a database that fails hold up the loop. It works from root's
  // own record of the trip, not from the timeline: the database is the
  // user's file, and its rows may be gone or rewritten by now.
  void start_due_undo() {
    if (undo_queue_.empty() || Clock::now() < undo_queue_.front().second) return;
    const int64_t id = undo_queue_.front().first;
    undo_queue_.pop_front();
    UndoJob job{.id = id,
                .record = records_.take(id),
                .db_path = config_.db_path,
                .links = links_for(config_.owner),
                .copy_home = config_.copy_home,
                .roots = config_.policy.protected_.items(),
                .owner = config_.owner,
                .outcomes = undo_outcomes_.first};
    auto started = spawn_detached("undo", [job = std::move(job), shared = shared_] {
      run_undo(job, *shared);
      shared->undos_queued.fetch_sub(1);
    });
    if (!started) {
      say(undo_failed(id, started.error()));
      shared_->undos_queued.fetch_sub(1);
    }
  }

  // The status an undo ended with goes through the writer, in order after
  // the trip's own rows.
  void take_undo_outcomes() {
    while (auto outcome = undo_outcomes_.second.try_recv()) writer_->set_status(outcome->id, outcome->status);
  }

  void housekeeping(bool idle) {
    const auto now = Clock::now();
    take_undo_outcomes();
    if (idle || now - last_hand_over_ > kHandOverEvery) {
      writer_->send_pending();
      records_.write_journals();
      last_hand_over_ = now;
    }
    if (pauses_.any_trips() && now - last_pause_look_ >= kPauseLookEvery) {
      pauses_.keep_all_stopped();
      last_pause_look_ = now;
    }
    engine_.release_quiet(event::now_ms(), config_.policy.window_secs);
    for (auto it = ended_actors_.begin(); it != ended_actors_.end();) {
      if (now - it->second < kEndedActorHold) {
        ++it;
        continue;
      }
      engine_.release(it->first);
      it = ended_actors_.erase(it);
    }
    if (now - last_gc_ > kGcEvery) {
      engine_.gc(event::now_ms());
      records_.gc(static_cast<int64_t>(event::now_ms()));
      last_gc_ = now;
    }
  }

  static std::string undo_failed(int64_t id, const Error& error) {
    return tr_format("Undo of trip {} failed: {}", "Annullamento dell'intervento {} non riuscito: {}", id,
                     error.alternate());
  }

  static void run_undo(const UndoJob& job, RuntimeShared& shared) {
    const std::vector<std::string>& roots = job.record ? job.record->roots : job.roots;
    // The timeline is opened only when the undo needs it: the user's file
    // may be anything by now, and root's own record needs none of it.
    std::optional<Store> store;
    const auto open_timeline = [&] {
      if (store) return;
      if (auto opened = Store::open(job.db_path, job.links)) store.emplace(std::move(*opened));
    };
    if (!job.record || job.record->missing_until_ms || job.record->missing_from_ms || any_apfs_root(roots)) {
      open_timeline();
    }
    auto events = undo_events_of(job, store);
    if (!events) return say(undo_failed(job.id, events.error()));

    RootReserve reserve;
    const UndoScope scope{.copy_home = job.copy_home,
                          .roots = roots,
                          .apfs = store ? apfs_rows(*store) : std::vector<SnapshotRow>{},
                          .reserve = &reserve};
    const auto publish = [&](const UndoReport& report) {
      shared.undo_results.with_lock([&](auto& results) {
        results[job.id] = {report.restored + report.reversed, report.not_restored()};
      });
    };
    bool said_waiting = false;
    RoomRetry retry;
    retry.wait = [&shared](std::chrono::milliseconds pause) {
      shared.undos_waiting_for_room.fetch_add(1);
      std::this_thread::sleep_for(pause);
      shared.undos_waiting_for_room.fetch_sub(1);
    };
    auto report =
        undo_until_room([&] { return Result<UndoReport>(undo_events(scope, *events, false, job.owner)); }, retry,
                        [&](const UndoReport& so_far) {
                          publish(so_far);
                          if (said_waiting) return;
                          said_waiting = true;
                          say(
                              tr_format("Undo of trip {}: {} files wait for room on the disk (the space "
                                        "kept "
                                        "for the system stays free); trying again as room returns.",
                                        "Annullamento dell'intervento {}: {} file attendono spazio sul "
                                        "disco (lo spazio riservato al sistema resta libero); nuovo "
                                        "tentativo "
                                        "appena c'è posto.",
                                        job.id, so_far.waiting_for_space.size()));
                        });
    if (!report) return say(undo_failed(job.id, report.error()));
    const TripStatus status = undone_status(*report);
    // Once the loop is gone its writer is too: the status goes straight to
    // the database then.
    if (!job.outcomes.send(UndoOutcome{job.id, status})) {
      open_timeline();
      if (store) (void)store->set_trip_status(job.id, status);
    }
    say(tr_format("Undo of trip {} complete:", "Annullamento dell'intervento {} completato:", job.id) + "\n" +
        to_text(*report));
    if (report->waiting_for_space.empty()) {
      journal::remove(job.copy_home, job.id);
    } else {
      say(
          tr_format("Warning: the undo of trip {} stopped while files still "
                    "wait for room on the disk. To finish it: "
                    "sudo quellmark undo {}",
                    "Attenzione: l'annullamento dell'intervento {} si è "
                    "fermato con file ancora in attesa di spazio "
                    "sul disco. Per completarlo: sudo quellmark undo {}",
                    job.id, job.id));
    }
    publish(*report);
  }

  // APFS snapshots are listed only in the timeline.
  static bool any_apfs_root(const std::vector<std::string>& roots) {
    const std::string users = platform::program_path(platform::Program::UsersRoot);
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return !users.empty() && paths::starts_with(root, users); });
  }

  // The events to reverse: root's own record, with what it could not keep
  // taken from the timeline; the timeline alone for a trip root holds no
  // record of (carried from a loop that kept none).
  static Result<TripEvents> undo_events_of(const UndoJob& job, std::optional<Store>& store) {
    if (!job.record) {
      if (!store) return fail("no record of the trip, and the timeline cannot be read");
      auto trip = store->trip_by_id(job.id);
      if (!trip) return fail(std::move(trip.error()));
      if (!*trip) return fail(tr_format("trip {} not found", "intervento {} non trovato", job.id));
      return events_from_timeline(*store, **trip);
    }
    return events_of_record(*job.record, store ? &*store : nullptr);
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
    const auto now = Clock::now();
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
      ended_actors_[actor] = Clock::now();
    } else {
      engine_.release(actor);
    }
    writer_->set_status(d.trip, TripStatus::Stopped);
    if (d.choice == Choice::Kill) records_.forget(d.trip, /*actor_goes_on=*/!actor_killed);
    if (d.choice == Choice::Undo) {
      undo_queue_.emplace_back(d.trip, Clock::now() + kUndoDelay);
      shared_->undos_queued.fetch_add(1);
    }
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
  std::pair<Sender<UndoOutcome>, Receiver<UndoOutcome>> undo_outcomes_ = make_channel<UndoOutcome>();
  PauseWatcher pauses_;
  std::deque<std::pair<int64_t, Clock::time_point>> undo_queue_;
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
  size_t since_chores = 0;
  while (!stop->load()) {
    if (burst.empty() && events.drain_into(burst) == 0) {
      budget.idle();
      RecvStatus status;
      std::optional<SensorEvent> ev = events.recv_for(kEventWait, &status);
      if (status == RecvStatus::Closed) break;
      if (!ev) {
        loop.chores(decisions, /*idle=*/true);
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
    if (burst.empty() || ++since_chores == kEventsPerChores || decisions.maybe_waiting()) {
      // The end of a burst hands the gathered rows to the writer at once.
      loop.chores(decisions, /*idle=*/burst.empty());
      since_chores = 0;
    }
  }
  loop.finish_decided(decisions);
  return loop.end(std::move(sensor_end));
}

}  // namespace runtime

}  // namespace quellmark
