#include "engine/commands/undo.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/lang.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/trip_journal.h"
#include "engine/recovery/trip_record.h"
#include "engine/recovery/undo.h"
#include "engine/session/config_load.h"
#include "engine/session/file_probe.h"
#include "engine/session/timeline_folder.h"
#include "engine/store/store.h"

namespace quellmark {

namespace {

// The protected folders of the user's configuration; when it cannot be read,
// the folders root has copies of, as its own marks name them.
std::vector<std::string> protected_roots(const UserHome& user, const std::string& data_dir,
                                         const std::string& copy_home) {
  if (auto policy = load_config(std::nullopt, data_dir, user.owner)) {
    SystemFileProbe files;
    return policy->resolve(user.home, data_dir, files).protected_.items();
  }
  std::set<std::string> marked;
  for (const CopyEntry& copy : CopyIndex::read(copy_home).entries()) {
    if (copy.root) marked.insert(*copy.root);
  }
  return {marked.begin(), marked.end()};
}

// Root's journal of the trip, when it is this trip's: the number may have
// been given again by a database started afresh since.
std::optional<TripRecord> journal_of(const std::string& copy_home, int64_t trip, Store* store) {
  auto record = journal::read(copy_home, trip);
  if (!record || !store) return record;
  auto row = store->trip_by_id(trip);
  if (row && *row && ((*row)->actor_pid != record->actor_pid || (*row)->first_event_ms != record->first_event_ms)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

Result<void> run_undo(const UserHome& user, const std::string& data_dir, int64_t trip, bool dry_run) {
  const std::optional<Owner>& owner = user.owner;
  const std::string copy_home = copy_home_path(owner);
  // Working for a user, root must not follow a link planted at the data
  // folder or the database. The timeline is where a session keeps it: in
  // root's folder for the user while the data folder cannot be used.
  auto folder = open_timeline_folder(user, data_dir, /*create=*/false);
  if (!folder && folder.error().os_code() != ENOENT) return fail(std::move(folder.error()));
  auto store = Store::open_existing(folder ? folder->folder->reach("") : data_dir, links_for(owner));
  Store* timeline = store ? &*store : nullptr;

  Result<UndoReport> report = fail("no report");
  if (auto record = journal_of(copy_home, trip, timeline)) {
    const UndoScope scope{.copy_home = copy_home,
                          .roots = record->roots,
                          .apfs = timeline ? apfs_rows(*timeline) : std::vector<SnapshotRow>{}};
    report = undo_events(scope, events_of_record(*record, timeline), dry_run, owner);
    if (!dry_run) {
      if (timeline) (void)timeline->set_trip_status(trip, undone_status(*report));
      if (report->waiting_for_space.empty()) journal::remove(copy_home, trip);
    }
  } else {
    if (!store) return fail(std::move(store.error()));
    report = undo_trip(*store, UndoScope{.copy_home = copy_home, .roots = protected_roots(user, data_dir, copy_home)},
                       trip, dry_run, owner);
  }
  if (!report) return fail(std::move(report.error()));
  fmt::print("{}{}\n{}\n", dry_run ? tr("[dry run] ", "[prova] ") : "",
             tr_format("Undo of trip {}:", "Annullamento dell'intervento {}:", trip), to_text(*report));
  std::fflush(stdout);
  return {};
}

}  // namespace quellmark
