/*
 * Keeps a session's record in a SQLite database: file events, trips and snapshots. Store::open
 * prepares the file and applies the schema, adding the byte columns where they are missing.
 * push_event turns each event into a text row in an in-memory batch, and flush writes the whole
 * batch in one transaction through a cached insert statement. Queries run through prepare,
 * bind_all and collect, where a ColumnReader reads each row's columns in the order the SELECT
 * names them. move_aside_damaged renames a broken database and its -wal and -shm companions to a
 * free timestamped name.
 */
#include "engine/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>

#include <sqlite3.h>

#include "base/lang.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/tree.h"

namespace quellmark {

// These words are what the status column stores; Unknown, and any value outside the enum, falls
// out of the switch to "unknown".
std::string_view trip_status_word(TripStatus status) {
  switch (status) {
    case TripStatus::Observed: return "observed";
    case TripStatus::Paused: return "paused";
    case TripStatus::Resumed: return "resumed";
    case TripStatus::Stopped: return "stopped";
    case TripStatus::Undone: return "undone";
    case TripStatus::PartlyUndone: return "partly_undone";
    case TripStatus::Unknown: break;
  }
  return "unknown";
}

// Tries each known status in turn. Unknown is not in the list, so "unknown" and any unrecognised
// word both come back as Unknown.
TripStatus trip_status_from_word(std::string_view word) {
  for (TripStatus s : {TripStatus::Observed, TripStatus::Paused, TripStatus::Resumed, TripStatus::Stopped,
                       TripStatus::Undone, TripStatus::PartlyUndone}) {
    if (trip_status_word(s) == word) return s;
  }
  return TripStatus::Unknown;
}

namespace store_detail {

// Release functions for the Connection and Statement handle types, so every open handle is closed
// or finalized when its owner goes away.
void ConnectionDeleter::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StatementDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

}  // namespace store_detail

namespace {

using store_detail::Connection;
using store_detail::Statement;

// Every statement is idempotent: the batch runs on each open, and a database
// written by an older session keeps its rows.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS events (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts_ms INTEGER NOT NULL,\n"
    "  pid INTEGER NOT NULL,\n"
    "  exe TEXT NOT NULL,\n"
    "  actor_pid INTEGER NOT NULL,\n"
    "  actor_label TEXT NOT NULL,\n"
    "  op TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  path_to TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS events_actor ON events(actor_pid, ts_ms);\n"
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts_ms);\n"
    "CREATE TABLE IF NOT EXISTS trips (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts_ms INTEGER NOT NULL,\n"
    "  actor_pid INTEGER NOT NULL,\n"
    "  actor_label TEXT NOT NULL,\n"
    "  actor_exe TEXT NOT NULL,\n"
    "  offender_pid INTEGER NOT NULL,\n"
    "  offender_exe TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  count INTEGER NOT NULL,\n"
    "  window_secs INTEGER NOT NULL,\n"
    "  first_event_ms INTEGER NOT NULL,\n"
    "  enforced INTEGER NOT NULL,\n"
    "  status TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS snapshots (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  ts_ms INTEGER NOT NULL,\n"
    "  root TEXT NOT NULL,\n"
    "  location TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  complete INTEGER NOT NULL\n"
    ");\n";

// The exact bytes of paths that are not UTF-8 came after the first schema:
// added to a database that lacks them, NULL in every older row, and left
// alone by an older engine, whose statements name only the first columns.
constexpr const char* kPathBytesColumns[] = {"path_bytes", "path_to_bytes"};

// Ends in a newline so that a WHERE or ORDER BY clause can be appended directly; the column order
// must match what read_event reads.
constexpr const char* kEventColumns =
    "SELECT ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to, path_bytes, path_to_bytes FROM events\n";

// Shared by the trip SELECTs; its order must match read_trip.
constexpr const char* kTripColumns =
    "id, ts_ms, actor_pid, actor_label, actor_exe, offender_pid, offender_exe,\n"
    "reason, count, window_secs, first_event_ms, enforced, status";

// The parameter numbers follow the value order of bind_all in insert_events, and this text is also
// the statement cache's key.
constexpr const char* kInsertEvent =
    "INSERT INTO events (ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to, path_bytes, path_to_bytes)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The kind of a failure by SQLite's primary result code, so that the writer
// can wait out a lock and set a damaged file aside without reading messages.
ErrorKind kind_of(int code) {
  // Masks an extended code down to its primary one: SQLITE_BUSY | (2 << 8), which is 517, gives
  // 517 & 0xff = 5, SQLITE_BUSY, so it becomes DatabaseBusy.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::DatabaseBusy;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return ErrorKind::DatabaseDamaged;
    default: return ErrorKind::Other;
  }
}

// Uses the extended code, which kind_of reduces to its primary part.
Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db)).kind(kind_of(sqlite3_extended_errcode(db))); }

// Runs one or more statements in a single call; the message SQLite allocates is put into the Error
// before sqlite3_free releases it.
Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = Error(message != nullptr ? message : sqlite3_errmsg(db)).kind(kind_of(rc));
  sqlite3_free(message);
  return fail(std::move(error));
}

// Wrapping the handle before checking rc means that whatever SQLite handed back is finalized on
// every path.
Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(db));
  return stmt;
}

// Binding helpers: each returns false when SQLite refuses the value.
bool bind(sqlite3_stmt* s, int index, int64_t value) { return sqlite3_bind_int64(s, index, value) == SQLITE_OK; }
// The strings outlive the step they are bound for, so SQLite need not copy them.
bool bind(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}
bool bind(sqlite3_stmt* s, int index, const std::string& text) { return bind(s, index, std::string_view(text)); }
// An absent string binds SQL NULL.
bool bind(sqlite3_stmt* s, int index, const std::optional<std::string>& text) {
  return text ? bind(s, index, std::string_view(*text)) : sqlite3_bind_null(s, index) == SQLITE_OK;
}
bool bind(sqlite3_stmt* s, int index, const std::optional<int64_t>& value) {
  return value ? bind(s, index, *value) : sqlite3_bind_null(s, index) == SQLITE_OK;
}
// Bytes that are not text: stored as a blob, so no encoding touches them.
struct Bytes {
  // Holds a reference, so a Bytes must not outlive the optional it wraps; insert_events builds it
  // only inside the bind_all call.
  const std::optional<std::string>& value;
};
// NULL when absent; otherwise the raw bytes as a blob.
bool bind(sqlite3_stmt* s, int index, const Bytes& bytes) {
  if (!bytes.value) return sqlite3_bind_null(s, index) == SQLITE_OK;
  return sqlite3_bind_blob64(s, index, bytes.value->data(), bytes.value->size(), SQLITE_STATIC) == SQLITE_OK;
}

// Values above INT64_MAX become INT64_MAX: a limit of 2^64-1 binds as 9223372036854775807, so a
// huge LIMIT still means every row.
int64_t clamp_to_i64(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

// The fold binds the values to parameters 1, 2, 3… in order and stops at the first refusal. With
// no values it yields true and never touches `s`, hence [[maybe_unused]].
template <typename... Values>
Result<void> bind_all(sqlite3* db, [[maybe_unused]] sqlite3_stmt* s, const Values&... values) {
  int index = 0;
  bool ok = (bind(s, ++index, values) && ...);
  if (!ok) return fail(sqlite_error(db));
  return {};
}

// Runs a statement that yields no rows.
Result<void> step_done(sqlite3* db, sqlite3_stmt* s) {
  // Takes a single step; SQLITE_ROW also counts as success.
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqlite_error(db));
  return {};
}

// Reads the columns of one result row in order. A value that does not fit its
// field fails the whole query: the first such fault is kept, later reads give
// placeholders that are thrown away.
class ColumnReader {
 public:
  // One reader serves one row; each read method advances next_ by exactly one column.
  explicit ColumnReader(sqlite3_stmt* s) : stmt_(s) {}

  // next_ advances even when the type is wrong, so the later columns stay aligned.
  int64_t i64() {
    int col = next_++;
    if (!expect(col, SQLITE_INTEGER, "an integer")) return 0;
    return sqlite3_column_int64(stmt_, col);
  }
  // The column index is taken before i64 advances, so a range error names the right column. -1 and
  // 4294967296 both fail.
  uint32_t u32() {
    int col = next_;
    int64_t v = i64();
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) {
      set_error(col, fmt::format("integer {} out of range", v));
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  // Any nonzero integer is true.
  bool boolean() { return i64() != 0; }
  // The length comes from sqlite3_column_bytes, so bytes after an embedded zero are kept.
  std::string text() {
    int col = next_++;
    if (!expect(col, SQLITE_TEXT, "text")) return {};
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(data != nullptr ? data : "", sqlite3_column_bytes(stmt_, col));
  }
  // An unrecognised word becomes TripStatus::Unknown rather than an error.
  TripStatus trip_status() { return trip_status_from_word(text()); }
  // A blob (or text) as bytes; NULL as none.
  std::optional<std::string> optional_bytes() {
    // Text is accepted as well as blobs; integers and reals are errors.
    const int col = next_++;
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
      set_error(col, fmt::format("expected bytes, found {}", type_name(type)));
      return std::nullopt;
    }
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return std::string(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  // Peeks at the type without advancing; NULL consumes the column here, anything else is left to
  // text(), which advances.
  std::optional<std::string> optional_text() {
    if (sqlite3_column_type(stmt_, next_) == SQLITE_NULL) {
      ++next_;
      return std::nullopt;
    }
    return text();
  }

  // Returned by reference so that collect can move the error out.
  std::optional<Error>& error() { return error_; }

 private:
  static const char* type_name(int type) {
    switch (type) {
      case SQLITE_INTEGER: return "an integer";
      case SQLITE_FLOAT: return "a real number";
      case SQLITE_TEXT: return "text";
      case SQLITE_BLOB: return "a blob";
      default: return "NULL";
    }
  }
  bool expect(int col, int type, const char* wanted) {
    int actual = sqlite3_column_type(stmt_, col);
    if (actual == type) return true;
    set_error(col, fmt::format("expected {}, found {}", wanted, type_name(actual)));
    return false;
  }
  // Only the first fault is kept; the index it reports counts from 0.
  void set_error(int col, std::string what) {
    if (error_) return;
    const char* name = sqlite3_column_name(stmt_, col);
    error_ = Error::format("invalid value in column {} ({}): {}", col, name != nullptr ? name : "?", what);
  }

  sqlite3_stmt* stmt_;
  int next_ = 0;
  std::optional<Error> error_;
};

// Reads in the order of kEventColumns. The byte columns are NULL in rows written before they
// existed, and those rows read as none.
EventRow read_event(ColumnReader& r) {
  EventRow row;
  row.ts_ms = r.i64();
  row.pid = r.u32();
  row.exe = r.text();
  row.actor_pid = r.u32();
  row.actor_label = r.text();
  row.op = r.text();
  row.path = r.text();
  row.path_to = r.optional_text();
  row.path_bytes = r.optional_bytes();
  row.path_to_bytes = r.optional_bytes();
  return row;
}

// Reads in the order of kTripColumns.
TripRow read_trip(ColumnReader& r) {
  TripRow row;
  row.id = r.i64();
  row.ts_ms = r.i64();
  row.actor_pid = r.u32();
  row.actor_label = r.text();
  row.actor_exe = r.text();
  row.offender_pid = r.u32();
  row.offender_exe = r.text();
  row.reason = r.text();
  row.count = r.u32();
  row.window_secs = r.i64();
  row.first_event_ms = r.i64();
  row.enforced = r.boolean();
  row.status = r.trip_status();
  return row;
}

// Reads in the column order of the SELECT in list_snapshots.
SnapshotRow read_snapshot(ColumnReader& r) {
  SnapshotRow row;
  row.id = r.i64();
  row.ts_ms = r.i64();
  row.root = r.text();
  row.location = r.text();
  row.reason = r.text();
  row.complete = r.boolean();
  return row;
}

// Steps `stmt` to the end and reads every row with `read`.
template <typename Row>
Result<std::vector<Row>> collect(sqlite3* db, sqlite3_stmt* stmt, Row (*read)(ColumnReader&)) {
  // A fresh reader for each row restarts at column 0. The first bad row fails the whole query, and
  // the rows read before it are dropped.
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return fail(sqlite_error(db));
    ColumnReader reader(stmt);
    Row row = read(reader);
    if (reader.error()) return fail(std::move(*reader.error()));
    rows.push_back(std::move(row));
  }
}

// The statement is prepared per call and finalized on return; only the event insert goes through
// the cache.
template <typename Row, typename... Values>
Result<std::vector<Row>> query(sqlite3* db, std::string_view sql, Row (*read)(ColumnReader&), const Values&... values) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = bind_all(db, stmt->get(), values...); !bound) return fail(std::move(bound.error()));
  return collect(db, stmt->get(), read);
}

template <typename... Values>
Result<void> execute(sqlite3* db, std::string_view sql, const Values&... values) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = bind_all(db, stmt->get(), values...); !bound) return fail(std::move(bound.error()));
  return step_done(db, stmt->get());
}

// Out-of-range kinds fall back to "modify".
const char* op_word(FileOp::Kind kind) {
  switch (kind) {
    case FileOp::Kind::Create: return "create";
    case FileOp::Kind::Delete: return "delete";
    case FileOp::Kind::Rename: return "rename";
    case FileOp::Kind::Modify: return "modify";
  }
  return "modify";
}

// lstat examines the link itself; a missing file gives false.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Error link_refused(const std::string& path) {
  return Error(
      tr_format("{} is a symbolic link: refusing to open it", "{} è un collegamento simbolico: non lo apro", path));
}

// The database path to open when a final link must be refused. SQLite's own
// no-follow flag refuses a link anywhere in the path, which would also refuse a
// data folder reached through a linked parent (a home on another volume, /var
// on macOS); the parent is therefore resolved first, so that only the file
// itself and its companions are held to the rule.
Result<std::string> no_follow_path(const std::filesystem::path& path) {
  // A bare file name gets "." as its parent. Example: data/quellmark.db with data linked to
  // /Volumes/x/data resolves to /Volumes/x/data/quellmark.db, and a link at that name plus "-wal"
  // fails with the error naming data/quellmark.db-wal. canonical needs the parent to exist, which
  // open ensures first.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  auto real_parent = std::filesystem::canonical(parent, ec);
  if (ec) return fail(Error::os(ec.value()));
  std::string resolved = (real_parent / path.filename()).string();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string candidate = resolved + suffix;
    if (is_symlink(candidate)) return fail(link_refused(path.string() + suffix));
  }
  return resolved;
}

// The table name is formatted into the SQL text; a failed query reads as the column being absent.
bool has_column(sqlite3* db, const char* table, const char* column) {
  auto names = query(
      db, fmt::format("SELECT name FROM pragma_table_info('{}')", table), +[](ColumnReader& r) { return r.text(); });
  return names && std::find(names->begin(), names->end(), column) != names->end();
}

// Adds each missing byte column as a BLOB, leaving existing rows NULL.
Result<void> add_path_bytes_columns(sqlite3* db) {
  for (const char* column : kPathBytesColumns) {
    if (has_column(db, "events", column)) continue;
    auto added = exec(db, fmt::format("ALTER TABLE events ADD COLUMN {} BLOB", column).c_str());
    // Another connection may have added it meanwhile.
    if (!added && !has_column(db, "events", column)) return added;
  }
  return {};
}

}  // namespace

namespace store_detail {

// A linear search by SQL text. A hit is removed from the cache while in use, so two callers never
// share one statement; a miss prepares a new one.
Result<Statement> StatementCache::take(sqlite3* db, std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == sql) {
      Statement stmt = std::move(it->second);
      entries_.erase(it);
      return stmt;
    }
  }
  return prepare(db, sql);
}

// Reset and cleared bindings give the next take a clean statement. The newest entry goes in front,
// and entries past capacity_ are dropped from the back.
void StatementCache::give_back(std::string sql, Statement stmt) {
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  entries_.emplace_front(std::move(sql), std::move(stmt));
  while (entries_.size() > capacity_) entries_.pop_back();
}

}  // namespace store_detail

// Renames through one directory descriptor, so all three files move within the same folder. A
// companion that does not exist (ENOENT) is skipped, so a database without a -wal still moves.
Result<std::string> move_aside_damaged(const std::string& db_path) {
  const std::filesystem::path path(db_path);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const std::string name = path.filename().string();
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::last_os().context("opening {}", folder));

  // The stamp is in UTC, as year-month-day then hour-minute-second.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // A candidate counts as taken if the base name or either companion exists under it, so a rename
  // never lands on an existing file.
  const auto taken = [&](const std::string& candidate) {
    struct stat st {};
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (::fstatat(dir.get(), (candidate + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    }
    return false;
  };
  std::string aside = fmt::format("{}.damaged-{}", name, stamp);
  // Suffixes start at 2: name.damaged-STAMP, then name.damaged-STAMP-2, and so on.
  for (int n = 2; taken(aside); ++n) aside = fmt::format("{}.damaged-{}-{}", name, stamp, n);

  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = name + suffix;
    if (::renameat(dir.get(), from.c_str(), dir.get(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      return fail(Error::last_os().context("moving {} aside", (path.parent_path() / from).string()));
    }
  }
  return (path.parent_path() / aside).string();
}

// Wraps a connection that open has already prepared.
Store::Store(Connection conn) : conn_(std::move(conn)) {}
Store::Store(Store&&) noexcept = default;
// Moves the connection, the statement cache and the pending batch together.
Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    // The old statements must be finalized before their connection closes.
    cache_.clear();
    conn_ = std::move(other.conn_);
    cache_ = std::move(other.cache_);
    batch_ = std::move(other.batch_);
  }
  return *this;
}
Store::~Store() = default;

// The duration is passed as an int count of milliseconds.
void Store::set_busy_timeout(std::chrono::milliseconds busy_timeout) {
  sqlite3_busy_timeout(conn_.get(), static_cast<int>(busy_timeout.count()));
}

// In order: create the folder, apply the link rule, require plain files, open, enable extended
// codes, set the busy timeout, run the schema, add the byte columns. Any failure returns before a
// Store exists.
Result<Store> Store::open(const std::string& path, LinkPolicy links, std::chrono::milliseconds busy_timeout) {
  std::filesystem::path fs_path(path);
  if (auto parent = fs_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()));
  }

  std::string target = path;
  // NOMUTEX drops SQLite's per-connection lock, so a Store must be used by one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (links == LinkPolicy::RefuseFinalLink) {
    auto resolved = no_follow_path(fs_path);
    if (!resolved) return fail(std::move(resolved.error()));
    target = std::move(*resolved);
    // Closes the window between the check above and the open: SQLite then
    // refuses a link that appears in the meantime.
    flags |= SQLITE_OPEN_NOFOLLOW;
  }

  // SQLite would wait for ever on a named pipe planted at one of the names
  // (its first read never returns), and read a device as root: anything but
  // a plain file is taken for a damaged database, which is set aside.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // stat follows links, so under Follow a link to a plain file passes; names that do not exist
    // pass too.
    struct stat st {};
    if (::stat((target + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(Error(tr_format("{} is not a database file", "{} non è un file di database", path + suffix))
                      .kind(ErrorKind::DatabaseDamaged));
    }
  }

  sqlite3* raw = nullptr;
  // SQLite normally hands back a handle even when opening fails; Connection closes it on every
  // path.
  int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    // A null handle after a failure is how SQLite reports running out of memory.
    if (!conn) return fail("out of memory opening the database");
    // A link caught by SQLITE_OPEN_NOFOLLOW gets the same message as one found by the earlier
    // check.
    if (sqlite3_extended_errcode(conn.get()) == SQLITE_CANTOPEN_SYMLINK) return fail(link_refused(path));
    return fail(sqlite_error(conn.get()));
  }
  // Later errors carry extended codes, which kind_of reduces to their primary part.
  sqlite3_extended_result_codes(conn.get(), 1);
  sqlite3_busy_timeout(conn.get(), static_cast<int>(busy_timeout.count()));
  if (auto schema = exec(conn.get(), kSchema); !schema) return fail(std::move(schema.error()));
  if (auto added = add_path_bytes_columns(conn.get()); !added) return fail(std::move(added.error()));
  return Store(std::move(conn));
}

Result<Store> Store::open_existing(const std::string& data_dir, LinkPolicy links) {
  // The database always lives at quellmark.db inside the data folder.
  std::string path = (std::filesystem::path(data_dir) / "quellmark.db").string();
  struct stat st {};
  // Under a refusing policy lstat is used, so a dangling link still counts as present and open
  // then refuses it.
  int rc = links == LinkPolicy::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    return fail(Error(tr("no data yet: start `sudo quellmark watch` first",
                         "nessun dato ancora: avvia prima `sudo quellmark watch`")));
  }
  // Only reached when something exists at the path, so this call never creates a database.
  return open(path, links);
}

// Takes the event by value and moves its strings into the row; path_to is set only for renames.
EventRow event_row(FileEvent event, const Actor& actor) {
  EventRow row;
  row.ts_ms = clamp_to_i64(event.ts_ms);
  row.pid = event.process.pid;
  row.exe = std::move(event.process.exe);
  row.actor_pid = actor.pid;
  row.actor_label = actor.label;
  row.op = op_word(event.op.kind);
  row.path = std::move(event.path);
  if (event.op.is_rename()) row.path_to = std::move(event.op.to);
  return row;
}

// The names are always forced into UTF-8 text, with invalid bytes replaced.
void make_row_text(EventRow& row) {
  make_utf8_lossy(row.exe);
  make_utf8_lossy(row.actor_label);
  // A name that is not UTF-8 keeps its exact bytes beside its text, so that
  // undo finds the file it names.
  if (!is_valid_utf8(row.path)) {
    row.path_bytes = row.path;
    make_utf8_lossy(row.path);
  }
  if (row.path_to && !is_valid_utf8(*row.path_to)) {
    row.path_to_bytes = *row.path_to;
    make_utf8_lossy(*row.path_to);
  }
}

// Only adds to memory; nothing reaches the database until flush.
void Store::push_event(FileEvent event, const Actor& actor) {
  make_row_text(batch_.emplace_back(event_row(std::move(event), actor)));
}

// A deferred transaction takes the write lock only at the first insert.
Result<void> Store::begin() { return exec(conn_.get(), "BEGIN DEFERRED"); }

Result<void> Store::commit() { return exec(conn_.get(), "COMMIT"); }

// sqlite3_get_autocommit returns 0 while a transaction is open.
void Store::rollback() {
  // A failed COMMIT may leave the transaction open (a busy database) or may
  // already have rolled it back; a second BEGIN on an open one would fail.
  if (sqlite3_get_autocommit(conn_.get()) == 0) (void)exec(conn_.get(), "ROLLBACK");
}

// An empty span never touches the cache.
Result<void> Store::insert_events(std::span<const EventRow> rows) {
  if (rows.empty()) return {};
  sqlite3* db = conn_.get();
  auto insert = cache_.take(db, kInsertEvent);
  if (!insert) return fail(std::move(insert.error()));
  sqlite3_stmt* s = insert->get();
  Result<void> written;
  // Stops at the first row that fails; the statement is reset after every row, the failed one
  // included, before it goes back to the cache.
  for (const EventRow& row : rows) {
    written = bind_all(db, s, row.ts_ms, static_cast<int64_t>(row.pid), row.exe, static_cast<int64_t>(row.actor_pid),
                       row.actor_label, row.op, row.path, row.path_to, Bytes{row.path_bytes}, Bytes{row.path_to_bytes});
    if (written) written = step_done(db, s);
    sqlite3_reset(s);
    if (!written) break;
  }
  cache_.give_back(kInsertEvent, std::move(*insert));
  return written;
}

// On any failure the transaction is rolled back and the batch kept, so the next flush retries the
// same rows along with any newer ones. The batch is cleared only after a successful commit.
Result<void> Store::flush() {
  if (batch_.empty()) return {};
  Result<void> written = begin();
  if (written) written = insert_events(batch_);
  if (written) written = commit();
  if (!written) {
    rollback();
    return written;
  }
  batch_.clear();
  return {};
}

// Ties in ts_ms keep insertion order through id. The SQL string is built once.
Result<std::vector<EventRow>> Store::events_for_actor_since(uint32_t actor_pid, int64_t since_ms) {
  static const std::string sql = std::string(kEventColumns) + "WHERE actor_pid = ?1 AND ts_ms >= ?2 ORDER BY ts_ms, id";
  return query(conn_.get(), sql, read_event, static_cast<int64_t>(actor_pid), since_ms);
}

// Newest first, by id.
Result<std::vector<EventRow>> Store::latest_events(uint64_t limit) {
  static const std::string sql = std::string(kEventColumns) + "ORDER BY id DESC LIMIT ?1";
  return query(conn_.get(), sql, read_event, clamp_to_i64(limit));
}

// Counts events since since_ms under other actors whose pid also shows up under this actor in the
// same window; ?1 and ?2 are each used twice. A missing or negative count gives 0.
Result<uint64_t> Store::events_of_its_processes_elsewhere(uint32_t actor_pid, int64_t since_ms) {
  auto count = query(
      conn_.get(),
      "SELECT count(*) FROM events WHERE ts_ms >= ?2 AND actor_pid != ?1 AND pid IN\n"
      "  (SELECT pid FROM events WHERE actor_pid = ?1 AND ts_ms >= ?2)",
      +[](ColumnReader& r) { return r.i64(); }, static_cast<int64_t>(actor_pid), since_ms);
  if (!count) return fail(std::move(count.error()));
  return count->empty() || count->front() < 0 ? 0 : static_cast<uint64_t>(count->front());
}

// An unknown id gives an empty optional, not an error.
Result<std::optional<TripRow>> Store::trip_by_id(int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM trips WHERE id = ?1", kTripColumns);
  auto rows = query(conn_.get(), sql, read_trip, id);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<TripRow>();
  return std::optional<TripRow>(std::move(rows->front()));
}

Result<std::vector<TripRow>> Store::recent_trips(uint64_t limit) {
  static const std::string sql = fmt::format("SELECT {} FROM trips ORDER BY id DESC LIMIT ?1", kTripColumns);
  return query(conn_.get(), sql, read_trip, clamp_to_i64(limit));
}

namespace {

// A trip row under `id`; without one SQLite gives it the next free id.
Result<void> insert_trip_row(sqlite3* db, const TripRow& trip, std::optional<int64_t> id) {
  std::string label = utf8_lossy(trip.actor_label);
  std::string actor_exe = utf8_lossy(trip.actor_exe);
  std::string offender_exe = utf8_lossy(trip.offender_exe);
  return execute(db,
                 "INSERT INTO trips (id, ts_ms, actor_pid, actor_label, actor_exe, offender_pid, offender_exe,\n"
                 "  reason, count, window_secs, first_event_ms, enforced, status)\n"
                 "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                 id, trip.ts_ms, static_cast<int64_t>(trip.actor_pid), label, actor_exe,
                 static_cast<int64_t>(trip.offender_pid), offender_exe, trip.reason, static_cast<int64_t>(trip.count),
                 trip.window_secs, trip.first_event_ms, static_cast<int64_t>(trip.enforced ? 1 : 0),
                 trip_status_word(trip.status));
}

}  // namespace

// The new id is the last rowid inserted on this connection.
Result<int64_t> Store::insert_trip(const TripRow& trip) {
  if (auto done = insert_trip_row(conn_.get(), trip, std::nullopt); !done) return fail(std::move(done.error()));
  return sqlite3_last_insert_rowid(conn_.get());
}

// Keeps trip.id; an id already in the table fails on the primary key.
Result<void> Store::insert_trip_with_id(const TripRow& trip) { return insert_trip_row(conn_.get(), trip, trip.id); }

// coalesce gives 0 for an empty table.
Result<int64_t> Store::max_trip_id() {
  auto rows = query(
      conn_.get(), "SELECT coalesce(max(id), 0) FROM trips", +[](ColumnReader& r) { return r.i64(); });
  if (!rows) return fail(std::move(rows.error()));
  return rows->empty() ? 0 : rows->front();
}

// An id with no row updates nothing and still succeeds.
Result<void> Store::set_trip_status(int64_t id, TripStatus status) {
  return execute(conn_.get(), "UPDATE trips SET status = ?1 WHERE id = ?2", trip_status_word(status), id);
}

// Newest first; id breaks ties between equal timestamps.
Result<std::vector<SnapshotRow>> Store::list_snapshots() {
  return query(conn_.get(),
               "SELECT id, ts_ms, root, location, reason, complete FROM snapshots "
               "ORDER BY ts_ms DESC, id DESC",
               read_snapshot);
}

// Root, location and reason are stored as UTF-8 text; complete is stored as 1 or 0.
Result<int64_t> Store::insert_snapshot(int64_t ts_ms, std::string_view root, std::string_view location,
                                       std::string_view reason, bool complete) {
  std::string root_text = utf8_lossy(root);
  std::string location_text = utf8_lossy(location);
  std::string reason_text = utf8_lossy(reason);
  auto done = execute(conn_.get(),
                      "INSERT INTO snapshots (ts_ms, root, location, reason, complete) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      ts_ms, root_text, location_text, reason_text, static_cast<int64_t>(complete ? 1 : 0));
  if (!done) return fail(std::move(done.error()));
  return sqlite3_last_insert_rowid(conn_.get());
}

// A missing id deletes nothing and still succeeds.
Result<void> Store::delete_snapshot(int64_t id) {
  return execute(conn_.get(), "DELETE FROM snapshots WHERE id = ?1", id);
}

}  // namespace quellmark
