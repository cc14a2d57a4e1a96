// The thread "store-writer": the one place where a session's timeline rows
// reach SQLite, so that the runtime loop judges and pauses whatever the
// database does. The database is the user's file, in a folder the watched
// agent can write: it may be locked, overwritten, malformed or on a full
// disk at any moment, and none of that may stop the protection.
//
// Rows wait in memory while the database cannot take them; the queue is
// bounded, and when it is full the oldest events go first. Trips and their
// status changes are never dropped. A lock is waited out (a short busy
// time-out, then retries for as long as it lasts); a file that is not a
// database, or a malformed one, is moved aside (kept) and a new one started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "engine/store/store.h"
#include "engine/users/users.h"

namespace quellmark {

// How the timeline fares, for the session's closing lines and the
// service's status. Written by the writer thread only.
struct TimelineHealth {
  // The last write failed; rows wait in memory until one succeeds.
  std::atomic<bool> degraded{false};
  // Events dropped (oldest first) to keep the waiting rows bounded, or left
  // unwritten when the session ended while the database still failed.
  std::atomic<uint64_t> events_dropped{0};
  // Rows received and not yet written.
  std::atomic<uint64_t> rows_waiting{0};
  // Why the timeline is degraded (SQLite's words); empty once writes succeed again.
  Guarded<std::string> problem;
  // Where the last damaged database was set aside this session, if one was.
  Guarded<std::optional<std::string>> moved_aside;
};

// The timeline's trouble in one sentence for the app (English, as every
// reply of the service); none while the timeline is whole and written.
std::optional<std::string> timeline_note(const TimelineHealth& health);

class TimelineWriter {
 public:
  struct Options {
    std::string db_path = {};
    LinkPolicy links = LinkPolicy::Follow;
    std::optional<Owner> owner = std::nullopt;  // gets a database the writer had to start afresh
    // A lock is waited for this long per attempt; the writer then goes back
    // to taking rows in and tries again, so a held lock never lets the
    // rows in the channel pile up beyond the bound.
    std::chrono::milliseconds busy_timeout{250};
    std::chrono::milliseconds retry_every{500};
    size_t max_waiting_events = 50'000;
  };

  // Called on the writer thread once every row sent before it is in the
  // database, with the id under which the trip of its tag was stored (the
  // tag itself but after a clash of ids, see add_trip).
  using AfterWritten = std::function<void(int64_t stored_id)>;

  // Opens the database on the calling thread (setting a damaged one aside),
  // learns where trip ids go on, and starts the thread. A database that
  // cannot be opened now is retried by the thread; only a thread that cannot
  // start is an error.
  static Result<std::unique_ptr<TimelineWriter>> start(Options options, std::shared_ptr<TimelineHealth> health);

  // Ends the thread, see finish().
  ~TimelineWriter();
  TimelineWriter(const TimelineWriter&) = delete;
  TimelineWriter& operator=(const TimelineWriter&) = delete;

  // The calls below belong to the one thread that owns the writer (the
  // runtime loop's). Rows go over in order; events are gathered and handed
  // over by the batch.
  void add_event(EventRow row);
  // Names the trip (the next free id) and queues its row; returns the id.
  // Should another session have stored a trip under that id meanwhile, the
  // row goes under a free one and later changes follow it there.
  int64_t add_trip(TripRow row);
  void set_status(int64_t id, TripStatus status);
  // Runs `then` on the writer thread once everything sent before it is in
  // the database (an undo needs the trip's events there).
  void after_written(int64_t tag, AfterWritten then);
  // Hands the gathered events over now, not at the next batch.
  void send_pending();
  // Trip ids from now on are above `id` (a trip adopted from an earlier session).
  void keep_ids_above(int64_t id);

  struct Finished {
    std::vector<int64_t> not_run;  // tags whose after_written never ran
  };
  // Writes what waits, trying for at most `grace` while the database
  // fails, then ends the thread. What is still unwritten is counted as dropped.
  Finished finish(std::chrono::milliseconds grace);

 private:
  struct Close {
    std::chrono::steady_clock::time_point deadline;
  };
  struct StatusChange {
    int64_t id;
    TripStatus status;
  };
  struct Barrier {
    int64_t tag;
    AfterWritten then;
  };
  using Message = std::variant<std::vector<EventRow>, TripRow, StatusChange, Barrier, Close>;

  TimelineWriter(Sender<Message> tx, int64_t next_trip_id) : tx_(std::move(tx)), next_trip_id_(next_trip_id) {}

  class Thread;

  Sender<Message> tx_;
  std::vector<EventRow> gathered_;
  int64_t next_trip_id_;
  std::thread thread_;
  std::shared_ptr<Guarded<Finished>> finished_ = std::make_shared<Guarded<Finished>>();
  bool closed_ = false;
};

}  // namespace quellmark
