#include "engine/recovery/snapshot_scheduler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/child_process.h"
#include "base/lang.h"
#include "base/saturate.h"
#include "base/text.h"
#include "core/event.h"
#include "core/paths.h"
#include "engine/recovery/apfs_name.h"
#include "engine/recovery/files.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/trip_journal.h"
#include "platform/programs.h"

namespace quellmark {

namespace scheduler {

namespace {

constexpr std::string_view kDateMarker = "snapshot with date:";
constexpr std::string_view kApfsLocation = "apfs:";

constexpr int64_t kKeepAllMs = 300'000;
constexpr int64_t kSlotMs = 600'000;
constexpr int64_t kHorizonMs = 3'600'000;
constexpr uint64_t kTripsLooked = 50;

bool digits_and_dashes(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Row times are signed; a negative one (a row written by hand) reads as 0.
uint64_t as_time(int64_t ts_ms) { return ts_ms > 0 ? static_cast<uint64_t>(ts_ms) : 0; }

std::string tmutil() { return platform::program_path(platform::Program::Tmutil); }

}  // namespace

std::optional<std::string> localsnapshot_date(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto at = line.find(kDateMarker);
    if (at == std::string_view::npos) continue;
    const std::string_view date = trim(line.substr(at + kDateMarker.size()));
    if (!digits_and_dashes(date)) return std::nullopt;
    return std::string(date);
  }
  return std::nullopt;
}

std::optional<std::string> recorded_snapshot_date(std::string_view name) { return apfs_snapshot_date(name); }

std::set<std::string> apfs_names_to_keep(const std::vector<ApfsCandidate>& newest_first,
                                         const std::vector<int64_t>& trip_starts, int64_t now_ms) {
  std::set<std::string> keep;
  // The snapshot just before a trip began holds the files as they were before
  // the agent touched them: it is what undo of that trip needs.
  for (const int64_t start : trip_starts) {
    const auto before = std::find_if(newest_first.begin(), newest_first.end(),
                                     [start](const ApfsCandidate& c) { return c.ts_ms <= start; });
    if (before != newest_first.end()) keep.insert(before->name);
  }
  std::set<int64_t> slots;
  for (const auto& c : newest_first) {
    const int64_t age = c.ts_ms < now_ms ? now_ms - c.ts_ms : 0;
    if (age < kKeepAllMs) {
      keep.insert(c.name);
    } else if (age < kHorizonMs && slots.insert(c.ts_ms / kSlotMs).second) {
      keep.insert(c.name);
    }
  }
  return keep;
}

Hooks default_hooks() {
  return Hooks{
      .clock = [] { return event::now_ms(); },
      // One write per line, so that lines of other threads do not cut into it.
      // Lines name folders and agents from outside: escaped for the terminal.
      .say = [](std::string_view line) { say_line(line); },
  };
}

SchedulerState::SchedulerState(std::optional<Store> db, std::vector<std::string> roots, std::string copy_home,
                               RecordedCount recorded, SnapshotSettings settings, LeaveOut leave_out,
                               std::optional<Owner> reader, bool verbose, Hooks hooks)
    : store_(std::move(db)),
      copy_home_(std::move(copy_home)),
      recorded_(std::move(recorded)),
      interval_ms_(sat_mul(settings.interval_mins, 60'000)),
      min_gap_ms_(sat_mul(settings.min_gap_secs, 1'000)),
      keep_(settings.keep),
      leave_out_(std::move(leave_out)),
      reader_(reader),
      verbose_(verbose),
      hooks_(std::move(hooks)) {
  const std::string users_root = platform::program_path(platform::Program::UsersRoot);
  for (auto& path : roots) {
    Root root;
    root.text = utf8_lossy(path);
    root.apfs = !users_root.empty() && paths::starts_with(path, users_root);
    root.path = std::move(path);
    apfs_usable_ = apfs_usable_ || root.apfs;
    roots_.push_back(std::move(root));
  }

  // A copy dated later than now (a clock set back) would hold the next copy
  // back until then. Copies are dated by the system's clock, as is this.
  const uint64_t copies_now = event::now_ms();
  const CopyIndex index = CopyIndex::read(copy_home_);
  for (auto& root : roots_) {
    for (const CopyEntry* copy : index.of_root(root.path)) {
      if (copy->ts_ms >= 0 && static_cast<uint64_t>(copy->ts_ms) <= copies_now) {
        root.last_copy_ms = static_cast<uint64_t>(copy->ts_ms);
        break;
      }
    }
  }
  const uint64_t now = hooks_.clock();
  Store* opened = store();
  auto rows = opened ? opened->list_snapshots() : Result<std::vector<SnapshotRow>>(fail("no database"));
  if (!rows) return;
  for (const auto& row : *rows) {
    const uint64_t ts = as_time(row.ts_ms);
    // A row from the future would hold every snapshot back until then.
    if (ts > now || !row.location.starts_with(kApfsLocation)) continue;
    if (is_apfs_root(row.root)) last_apfs_ms_ = std::max(last_apfs_ms_, ts);
  }
  if (verbose_) report_ignored_rows(*rows, std::max(now, event::now_ms()));
}

// The rows nothing here follows, said once: the user may wonder why a
// listing shows a copy that undo never used.
void SchedulerState::report_ignored_rows(const std::vector<SnapshotRow>& rows, uint64_t now) {
  const CopyIndex index = CopyIndex::read(copy_home_);
  for (const auto& row : rows) {
    std::optional<std::string> why;
    if (as_time(row.ts_ms) > now) {
      why = tr("its time is in the future", "la sua ora è nel futuro");
    } else if (!row.location.starts_with(kApfsLocation)) {
      const CopyEntry* copy = index.find(row.location);
      if (!copy || copy->ts_ms != row.ts_ms || (copy->root && !paths::equal(utf8_lossy(*copy->root), row.root))) {
        why = tr("it names no copy of this user's", "non indica nessuna copia di questo utente");
      }
    }
    if (why) hooks_.say(prefixed(tr_format("row {} ignored: {}", "riga {} ignorata: {}", row.id, *why)));
  }
}

Store* SchedulerState::store() {
  if (!store_ && hooks_.open_store) store_ = hooks_.open_store();
  return store_ ? &*store_ : nullptr;
}

void SchedulerState::pass(const std::optional<std::string>& reason) {
  if (apfs_usable_) apfs_part(reason);
  folder_part(reason);
}

void SchedulerState::apfs_part(const std::optional<std::string>& reason) {
  const uint64_t now = hooks_.clock();
  if (now == 0) return;
  const uint64_t elapsed = sat_sub(now, last_apfs_ms_);
  const uint64_t recorded = recorded_now();

  std::optional<std::string> why;
  if (reason) {
    if (elapsed >= kApfsMinGapMs) why = *reason;
  } else if (elapsed >= kApfsMinGapMs && last_recorded_ != recorded) {
    why = tr("files changed", "file modificati");
  } else if (interval_ms_ > 0 && elapsed >= interval_ms_) {
    why = tr("scheduled", "periodica");
  }
  if (!why) return;

  auto date = take_localsnapshot();
  if (!date) {
    // A failed attempt waits like a taken snapshot, so a broken tmutil is not
    // run again on every tick.
    last_apfs_ms_ = now;
    ++failures_;
    if (failures_ >= kApfsFailuresBeforeCopies) {
      apfs_usable_ = false;
      hooks_.say(prefixed(fmt::format("{}: {}", date.error().message(),
                                      tr("copying the folders instead", "uso le copie delle cartelle"))));
    } else {
      hooks_.say(prefixed(date.error().message()));
    }
    return;
  }
  record_apfs(*date, *why, now, recorded);
}

Result<std::string> SchedulerState::take_localsnapshot() {
  child::Command cmd{{tmutil(), "localsnapshot"}};
  cmd.out = cmd.err = child::Stream::Capture;
  auto outcome = child::run(cmd);
  if (!outcome) return fail(std::move(outcome.error()).context("running tmutil"));
  auto date = localsnapshot_date(outcome->out);
  if (!date || !outcome->succeeded()) {
    return fail(Error(fmt::format("tmutil localsnapshot failed: {}", trim(utf8_lossy(outcome->err)))));
  }
  return std::move(*date);
}

void SchedulerState::record_apfs(const std::string& date, const std::string& reason, uint64_t now, uint64_t recorded) {
  const std::string name = apfs_snapshot_name(date);
  const std::string location = fmt::format("{}{}", kApfsLocation, name);
  last_apfs_ms_ = now;
  for (const auto& root : roots_) {
    if (!root.apfs) continue;
    const auto st = files::stat_of(root.path);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // A lost row only makes undo fall back to an older snapshot.
    if (Store* db = store()) (void)db->insert_snapshot(static_cast<int64_t>(now), root.path, location, reason, true);
  }
  if (verbose_) hooks_.say(prefixed(fmt::format("{} ({})", name, reason)));
  last_recorded_ = recorded;
  failures_ = 0;
  prune_apfs(now);
}

void SchedulerState::prune_apfs(uint64_t now) {
  const auto cutoff = static_cast<int64_t>(sat_sub(now, kHorizonMs));
  // Copies of an APFS root were made while APFS failed; once snapshots work
  // again they only need to outlive the hour that snapshots are kept.
  const CopyIndex index = CopyIndex::read(copy_home_);
  for (const CopyEntry& copy : index.entries()) {
    // The copies of a root that is gone may be all that is left of it.
    if (!copy.root || copy.ts_ms >= cutoff || !is_apfs_root(utf8_lossy(*copy.root))) continue;
    if (const auto st = files::stat_of(*copy.root); st && S_ISDIR(st->st_mode)) remove_copy(copy);
  }

  Store* db = store();
  if (!db) return;
  auto rows = db->list_snapshots();
  if (!rows) return;
  const auto now_ms = static_cast<int64_t>(now);
  std::vector<ApfsCandidate> candidates;
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    if (!row.location.starts_with(kApfsLocation) || row.ts_ms > now_ms) continue;
    std::string name = row.location.substr(kApfsLocation.size());
    if (seen.insert(name).second) candidates.push_back({std::move(name), row.ts_ms});
  }

  auto trips = db->recent_trips(kTripsLooked);
  if (!trips) return;
  std::vector<int64_t> trip_starts;
  for (const auto& trip : *trips) {
    if (trip.first_event_ms >= cutoff) trip_starts.push_back(trip.first_event_ms);
  }

  const std::set<std::string> keep = apfs_names_to_keep(candidates, trip_starts, now_ms);
  for (const auto& candidate : candidates) {
    if (keep.contains(candidate.name)) continue;
    const std::string location = fmt::format("{}{}", kApfsLocation, candidate.name);
    for (const auto& row : *rows) {
      if (row.location == location && !db->delete_snapshot(row.id)) return;
    }
    if (const auto date = recorded_snapshot_date(candidate.name)) {
      child::Command cmd{{tmutil(), "deletelocalsnapshots", *date}};
      cmd.out = cmd.err = child::Stream::Capture;
      // The rows are gone already; a snapshot tmutil keeps only costs space.
      (void)child::run(cmd);
    }
  }
}

void SchedulerState::folder_part(const std::optional<std::string>& reason) {
  std::vector<Root*> due;
  for (auto& root : roots_) {
    if (!apfs_usable_ || !root.apfs) due.push_back(&root);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Root* a, const Root* b) { return a->last_copy_ms < b->last_copy_ms; });

  for (Root* root : due) {
    const uint64_t age = sat_sub(hooks_.clock(), root->last_copy_ms);
    if (reason) {
      if (age >= min_gap_ms_) copy_root(*root, *reason);
    } else if (interval_ms_ > 0 && age >= interval_ms_) {
      // Without the interval check an interval of 0 would copy every folder on
      // every tick, two seconds apart.
      copy_root(*root, tr("scheduled", "periodica"));
    }
  }
}

void SchedulerState::copy_root(Root& root, const std::string& reason) {
  const auto started = std::chrono::steady_clock::now();
  auto made = folder_snapshot(store(), copy_home_, root.path, reason, leave_out_, nullptr, reader_);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!made) {
    hooks_.say(prefixed(fmt::format("{}: {}", root.text, made.error().alternate())));
    return;
  }
  if (!*made) return;
  const FolderCopy& copy = **made;
  root.last_copy_ms = as_time(copy.ts_ms);
  if (copy.out_of_room) {
    hooks_.say(
        prefixed(tr_format("{}: copy stopped, the disk is nearly full (the space kept for the system stays free)",
                           "{}: copia interrotta, il disco è quasi pieno (lo spazio riservato al sistema resta "
                           "libero)",
                           root.text)));
  } else if (verbose_ || !copy.complete) {
    hooks_.say(prefixed(fmt::format("{} ({}) in {:.1f}s{}", root.text, reason, took.count(),
                                    copy.complete ? "" : tr(", some files not copied", ", con file non copiati"))));
  }
  if (verbose_ && copy.unrecorded) {
    hooks_.say(prefixed(tr_format("{}: the copy is not in the timeline: {}", "{}: la copia non è nella cronologia: {}",
                                  root.text, copy.unrecorded->alternate())));
  }
  prune_copies(root);
}

// Which copies go is decided from root's own folder of copies alone. Rows
// of the database are the user's to write: planted ones, dated years ahead
// or naming other copies, must not make root remove a real copy, and
// deleted ones must not make it forget one.
void SchedulerState::prune_copies(const Root& root) {
  const CopyIndex index = CopyIndex::read(copy_home_);
  const std::vector<const CopyEntry*> copies = index.of_root(root.path);  // newest first
  const auto now = static_cast<int64_t>(event::now_ms());
  std::set<const CopyEntry*> needed;
  // The newest whole copy is the next copy's base and the best backup
  // there is: copies cut short for lack of room must not push it out.
  if (keep_ > 0) {
    const auto whole =
        std::find_if(copies.begin(), copies.end(), [&](const CopyEntry* c) { return c->complete && c->ts_ms <= now; });
    if (whole != copies.end()) needed.insert(*whole);
  }
  // A trip that may still be undone needs the newest copy taken before its
  // window began, however many copies came after: agents go on starting
  // while a trip waits for its decision.
  for (const int64_t start : trip_starts()) {
    const auto before =
        std::find_if(copies.begin(), copies.end(), [&](const CopyEntry* c) { return c->ts_ms <= start; });
    if (before != copies.end()) needed.insert(*before);
    const auto whole_before = std::find_if(copies.begin(), copies.end(),
                                           [&](const CopyEntry* c) { return c->complete && c->ts_ms <= start; });
    if (whole_before != copies.end()) needed.insert(*whole_before);
  }
  std::size_t kept = 0;
  for (const CopyEntry* copy : copies) {
    if (kept < keep_) {
      ++kept;
      continue;
    }
    if (!needed.contains(copy)) remove_copy(*copy);
  }
}

// The windows of the trips that may still be undone: those in root's own
// journal (undecided, or waiting for their undo), and those the timeline
// says are paused or stopped. A row there only ever keeps a copy longer.
std::vector<int64_t> SchedulerState::trip_starts() {
  std::vector<int64_t> starts;
  for (const auto& [id, start] : journal::window_starts(copy_home_)) starts.push_back(start);
  if (Store* db = store()) {
    if (auto trips = db->recent_trips(kTripsLooked)) {
      for (const auto& trip : *trips) {
        if (trip.status == TripStatus::Paused || trip.status == TripStatus::Stopped) {
          starts.push_back(trip.first_event_ms);
        }
      }
    }
  }
  return starts;
}

// The copy goes, and then the rows that name it, which would list a copy
// that is gone.
void SchedulerState::remove_copy(const CopyEntry& copy) {
  if (!remove_folder_copy(copy_home_, copy.location)) return;
  Store* db = store();
  if (!db) return;
  auto rows = db->list_snapshots();
  if (!rows) return;
  for (const auto& row : *rows) {
    if (paths::equal(row.location, utf8_lossy(copy.location)) && !db->delete_snapshot(row.id)) return;
  }
}

bool SchedulerState::is_apfs_root(std::string_view text) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [text](const Root& r) { return r.apfs && paths::equal(text, r.text); });
}

uint64_t SchedulerState::recorded_now() const { return recorded_ ? recorded_->load() : 0; }

std::string SchedulerState::prefixed(std::string_view text) const {
  return fmt::format("{} {}", tr("[snapshots]", "[istantanee]"), text);
}

void drive(Receiver<std::string>& reasons, SchedulerState& state, std::chrono::steady_clock::duration tick) {
  for (;;) {
    RecvStatus status = RecvStatus::Timeout;
    auto reason = reasons.recv_for(tick, &status);
    if (status == RecvStatus::Closed) return;
    state.pass(reason);
  }
}

}  // namespace scheduler

void snapshot_loop(Receiver<std::string> reasons, std::string db_path, std::vector<std::string> roots,
                   std::string copy_home, RecordedCount recorded, SnapshotSettings settings, LeaveOut leave_out,
                   std::optional<Owner> reader, bool verbose) {
  scheduler::Hooks hooks = scheduler::default_hooks();
  // The data folder belongs to the user the engine works for: a link planted
  // at the database must not redirect root's writes.
  auto store = Store::open(db_path, LinkPolicy::RefuseFinalLink);
  std::optional<Store> opened;
  if (store) {
    opened.emplace(std::move(*store));
  } else {
    hooks.say(tr_format("[snapshots] database unavailable: {}", "[istantanee] database non disponibile: {}",
                        store.error().alternate()));
  }
  // The copies go on without the database (the user's file: it may be
  // locked, damaged or replaced by anything); it is looked for again, now
  // and then, for the rows that list them.
  hooks.open_store = [db_path, next_try = std::chrono::steady_clock::time_point{}]() mutable -> std::optional<Store> {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try) return std::nullopt;
    next_try = now + std::chrono::seconds(30);
    auto store = Store::open(db_path, LinkPolicy::RefuseFinalLink);
    if (!store) return std::nullopt;
    return std::move(*store);
  };
  scheduler::SchedulerState state(std::move(opened), std::move(roots), std::move(copy_home), std::move(recorded),
                                  settings, std::move(leave_out), reader, verbose, std::move(hooks));
  scheduler::drive(reasons, state, scheduler::kTick);
}

}  // namespace quellmark
