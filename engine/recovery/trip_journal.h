// The journal of trip records in root's copy home: one file per trip,
// "undo-journal/<id>.trip", for a trip carried to a later session or service
// and for the `undo` command. Its bytes are journal_codec.h's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/recovery/trip_record.h"

namespace quellmark::journal {

inline constexpr std::string_view kFolder = "undo-journal";

// The record of trip `id`, none when there is no journal for it or it is not
// one this engine wrote (not a file of root's with one name, no header).
std::optional<TripRecord> read(const std::string& copy_home, int64_t id);

// The trips that have a journal, with the time their window began, read
// from their headers only.
std::map<int64_t, int64_t> window_starts(const std::string& copy_home);

// Removes the journal of trip `id`; a missing one is no error.
void remove(const std::string& copy_home, int64_t id);

// One trip's journal, open for appending.
class Writer {
 public:
  // Writes the whole record anew (replacing the journal of an earlier trip
  // of the same number) and keeps the file open. An error when root's
  // folder cannot be made or used, or the disk has no room outside root's
  // reserve.
  static Result<std::unique_ptr<Writer>> create(const std::string& copy_home, const TripRecord& record);

  // Adds events, and the record's counters as they stand now. An error
  // leaves the journal as it was before the call, as far as a reader goes.
  Result<void> append(const TripRecord& record, size_t from_event);

 private:
  Writer(UniqueFd dir, UniqueFd file) : dir_(std::move(dir)), file_(std::move(file)) {}
  UniqueFd dir_;
  UniqueFd file_;
};

}  // namespace quellmark::journal
