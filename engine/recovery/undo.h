// Undo of a trip: renamed files are moved back and deleted files copied back
// from the newest snapshot that holds them (a folder copy, or an APFS local
// snapshot mounted read-only for the purpose); files the actor created stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/store.h"
#include "engine/users/users.h"
#include "base/error.h"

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

  // Nothing failed, no deleted path lacked a backup, nothing was left out.
  bool fully_undone() const { return errors.empty() && no_snapshot == 0 && left_out == 0; }

  bool operator==(const UndoReport&) const = default;
};

// "undone" when the undo was whole, "partly_undone" otherwise: an undo that
// could not bring everything back must never read as a plain success.
TripStatus undone_status(const UndoReport& report);

// One line per counter ("  " and the label with its ":" padded to 25
// characters, then the value), then, when there are errors, their count and
// the first five of them.
std::string to_text(const UndoReport& report);

// Reverses what the trip's actor did since its window began and marks the trip
// "undone" or "partly_undone" (not in a dry run, which only counts and changes
// no file). A path moved away and gone since comes back from a backup like a
// deleted one; so does a file that a reversed rename had replaced. Copies are
// read only from "snapshots-cp" of `copy_home`. With an owner, every file is
// written with the owner's rights, so a row that points where the owner may
// not write restores nothing there.
Result<UndoReport> undo_trip(Store& store, const std::string& copy_home, int64_t trip_id, bool dry_run,
                             const std::optional<Owner>& owner);

}  // namespace quellmark
