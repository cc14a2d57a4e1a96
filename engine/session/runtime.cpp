#include "engine/session/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/lang.h"
#include "engine/session/file_probe.h"
#include "engine/session/process_source.h"
#include "base/signals.h"
#include "platform/process_handle.h"
#include "engine/store/store.h"
#include "engine/recovery/undo.h"
#include "core/paths.h"
#include "core/tree.h"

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

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kEventWait = 100ms;
constexpr size_t kFlushRows = 500;
constexpr auto kFlushEvery = 300ms;
constexpr auto kGcEvery = 60s;
// The processes are killed at once; the undo waits until they are surely gone.
constexpr auto kUndoDelay = 1500ms;
// Ctrl-C at a terminal reaches the sensor too (it shares our process group),
// and the sensor may be gone before the stop flag is set: its end is taken
// for a failure only when no stop follows within this time.
constexpr auto kStopGrace = 500ms;

bool stop_follows(const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + kStopGrace;
  while (!stop.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}


class Loop {
 public:
  Loop(RunConfig config, Store store, Sender<TripNotice> trips,
       std::optional<Sender<std::string>> snapshot_reasons, std::shared_ptr<RuntimeShared> shared)
      : config_(std::move(config)),
        store_(std::move(store)),
        source_(make_process_source()),
        tree_(static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getpgrp())),
        engine_(files_, config_.rebuildable),
        trips_(std::move(trips)),
        snapshot_reasons_(std::move(snapshot_reasons)),
        shared_(std::move(shared)),
        last_flush_(Clock::now()),
        last_gc_(last_flush_) {}

  Result<void> on_event(SensorEvent ev) {
    if (auto* file = std::get_if<FileEvent>(&ev)) return on_file_event(std::move(*file));
    if (auto* proc = std::get_if<ProcEvent>(&ev)) {
      if (auto* exit = std::get_if<ExitEvent>(proc)) {
        tree_.mark_exited(exit->pid, event::now_ms());
      } else {
        on_spawn(std::get<SpawnEvent>(*proc));
      }
    }
    return {};
  }

  // Drains the decisions without waiting; a closed channel counts as empty.
  Result<void> take_decisions(Receiver<Control>& decisions) {
    while (auto control = decisions.try_recv()) {
      if (auto* pin = std::get_if<PinAgent>(&*control)) {
        tree_.pin_agent(pin->pid, pin->label);
      } else if (auto r = decide(std::get<Decide>(*control)); !r) {
        return r;
      }
    }
    return {};
  }

  // The trips an earlier loop left paused are this loop's to decide; the
  // notices go out again so that whoever answers trips hears of them.
  void adopt(std::vector<PausedTrip> trips) {
    for (PausedTrip& trip : trips) {
      const int64_t id = trip.notice.id;
      trips_.send(trip.notice);
      paused_trips_[id] = std::move(trip);
    }
  }

  // Runs every queued undo, each once it is due (at most kUndoDelay away).
  Result<void> finish_undos() {
    while (!undo_queue_.empty()) {
      std::this_thread::sleep_until(undo_queue_.front().second);
      if (auto r = run_due_undo(); !r) return r;
    }
    return {};
  }

  // At most one undo per pass.
  Result<void> run_due_undo() {
    if (undo_queue_.empty() || Clock::now() < undo_queue_.front().second) return {};
    const int64_t id = undo_queue_.front().first;
    undo_queue_.pop_front();
    if (auto r = store_.flush(); !r) return r;
    auto report = undo_trip(store_, config_.copy_home, id, /*dry_run=*/false, config_.owner);
    shared_->undos_queued.store(undo_queue_.size());
    if (!report) return fail(std::move(report.error()));
    shared_->undo_results.with_lock([&](auto& results) {
      results[id] = {report->restored + report->reversed, report->no_snapshot + report->errors.size()};
    });
    const std::string text =
        tr_format("Undo of trip {} complete:", "Annullamento dell'intervento {} completato:", id) +
        "\n" + to_text(*report) + "\n";
    std::fputs(text.c_str(), stderr);
    return {};
  }

  Result<void> housekeeping() {
    const auto now = Clock::now();
    if (store_.pending_events() >= kFlushRows || now - last_flush_ > kFlushEvery) {
      if (auto r = store_.flush(); !r) return r;
      last_flush_ = now;
    }
    engine_.release_quiet(event::now_ms(), config_.policy.window_secs);
    if (now - last_gc_ > kGcEvery) {
      engine_.gc(event::now_ms());
      last_gc_ = now;
    }
    return {};
  }

  Result<void> final_flush() { return store_.flush(); }

  RunEnd end(std::optional<Error> error) {
    RunEnd out;
    for (auto& [id, trip] : paused_trips_) {
      for (const auto& p : trip.processes) out.paused.push_back(p.pid());
      out.paused_trips.push_back(std::move(trip));
    }
    paused_trips_.clear();
    for (const auto& [id, due] : undo_queue_) out.pending_undos.push_back(id);
    // The queue ends with the loop: nothing is outstanding any more.
    shared_->undos_queued.store(0);
    out.error = std::move(error);
    return out;
  }

 private:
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
    tree_.upsert(s.pid, std::move(node));
  }

  bool announce_due(const std::string& label) {
    const auto now = Clock::now();
    const auto gap = std::chrono::seconds(config_.policy.min_gap_secs);
    auto [it, fresh] = announced_.try_emplace(label, now);
    if (!fresh && now - it->second < gap) return false;
    it->second = now;
    return true;
  }

  Result<void> on_file_event(FileEvent ev) {
    shared_->events.fetch_add(1, std::memory_order_relaxed);
    if (!shared_->sensor_ok.load(std::memory_order_relaxed)) {
      const bool below = shared_->probe.with_lock(
          [&](const std::optional<std::string>& probe) { return probe && paths::starts_with(ev.path, *probe); });
      if (below) shared_->sensor_ok = true;
    }
    tree_.note_process(ev.process);
    const bool recoverable = tree_.is_recoverable(ev.process.pid, config_.policy, *source_);
    const Actor actor = tree_.resolve(ev.process.pid, config_.policy, *source_);
    Outcome outcome = engine_.on_file_event_from(ev, actor, config_.policy, recoverable);
    if (outcome.kind == Outcome::Kind::Ignored) return {};
    shared_->recorded.fetch_add(1, std::memory_order_relaxed);
    // The batch takes the event over: nothing below reads it again.
    store_.push_event(std::move(ev), actor);
    if (outcome.kind == Outcome::Kind::Tripped) return on_trip(std::move(*outcome.trip));
    return {};
  }

  Result<void> on_trip(Trip trip) {
    const bool enforced = config_.policy.mode == Mode::Protect;
    std::vector<platform::ProcessHandle> paused;
    if (enforced) paused = pause(trip);

    // The events, the tripping one included, reach the database before the trip.
    if (auto r = store_.flush(); !r) return r;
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
    auto id = store_.insert_trip(row);
    if (!id) return fail(std::move(id.error()));

    std::vector<uint32_t> pids;
    for (const auto& p : paused) pids.push_back(p.pid());
    const uint32_t actor_pid = trip.actor.pid;
    TripNotice notice{std::move(trip), std::move(pids), *id, enforced};
    if (enforced) {
      paused_trips_[*id] = PausedTrip{notice, std::move(paused), actor_pid};
    } else {
      engine_.mark_quiet(actor_pid);
    }
    trips_.send(std::move(notice));
    return {};
  }

  // The actor, its chain down to the offender, its descendants and the
  // offender, each stopped once. Pids that may not be signalled (0, 1, our
  // own) and processes already gone are skipped without a word.
  std::vector<platform::ProcessHandle> pause(const Trip& trip) {
    std::vector<uint32_t> candidates{trip.actor.pid};
    candidates.insert(candidates.end(), trip.actor.chain.rbegin(), trip.actor.chain.rend());
    const auto below = tree_.descendants(trip.actor.pid);
    candidates.insert(candidates.end(), below.begin(), below.end());
    candidates.push_back(trip.process.pid);

    std::vector<platform::ProcessHandle> paused;
    std::unordered_set<uint32_t> seen;
    for (uint32_t pid : candidates) {
      if (!seen.insert(pid).second) continue;
      auto handle = platform::ProcessHandle::open(pid);
      if (!handle) continue;
      if (handle->signal(SIGSTOP)) paused.push_back(std::move(*handle));
    }
    return paused;
  }

  Result<void> decide(const Decide& d) {
    if (d.choice == Choice::Leave) return {};
    auto it = paused_trips_.find(d.trip);
    if (it == paused_trips_.end()) return {};
    PausedTrip trip = std::move(it->second);
    paused_trips_.erase(it);

    if (d.choice == Choice::Resume) {
      // The last stopped first, the actor last, so no parent runs on while
      // its children are still stopped.
      for (auto p = trip.processes.rbegin(); p != trip.processes.rend(); ++p) (void)p->signal(SIGCONT);
    } else {
      for (const auto& p : trip.processes) (void)p.signal(SIGKILL);
    }
    engine_.release(trip.actor_pid);
    if (auto r = store_.set_trip_status(d.trip, d.choice == Choice::Resume ? TripStatus::Resumed : TripStatus::Stopped); !r) return r;
    if (d.choice == Choice::Undo) {
      undo_queue_.emplace_back(d.trip, Clock::now() + kUndoDelay);
      shared_->undos_queued.store(undo_queue_.size());
    }
    return {};
  }

  RunConfig config_;
  Store store_;
  std::unique_ptr<ProcSource> source_;
  ProcessTree tree_;
  SystemFileProbe files_;  // before engine_, which keeps a reference
  Engine engine_;
  Sender<TripNotice> trips_;
  std::optional<Sender<std::string>> snapshot_reasons_;
  std::shared_ptr<RuntimeShared> shared_;

  std::map<int64_t, PausedTrip> paused_trips_;
  std::deque<std::pair<int64_t, Clock::time_point>> undo_queue_;
  std::map<std::string, Clock::time_point> announced_;  // by agent name
  Clock::time_point last_flush_;
  Clock::time_point last_gc_;
};

}  // namespace

RunEnd run(RunConfig config, Receiver<SensorEvent> events, Receiver<Control> decisions,
           Sender<TripNotice> trips, std::shared_ptr<std::atomic<bool>> stop,
           std::optional<Sender<std::string>> snapshot_reasons, std::shared_ptr<RuntimeShared> shared) {
  std::vector<PausedTrip> adopted = std::move(config.adopt);
  auto store = Store::open(config.db_path, config.owner ? LinkPolicy::RefuseFinalLink : LinkPolicy::Follow);
  if (!store) {
    // The adopted trips stay paused: handed back, not forgotten.
    RunEnd end{{}, {}, std::move(store.error()), std::move(adopted)};
    for (const auto& trip : end.paused_trips) {
      for (const auto& p : trip.processes) end.paused.push_back(p.pid());
    }
    return end;
  }
  Loop loop(std::move(config), std::move(*store), std::move(trips), std::move(snapshot_reasons),
            std::move(shared));
  loop.adopt(std::move(adopted));

  std::optional<Error> sensor_end;
  while (!stop->load()) {
    RecvStatus status;
    auto ev = events.recv_for(kEventWait, &status);
    if (status == RecvStatus::Closed) break;
    if (ev) {
      if (auto* stopped = std::get_if<SensorStopped>(&*ev)) {
        // After Ctrl-C the sensor's end is part of an ordinary stop.
        if (!stop_follows(*stop)) {
          sensor_end = Error(stopped->text).kind(stopped->denied ? ErrorKind::SensorDenied : ErrorKind::Other);
        }
        break;
      }
      if (auto r = loop.on_event(std::move(*ev)); !r) return loop.end(std::move(r.error()));
    }
    if (auto r = loop.take_decisions(decisions); !r) return loop.end(std::move(r.error()));
    if (auto r = loop.run_due_undo(); !r) return loop.end(std::move(r.error()));
    if (auto r = loop.housekeeping(); !r) return loop.end(std::move(r.error()));
  }
  // A decision answered before the stop is carried out, and the undos queued
  // run before the loop ends: whoever chose them was told they are under way.
  if (auto r = loop.take_decisions(decisions); !r) return loop.end(std::move(r.error()));
  if (auto r = loop.finish_undos(); !r) return loop.end(std::move(r.error()));
  if (auto r = loop.final_flush(); !r) return loop.end(std::move(r.error()));
  return loop.end(std::move(sensor_end));
}

}  // namespace runtime

}  // namespace quellmark
