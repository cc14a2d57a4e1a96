// Undo of a trip: renamed files are moved back and deleted files copied back
// from the newest snapshot that holds them (a folder copy, or an APFS local
// snapshot mounted read-only for the purpose); files the actor created stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/recovery/root_reserve.h"
#include "engine/recovery/trip_record.h"
#include "engine/store/store.h"
#include "engine/users/users.h"

namespace quellmark {

struct UndoReport {
  std::vector<std::string> errors;  // one per file not brought or moved back
  uint64_t examined = 0;            // events read for the trip, of every kind
  uint64_t restored = 0;            // deleted files copied back (a dry run: would be)
  uint64_t reversed = 0;            // renames moved back (a dry run: would be)
  uint64_t in_place = 0;            // deleted paths there again, or inside a folder restored in this run
  uint64_t no_snapshot = 0;         // deleted paths that no snapshot holds
  uint64_t created = 0;             // files the actor created, which are kept
  // Events of the trip's processes recorded under another actor, which an
  // undo by actor does not reach (shown only when there are some).
  uint64_t left_out = 0;
  // Deleted paths a backup holds that were not copied back: the disk has no
  // room left outside the space kept for root (shown only when there are some).
  std::vector<std::string> waiting_for_space;

  // Nothing failed, no deleted path lacked a backup or waits for room,
  // nothing was left out.
  bool fully_undone() const { return errors.empty() && no_snapshot == 0 && left_out == 0 && waiting_for_space.empty(); }
  // What did not come back, as the app shows it.
  uint64_t not_restored() const { return no_snapshot + errors.size() + waiting_for_space.size(); }

  bool operator==(const UndoReport&) const = default;
};

// "undone" when the undo was whole, "partly_undone" otherwise: an undo that
// could not bring everything back must never read as a plain success.
TripStatus undone_status(const UndoReport& report);

// One line per counter ("  " and the label with its ":" padded to 25
// characters, then the value), then, when there are errors, their count and
// the first five of them.
std::string to_text(const UndoReport& report);

// Where an undo may act and what it may read. Nothing is put back outside
// `roots`; files come back only from the copies that root's own folder of
// copies holds (CopyIndex), never from a place a database row names, and
// from the APFS snapshots in `apfs`.
struct UndoScope {
  std::string copy_home;
  std::vector<std::string> roots;
  std::vector<SnapshotRow> apfs = {};
  RootReserve* reserve = nullptr;  // the system's figures without one
};

// The events of a trip's actor since its window began, oldest first, and how
// many events of its processes were recorded under other actors.
struct TripEvents {
  std::vector<EventRow> events;
  uint64_t left_out = 0;
};

// Reverses what the events say the actor did (not in a dry run, which only
// counts and changes no file). A path moved away and gone since comes back
// from a backup like a deleted one; so does a file that a reversed rename had
// replaced. With an owner, every file is written with the owner's rights, so
// a path that leads where the owner may not write restores nothing there.
// A file is copied back only when it leaves the space kept for root free.
UndoReport undo_events(const UndoScope& scope, const TripEvents& trip, bool dry_run, const std::optional<Owner>& owner);

// The trip's events as the database recorded them: the actor's since the
// window began. For a trip root holds no record of (the `undo` command for
// an old trip), and to fill in what a record could not keep.
Result<TripEvents> events_from_timeline(Store& store, const TripRow& trip);

// The events of root's own record of a trip, with what it could not keep
// (its `missing_*` times) taken from the timeline when there is one.
TripEvents events_of_record(const TripRecord& record, Store* timeline);

// The APFS snapshots the database lists; copies are never taken from it.
std::vector<SnapshotRow> apfs_rows(Store& store);

// Undo of a trip the database records, from its rows, marking the trip
// "undone" or "partly_undone" (not in a dry run). `scope.apfs` is read from
// the store.
Result<UndoReport> undo_trip(Store& store, UndoScope scope, int64_t trip_id, bool dry_run,
                             const std::optional<Owner>& owner);

// How an undo short of room tries again.
struct RoomRetry {
  std::chrono::milliseconds every{5000};
  unsigned attempts = 120;                                   // ten minutes at the default pace
  std::function<void(std::chrono::milliseconds)> wait = {};  // sleeps without one
};

// Runs `attempt` again while files wait for room and attempts are left,
// `every` apart; each later report adds what it put back to the earlier
// ones. `progress` hears the report so far after each attempt but the last.
// An error of an attempt ends the tries with it.
Result<UndoReport> undo_until_room(const std::function<Result<UndoReport>()>& attempt, const RoomRetry& retry,
                                   const std::function<void(const UndoReport&)>& progress = {});

}  // namespace quellmark
