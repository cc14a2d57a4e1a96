// `trips` and `timeline`: read-only views of the timeline in quellmark.db,
// printed on standard output in the current message language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lang.h"
#include "engine/store/store.h"

namespace quellmark {

// "HH:MM:SS UTC (5m ago)": the clock time of `ts_ms` in UTC and its age
// against the wall clock.
std::string format_when(int64_t ts_ms);
// The same against `now_ms`; a `now_ms` of 0 stands for an unreadable clock
// and gives the age "0s".
std::string format_when(int64_t ts_ms, Lang lang, uint64_t now_ms);

// Prints the newest `limit` trips, newest first, or "No trips so far.".
// `links` is passed to the store: RefuseFinalLink when the engine works for an
// owner.
Result<void> run_trips(const std::string& data_dir, uint64_t limit, LinkPolicy links = LinkPolicy::Follow);

// Prints file events oldest first: the latest `limit` of all actors, or, with
// `trip`, the last `limit` events of that trip's actor from the start of its
// window on.
Result<void> run_timeline(const std::string& data_dir, uint64_t limit, std::optional<int64_t> trip,
                          LinkPolicy links = LinkPolicy::Follow);

// The pieces the two commands are made of, for tests that fix the language
// and the clock.
namespace listing {

std::string trips_report(const std::vector<TripRow>& newest_first, Lang lang, uint64_t now_ms);

// The events `timeline` shows, oldest first; "trip not found" for an unknown
// trip id.
Result<std::vector<EventRow>> timeline_events(Store& store, uint64_t limit, std::optional<int64_t> trip);

std::string timeline_report(const std::vector<EventRow>& oldest_first, Lang lang, uint64_t now_ms);

}  // namespace listing

}  // namespace quellmark
