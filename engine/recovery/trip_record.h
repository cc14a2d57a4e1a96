// Root's own record of what undo must reverse. The timeline in the user's
// database is the user's to rewrite (and so the agent's): rows deleted,
// changed or the whole file replaced would leave undo with nothing to put
// back. So the runtime loop keeps, per actor, the events of its current
// window in memory, freezes them at a trip and adds those that follow until
// the undo runs; and it writes them to a journal in root's own folder beside
// the copies, for a trip carried to a later session or service and for the
// `undo` command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/recovery/kept_events.h"
#include "engine/store/store.h"

namespace quellmark {

// What root holds of one trip.
struct TripRecord {
  int64_t id = 0;  // as the runtime loop numbered it
  uint32_t actor_pid = 0;
  int64_t ts_ms = 0;
  int64_t first_event_ms = 0;
  std::vector<std::string> roots;  // the protected folders when it tripped
  KeptEvents events;               // oldest first
  uint64_t left_out = 0;           // its processes' events recorded under other actors
  // Events of the actor up to this time may be missing (the record holds
  // only so many); none when every one since the window began is here.
  std::optional<int64_t> missing_until_ms;
  // Events from this time on may be missing; none while every one was kept.
  std::optional<int64_t> missing_from_ms;

  bool operator==(const TripRecord&) const = default;

  // The events as undo reads rows, for `actor_pid`.
  std::vector<EventRow> rows() const;
};

namespace journal {
class Writer;
}  // namespace journal

// The runtime loop's keeper of trip records: every recorded event goes in,
// an enforced trip freezes its actor's events, and a decision either hands
// the record to the undo or forgets it. Memory is bounded: a storm of a
// hundred thousand events is kept whole; beyond `max_events` the oldest
// events of the windows go first, then later events of trips are no longer
// kept, and the records say where they are short so that undo can ask the
// database for the rest. Belongs to the loop's thread.
class TripRecords {
 public:
  struct Limits {
    size_t max_events = 400'000;
  };

  // Where a warning goes: one message line, without its line feed.
  using Say = std::function<void(std::string_view)>;
  // The terminal's, one write per line, escaped.
  static Say default_say();

  // Journals go to `copy_home`; none when it is empty, or no folder of root's.
  // A journal that cannot be kept is told through `say`.
  TripRecords(std::string copy_home, std::vector<std::string> roots, Limits limits, Say say = default_say());
  TripRecords(std::string copy_home, std::vector<std::string> roots)
      : TripRecords(std::move(copy_home), std::move(roots), Limits{}) {}
  ~TripRecords();
  TripRecords(const TripRecords&) = delete;
  TripRecords& operator=(const TripRecords&) = delete;

  // A recorded event of the actor `row.actor_pid`, before the row's text is
  // made (its paths are still the file system's bytes).
  void note(const EventRow& row);

  // An enforced trip: the actor's events since `first_event_ms` become its
  // record, and its journal is written.
  void on_trip(int64_t id, uint32_t actor_pid, int64_t ts_ms, int64_t first_event_ms);

  // The trip was decided without an undo: its record ends, and its journal.
  // A resumed actor goes on in the same window, so its events go back to it.
  void forget(int64_t id, bool actor_goes_on);

  // The record for the trip's undo, taken out; the journal stays until the
  // undo has done its work. Null for a trip with no record.
  std::shared_ptr<const TripRecord> take(int64_t id);

  // The record of a trip still undecided, carried to a later loop (journal kept).
  std::shared_ptr<const TripRecord> carry(int64_t id) const;
  // A carried trip: its record as given, or else as its journal holds it.
  void adopt(int64_t id, std::shared_ptr<const TripRecord> record);

  // Appends what the open trips gained since to their journals; between
  // bursts of events, so that a storm costs a write per burst.
  void write_journals();

  // Drops the windows of actors quiet for ten minutes, as the trip engine does.
  void gc(int64_t now_ms);

  size_t events_held() const { return held_; }

 private:
  friend class TripRecordsTestPeer;

  struct Window {
    KeptEvents events;  // oldest first
    std::optional<int64_t> missing_until_ms;
    int64_t last_ms = 0;
  };
  struct Open {
    std::shared_ptr<TripRecord> record;
    std::set<uint32_t> pids;  // of its actor's events: theirs under other actors are left out
    std::unique_ptr<journal::Writer> journal;
    // What the journal holds already.
    size_t journaled = 0;
    uint64_t journaled_left_out = 0;
    std::optional<int64_t> journaled_missing_from;
  };

  void keep_bound();
  void start_journal(Open& open);
  void stop_journal(Open& open, const Error& why);

  std::string copy_home_;
  std::vector<std::string> roots_;
  Limits limits_;
  Say say_;
  std::unordered_map<uint32_t, Window> windows_;
  std::map<int64_t, Open> open_;  // by trip id
  size_t held_ = 0;
};

}  // namespace quellmark
