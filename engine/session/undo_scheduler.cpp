#include "engine/session/undo_scheduler.h"

#include <algorithm>
#include <thread>

#include "base/lang.h"
#include "base/thread.h"
#include "core/paths.h"
#include "engine/recovery/root_reserve.h"
#include "engine/recovery/trip_journal.h"
#include "engine/recovery/undo.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

using namespace std::chrono_literals;

// The processes are killed at once; the undo waits until they are surely gone.
constexpr auto kUndoDelay = 1500ms;
// At the end, how long an undo already running may take to finish.
constexpr auto kRunningUndoWait = 60s;

std::string undo_failed(int64_t id, const Error& error) {
  return tr_format("Undo of trip {} failed: {}", "Annullamento dell'intervento {} non riuscito: {}", id,
                   error.alternate());
}

// APFS snapshots are listed only in the timeline.
bool any_apfs_root(const std::vector<std::string>& roots) {
  const std::string users = platform::program_path(platform::Program::UsersRoot);
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return !users.empty() && paths::starts_with(root, users); });
}

// The events to reverse: root's own record, with what it could not keep
// taken from the timeline; the timeline alone for a trip root holds no
// record of (carried from a loop that kept none).
Result<TripEvents> events_to_reverse(int64_t id, const TripRecord* record, std::optional<Store>& store) {
  if (!record) {
    if (!store) return fail("no record of the trip, and the timeline cannot be read");
    auto trip = store->trip_by_id(id);
    if (!trip) return fail(std::move(trip.error()));
    if (!*trip) return fail(tr_format("trip {} not found", "intervento {} non trovato", id));
    return events_from_timeline(*store, **trip);
  }
  return events_of_record(*record, store ? &*store : nullptr);
}

}  // namespace

UndoScheduler::UndoScheduler(const RunConfig& config, std::shared_ptr<RuntimeShared> shared,
                             std::function<void(std::string_view)> say)
    : db_path_(config.db_path),
      links_(links_for(config.owner)),
      copy_home_(config.copy_home),
      roots_(config.policy.protected_.items()),
      owner_(config.owner),
      time_(*config.time),
      shared_(std::move(shared)),
      say_(std::move(say)) {}

void UndoScheduler::queue(int64_t id) {
  queue_.emplace_back(id, time_.now() + kUndoDelay);
  shared_->undos_queued.fetch_add(1);
}

void UndoScheduler::start_due(TripRecords& records) {
  if (queue_.empty() || time_.now() < queue_.front().second) return;
  const int64_t id = queue_.front().first;
  queue_.pop_front();
  Job job{.id = id,
          .record = records.take(id),
          .db_path = db_path_,
          .links = links_,
          .copy_home = copy_home_,
          .roots = roots_,
          .owner = owner_,
          .outcomes = outcomes_.first,
          .say = say_};
  auto started = spawn_detached("undo", [job = std::move(job), shared = shared_] {
    run(job, *shared);
    shared->undos_queued.fetch_sub(1);
  });
  if (!started) {
    say_(undo_failed(id, started.error()));
    shared_->undos_queued.fetch_sub(1);
  }
}

void UndoScheduler::start_all(TripRecords& records) {
  while (!queue_.empty()) {
    time_.sleep_until(queue_.front().second);
    start_due(records);
  }
}

std::vector<int64_t> UndoScheduler::drop_queued() {
  std::vector<int64_t> ids;
  for (const auto& [id, due] : queue_) ids.push_back(id);
  shared_->undos_queued.fetch_sub(queue_.size());
  queue_.clear();
  return ids;
}

// A wait for the undos' own threads, not one of the session's timers: it
// goes by the steady clock whatever time the loop is handed.
void UndoScheduler::wait_for_running() {
  const auto deadline = Clock::now() + kRunningUndoWait;
  while (shared_->undos_queued.load() > shared_->undos_waiting_for_room.load() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

void UndoScheduler::take_outcomes(TimelineWriter& writer) {
  while (auto outcome = outcomes_.second.try_recv()) writer.set_status(outcome->id, outcome->status);
}

void UndoScheduler::run(const Job& job, RuntimeShared& shared) {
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
  auto events = events_to_reverse(job.id, job.record.get(), store);
  if (!events) return job.say(undo_failed(job.id, events.error()));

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
                        job.say(
                            tr_format("Undo of trip {}: {} files wait for room on the disk (the space kept "
                                      "for the system stays free); trying again as room returns.",
                                      "Annullamento dell'intervento {}: {} file attendono spazio sul "
                                      "disco (lo spazio riservato al sistema resta libero); nuovo tentativo "
                                      "appena c'è posto.",
                                      job.id, so_far.waiting_for_space.size()));
                      });
  if (!report) return job.say(undo_failed(job.id, report.error()));
  const TripStatus status = undone_status(*report);
  // Once the loop is gone its writer is too: the status goes straight to
  // the database then.
  if (!job.outcomes.send(Outcome{job.id, status})) {
    open_timeline();
    if (store) (void)store->set_trip_status(job.id, status);
  }
  job.say(tr_format("Undo of trip {} complete:", "Annullamento dell'intervento {} completato:", job.id) + "\n" +
          to_text(*report));
  if (report->waiting_for_space.empty()) {
    journal::remove(job.copy_home, job.id);
  } else {
    job.say(
        tr_format("Warning: the undo of trip {} stopped while files still wait for room on the disk. To finish it: "
                  "sudo quellmark undo {}",
                  "Attenzione: l'annullamento dell'intervento {} si è fermato con file ancora in attesa di spazio "
                  "sul disco. Per completarlo: sudo quellmark undo {}",
                  job.id, job.id));
  }
  publish(*report);
}

}  // namespace quellmark
