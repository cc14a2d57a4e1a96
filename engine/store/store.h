// The engine's timeline in SQLite: file events, trips and snapshots. Every
// thread and every command opens its own Store and never shares it; the
// connection runs without SQLite's internal mutex, so it belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/event.h"
#include "engine/users/users.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quellmark {

struct Actor;

// One row of `events`, without its id.
struct EventRow {
  int64_t ts_ms = 0;
  uint32_t pid = 0;
  std::string exe;
  uint32_t actor_pid = 0;
  std::string actor_label;
  std::string op;  // "create", "delete", "rename" or "modify"
  std::string path;
  std::optional<std::string> path_to;  // the target of a rename only
  // The exact bytes of a path that is not UTF-8, whose text above has
  // replacement characters; none when the text is the path.
  std::optional<std::string> path_bytes = std::nullopt;
  std::optional<std::string> path_to_bytes = std::nullopt;

  // The paths as the file system names them.
  const std::string& file_path() const { return path_bytes ? *path_bytes : path; }
  std::optional<std::string> file_path_to() const { return path_to_bytes ? path_to_bytes : path_to; }

  bool operator==(const EventRow&) const = default;
};

// Where a trip stands. Stored in `trips.status` as "observed", "paused",
// "resumed", "stopped", "undone" or "partly_undone" (undone, but some files
// could not be brought back); a row holding any other word (a damaged or
// foreign database) reads as Unknown, which the engine never writes.
enum class TripStatus : uint8_t { Observed, Paused, Resumed, Stopped, Undone, PartlyUndone, Unknown };

// "unknown" for Unknown.
std::string_view trip_status_word(TripStatus status);
// Unknown for a word this engine never writes.
TripStatus trip_status_from_word(std::string_view word);

// The row of a file event and its actor, taking the event's strings over.
// The texts are still the event's bytes: make_row_text turns them into the
// UTF-8 the database holds (the runtime loop leaves that to the writer).
EventRow event_row(FileEvent event, const Actor& actor);
void make_row_text(EventRow& row);

// One row of `trips`. `insert_trip` ignores `id`: the database assigns it;
// `insert_trip_with_id` stores it under `id`.
struct TripRow {
  int64_t id = 0;
  int64_t ts_ms = 0;
  uint32_t actor_pid = 0;
  std::string actor_label;
  std::string actor_exe;
  uint32_t offender_pid = 0;
  std::string offender_exe;
  std::string reason;  // "mass_delete" or "mass_rename"
  uint32_t count = 0;
  int64_t window_secs = 0;
  int64_t first_event_ms = 0;
  bool enforced = false;
  TripStatus status = TripStatus::Paused;

  bool operator==(const TripRow&) const = default;
};

struct SnapshotRow {
  int64_t id = 0;
  int64_t ts_ms = 0;
  std::string root;
  std::string location;  // a folder copy's path, or "apfs:" and a snapshot name
  std::string reason;
  bool complete = false;

  bool operator==(const SnapshotRow&) const = default;
};

// Whether Store::open may follow a symbolic link at the database path. The
// engine runs as root on a data folder that the user, and so the watched agent,
// can write: when it works for an owner, a link planted at "quellmark.db" (or
// at its "-wal"/"-shm" companions) must not send root's writes elsewhere.
enum class LinkPolicy { Follow, RefuseFinalLink };

// The policy for a database kept for `owner` (none: the engine's own user).
inline LinkPolicy links_for(const std::optional<Owner>& owner) {
  return owner ? LinkPolicy::RefuseFinalLink : LinkPolicy::Follow;
}

// Moves a damaged database out of the way, its "-wal" and "-shm" companions
// with it (a stale journal beside a new database would be replayed into it),
// renamed "<name>.damaged-<UTC date and time>" and kept, never deleted: the
// user may want the rows back. The renames are made within the folder's
// descriptor, so a link planted at any of the names is moved, not followed.
// Returns the new path of the database file.
Result<std::string> move_aside_damaged(const std::string& db_path);

namespace store_detail {

struct ConnectionDeleter {
  void operator()(sqlite3* db) const;
};
struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Prepared statements kept per connection by their SQL text, least recently
// used dropped first once more than `capacity` are held.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}

  // Takes the statement out of the cache, or prepares it on `db`.
  Result<Statement> take(sqlite3* db, std::string_view sql);
  // Gives a statement back, reset and with its bindings cleared.
  void give_back(std::string sql, Statement stmt);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, Statement>> entries_;  // most recent first
};

}  // namespace store_detail

class Store {
 public:
  static constexpr size_t kStatementCacheCapacity = 16;

  // Creates the parent folder with its missing ancestors, opens (or creates)
  // the database and applies the schema. With LinkPolicy::RefuseFinalLink a
  // symbolic link at the database path or at an existing "-wal"/"-shm"
  // companion is refused with an error.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  // A lock held by another connection is waited for up to `busy_timeout`;
  // past it the statement fails with ErrorKind::DatabaseBusy. A file that is
  // not a database, or a malformed one, fails with ErrorKind::DatabaseDamaged.
  static Result<Store> open(const std::string& path, LinkPolicy links = LinkPolicy::Follow,
                            std::chrono::milliseconds busy_timeout = kBusyTimeout);

  // "quellmark.db" in `data_dir`; fails with "no data yet" (in the current
  // language), creating nothing, when that file does not exist.
  static Result<Store> open_existing(const std::string& data_dir, LinkPolicy links = LinkPolicy::Follow);

  void set_busy_timeout(std::chrono::milliseconds busy_timeout);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Appends the event to the batch; nothing touches the database until flush.
  // The event is taken by value so that the runtime loop, which is done with
  // it, can hand its strings over instead of copying them.
  void push_event(FileEvent event, const Actor& actor);
  // Writes the batch in one transaction. On failure the batch stays whole, so
  // the next successful flush writes the same rows exactly once.
  Result<void> flush();

  // A transaction of the caller's own statements: begin, then insert_events,
  // insert_trip_with_id, set_trip_status, then commit; on any failure
  // rollback, which sends ROLLBACK only while a transaction is open.
  Result<void> begin();
  Result<void> commit();
  void rollback();
  // Rows through the cached event insert, in order; their texts must be UTF-8.
  Result<void> insert_events(std::span<const EventRow> rows);
  size_t pending_events() const { return batch_.size(); }

  // Every event of `actor_pid` at or after `since_ms`, oldest first, ties by id.
  Result<std::vector<EventRow>> events_for_actor_since(uint32_t actor_pid, int64_t since_ms);
  // The newest `limit` events of all actors, highest id first.
  Result<std::vector<EventRow>> latest_events(uint64_t limit);
  // How many events at or after `since_ms` were made by a process that also
  // made an event of `actor_pid` in that time, yet were recorded under another
  // actor: what an undo by actor leaves out.
  Result<uint64_t> events_of_its_processes_elsewhere(uint32_t actor_pid, int64_t since_ms);

  // None when no trip has that id; an error only when the query fails.
  Result<std::optional<TripRow>> trip_by_id(int64_t id);
  // The newest `limit` trips, highest id first.
  Result<std::vector<TripRow>> recent_trips(uint64_t limit);
  // Inserts the trip (its `id` is ignored) and returns the new id.
  Result<int64_t> insert_trip(const TripRow& trip);
  // Inserts the trip under its own `id`: the runtime loop names its trips
  // before the database has seen them. An id already taken fails.
  Result<void> insert_trip_with_id(const TripRow& trip);
  // The highest trip id stored, 0 when there is none.
  Result<int64_t> max_trip_id();
  // Updating a trip that does not exist is no error.
  Result<void> set_trip_status(int64_t id, TripStatus status);

  // All snapshot rows, newest first, ties by higher id first.
  Result<std::vector<SnapshotRow>> list_snapshots();
  Result<int64_t> insert_snapshot(int64_t ts_ms, std::string_view root, std::string_view location,
                                  std::string_view reason, bool complete);
  // Deleting a row that does not exist is no error.
  Result<void> delete_snapshot(int64_t id);

 private:
  friend class StoreTestPeer;

  explicit Store(store_detail::Connection conn);

  // Declared after the connection so that its statements are finalized first.
  store_detail::Connection conn_;
  store_detail::StatementCache cache_{kStatementCacheCapacity};
  std::vector<EventRow> batch_;
};

}  // namespace quellmark
