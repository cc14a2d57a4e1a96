/*
 * Runs the Store against real SQLite files in per-test temporary folders, covering schema creation
 * and upgrade, buffered event writes, the event, trip and snapshot queries, refusal of planted
 * links, and move_aside_damaged. StoreTestPeer hands tests the store's own connection so they can
 * install hooks, traces and busy timeouts on it. RawDb opens a second, independent connection to
 * plant rows or inspect what the store wrote. Most tests follow the same order: open a store, push
 * or insert rows, flush, then read back through either the store or RawDb. Each test makes its own
 * TempDir, so no database is shared between tests.
 */
#include "engine/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/lang.h"
#include "core/tree.h"
#include "tests/support/event_rows.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {

class StoreTestPeer {
 public:
  // Returns the handle held by the store's conn_ member without taking it over, so it is valid
  // only while that Store lives and must not be closed by the caller.
  static sqlite3* conn(Store& store) { return store.conn_.get(); }
};

namespace {

using quellmark::testing::agent;
using quellmark::testing::expect_in_language;
using quellmark::testing::file_event;
using quellmark::testing::TempDir;

// A second, plain connection for looking at (or tampering with) the file the
// store wrote, independently of the store's own reading code.
class RawDb {
 public:
  // Opens read-write and creating, so a test can build an older or malformed database at a path
  // before any Store touches it; failure is recorded but does not stop the test.
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
  }
  // Copying is deleted because two copies would both close the same handle in their destructors.
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // A failing statement becomes a non-fatal test failure carrying the SQL and SQLite's message;
  // the message is freed on every path, and freeing a null pointer does nothing.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    sqlite3_free(message);
  }

  // Every row of `sql`, each as its columns joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    // A prepare failure yields an empty vector after reporting; stepping stops at the first result
    // that is not a row, so an error mid-query only shortens the list. Integers read as their
    // decimal text, so count(*) on an empty table gives "0".
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row += text != nullptr ? text : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Store comes back by value and there is nothing to return on failure, so the error text is
// reported through EXPECT first and then the process aborts.
Store open_store(const std::string& path) {
  auto store = Store::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().full());
  if (!store) std::abort();
  return std::move(*store);
}

// Fixed trip fixture where only the time and status vary; first_event_ms sits 3000 ms before ts,
// so trip(1000, ...) gives -2000 and trip(5, ...) gives -2995. The id is left at its default for
// the store to assign.
TripRow trip(int64_t ts_ms, TripStatus status) {
  TripRow t;
  t.ts_ms = ts_ms;
  t.actor_pid = 4242;
  t.actor_label = "claude";
  t.actor_exe = "/usr/local/bin/claude";
  t.offender_pid = 4300;
  t.offender_exe = "/bin/rm";
  t.reason = "mass_delete";
  t.count = 200;
  t.window_secs = 10;
  t.first_event_ms = ts_ms - 3000;
  t.enforced = true;
  t.status = status;
  return t;
}

// Keeps row order, so comparing against an expected vector checks ordering as well as membership.
std::vector<int64_t> ids(const std::vector<TripRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(StoreSchema, CreatesMissingFoldersTablesAndIndexesExactly) {
  TempDir dir;
  // The three missing parent folders must be created by Store::open itself.
  std::string path = dir / "a/b/c/quellmark.db";
  { Store store = open_store(path); }

  RawDb raw(path);
  // WAL journal mode is stored in the file, so the separate connection sees it after the store has
  // closed.
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  struct Table {
    const char* name;
    std::vector<std::string> columns;  // name|type|notnull|pk
  };
  // id reports notnull 0 because an INTEGER PRIMARY KEY column is the rowid alias, which
  // table_info does not flag as NOT NULL.
  const Table tables[] = {
      {"events",
       {"id|INTEGER|0|1", "ts_ms|INTEGER|1|0", "pid|INTEGER|1|0", "exe|TEXT|1|0", "actor_pid|INTEGER|1|0",
        "actor_label|TEXT|1|0", "op|TEXT|1|0", "path|TEXT|1|0", "path_to|TEXT|0|0", "path_bytes|BLOB|0|0",
        "path_to_bytes|BLOB|0|0"}},
      {"trips",
       {"id|INTEGER|0|1", "ts_ms|INTEGER|1|0", "actor_pid|INTEGER|1|0", "actor_label|TEXT|1|0", "actor_exe|TEXT|1|0",
        "offender_pid|INTEGER|1|0", "offender_exe|TEXT|1|0", "reason|TEXT|1|0", "count|INTEGER|1|0",
        "window_secs|INTEGER|1|0", "first_event_ms|INTEGER|1|0", "enforced|INTEGER|1|0", "status|TEXT|1|0"}},
      {"snapshots",
       {"id|INTEGER|0|1", "ts_ms|INTEGER|1|0", "root|TEXT|1|0", "location|TEXT|1|0", "reason|TEXT|1|0",
        "complete|INTEGER|1|0"}},
  };
  for (const Table& t : tables) {
    // notnull is an SQLite keyword, hence the double quotes around the column name.
    EXPECT_EQ(raw.rows(std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") + t.name + "')"),
              t.columns)
        << t.name;
  }
  // Exact lists of tables and indexes, so any extra table or index added by the schema fails here
  // too.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"events", "snapshots", "trips"}));
  EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"events_actor|events", "events_ts|events"}));
  // Column order of the composite index is checked: actor_pid first, then ts_ms.
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('events_actor') ORDER BY seqno"),
            (std::vector<std::string>{"actor_pid", "ts_ms"}));
  EXPECT_EQ(raw.rows("SELECT name FROM pragma_index_info('events_ts') ORDER BY seqno"),
            std::vector<std::string>{"ts_ms"});
}

TEST(StoreSchema, ReopeningKeepsSchemaAndRows) {
  TempDir dir;
  std::string path = dir / "quellmark.db";
  std::vector<std::string> schema_before;
  {
    Store store = open_store(path);
    ASSERT_TRUE(store.insert_trip(trip(1000, TripStatus::Paused)));
    // The schema is captured as its CREATE text while the store is still open, so a reopen that
    // rewrote or added anything would show up as a difference.
    schema_before = RawDb(path).rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  Store again = open_store(path);
  EXPECT_EQ(RawDb(path).rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
  auto trips = again.recent_trips(10);
  ASSERT_TRUE(trips);
  // The trip written before closing must survive with its id of 1.
  EXPECT_EQ(ids(*trips), std::vector<int64_t>{1});
}

TEST(StoreOpen, ParentThatIsAFileIsTheOsError) {
  TempDir dir;
  dir.write("file", "x");
  // Folder creation under a regular file fails inside the OS, and a nonzero os_code shows the
  // error keeps the system code, not only text.
  auto store = Store::open(dir / "file/quellmark.db");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().os_code(), 0) << store.error().full();
}

TEST(StoreOpenExisting, MissingDatabaseIsNoDataYetAndCreatesNothing) {
  const std::pair<Lang, const char*> cases[] = {
      {Lang::En, "no data yet: start `sudo quellmark watch` first"},
      {Lang::It, "nessun dato ancora: avvia prima `sudo quellmark watch`"},
  };
  for (const auto& [lang, message] : cases) {
    // expect_in_language runs the lambda under the given language; an empty string means pass, any
    // other text is the reason for failure.
    expect_in_language(lang, [message = std::string(message)]() -> std::string {
      TempDir dir;
      std::string data_dir = dir / "data";
      auto store = Store::open_existing(data_dir);
      if (store) return "opened a missing database";
      if (store.error().message() != message) return "message: " + store.error().message();
      // open_existing takes a folder, and a missing database must leave even that folder
      // uncreated.
      if (std::filesystem::exists(data_dir)) return "created the data folder";
      return {};
    });
  }
}

TEST(StoreOpenExisting, OpensTheDatabaseInTheDataFolder) {
  TempDir dir;
  {
    Store store = open_store(dir / "quellmark.db");
    ASSERT_TRUE(store.insert_trip(trip(5, TripStatus::Paused)));
  }
  // Given only the folder, open_existing must find the database file that open_store wrote by name
  // above.
  auto store = Store::open_existing(dir.path());
  ASSERT_TRUE(store) << store.error().full();
  // The outer result is the query error, the inner optional is whether the row exists.
  auto found = store->trip_by_id(1);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->has_value());
}

TEST(StoreEvents, FlushWritesEveryOpWithReplacedInvalidUtf8) {
  TempDir dir;
  std::string path = dir / "quellmark.db";
  Store store = open_store(path);
  Actor a = agent(4242, "claude");
  // file_event fills exe with /bin/rm for every event, which is why each expected row below
  // carries it.
  store.push_event(file_event(100, 10, FileOp::create(), "/w/new"), a);
  store.push_event(file_event(200, 11, FileOp::remove(),
                              std::string("/w/bad\xff"
                                          "name")),
                   a);
  // For a rename the event's own path is the source and the operation's argument becomes path_to;
  // the lead byte without a valid continuation is replaced as well.
  store.push_event(file_event(300, 12, FileOp::rename(std::string("/t/\xc3(")), "/w/moved"), a);
  store.push_event(file_event(400, 13, FileOp::modify(), "/w/edit"), a);
  // Read through the second connection, so this shows the store buffered the rows instead of
  // writing them.
  EXPECT_EQ(RawDb(path).rows("SELECT count(*) FROM events"), std::vector<std::string>{"0"})
      << "push_event must not write";
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(store.pending_events(), 0u);

  // Ids run 1 to 4 in push order; FileOp::remove is stored as "delete", and each invalid byte
  // becomes the three-byte UTF-8 replacement character in the text columns.
  EXPECT_EQ(RawDb(path).rows("SELECT id, ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to "
                             "FROM events ORDER BY id"),
            (std::vector<std::string>{
                "1|100|10|/bin/rm|4242|claude|create|/w/new|NULL",
                "2|200|11|/bin/rm|4242|claude|delete|/w/bad\xef\xbf\xbdname|NULL",
                "3|300|12|/bin/rm|4242|claude|rename|/w/moved|/t/\xef\xbf\xbd(",
                "4|400|13|/bin/rm|4242|claude|modify|/w/edit|NULL",
            }));
}

// The text columns keep their replacement characters for every reader; the
// exact bytes of a name that is not UTF-8 go beside them and come back.
TEST(StoreEvents, NamesThatAreNotUtf8KeepTheirBytes) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  const std::string bad = std::string(
      "/w/bad\xff"
      "name");
  const std::string to = std::string("/t/\xc3(");
  store.push_event(file_event(200, 11, FileOp::remove(), bad), agent(7, "a"));
  store.push_event(file_event(300, 12, FileOp::rename(to), "/w/moved"), agent(7, "a"));
  store.push_event(file_event(400, 12, FileOp::remove(), "/w/plain"), agent(7, "a"));
  ASSERT_TRUE(store.flush());
  auto rows = store.events_for_actor_since(7, 0);
  ASSERT_TRUE(rows) << rows.error().full();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "/w/bad\xef\xbf\xbdname");
  // file_path returns the exact original bytes when they were kept, and the replaced text
  // otherwise.
  EXPECT_EQ((*rows)[0].file_path(), bad);
  EXPECT_EQ((*rows)[1].path_to, "/t/\xef\xbf\xbd(");
  EXPECT_EQ((*rows)[1].file_path_to(), to);
  EXPECT_EQ((*rows)[1].file_path(), "/w/moved");
  // A name that was already valid UTF-8 keeps no separate bytes.
  EXPECT_EQ((*rows)[2].path_bytes, std::nullopt);
  EXPECT_EQ((*rows)[2].file_path(), "/w/plain");
}

// A database written before the exact bytes were kept gets the two columns
// on open; its rows read as before, and an older engine's statements still
// work on it.
TEST(StoreSchema, AnOlderDatabaseGainsTheBytesColumnsAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir / "quellmark.db";
  {
    // Builds the events table as it was before the byte columns existed and writes one row through
    // it.
    RawDb old(path);
    old.exec(
        "CREATE TABLE events (id INTEGER PRIMARY KEY, ts_ms INTEGER NOT NULL, pid INTEGER NOT NULL,"
        " exe TEXT NOT NULL, actor_pid INTEGER NOT NULL, actor_label TEXT NOT NULL, op TEXT NOT NULL,"
        " path TEXT NOT NULL, path_to TEXT)");
    old.exec(
        "INSERT INTO events (ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to)"
        " VALUES (5, 1, '/bin/rm', 9, 'a', 'delete', '/w/old', NULL)");
  }
  Store store = open_store(path);
  auto rows = store.events_for_actor_since(9, 0);
  ASSERT_TRUE(rows) << rows.error().full();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().file_path(), "/w/old");
  RawDb raw(path);
  // An insert naming only the old columns still succeeds, since the added columns accept NULL.
  raw.exec(
      "INSERT INTO events (ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to)"
      " VALUES (6, 1, '/bin/rm', 9, 'a', 'delete', '/w/older-engine', NULL)");
  EXPECT_EQ(raw.rows("SELECT count(*) FROM events WHERE path_bytes IS NULL"), std::vector<std::string>{"2"});
  // The second open must see the columns already present and not fail trying to add them again.
  Store again = open_store(path);  // the columns are there: nothing to add
  EXPECT_EQ(again.events_for_actor_since(9, 0)->size(), 2u);
}

TEST(StoreEvents, EmptyFlushSendsNothingToSqlite) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  int statements = 0;
  // Counts every statement the store's connection starts; the callback must return 0 as
  // sqlite3_trace_v2 requires.
  sqlite3_trace_v2(
      StoreTestPeer::conn(store), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &statements);
  ASSERT_TRUE(store.flush());
  // An empty flush must not even begin or commit a transaction.
  EXPECT_EQ(statements, 0);
  store.push_event(file_event(1, 1, FileOp::remove(), "/w/x"), agent(1, "a"));
  ASSERT_TRUE(store.flush());
  // The nonzero count after a real flush proves the hook works, so the zero above is not vacuous.
  EXPECT_GT(statements, 0) << "the trace hook must see real flushes";
}

// A failed flush keeps its rows, leaves no transaction open, and the next
// successful flush writes each row exactly once.
TEST(StoreEvents, FailedFlushKeepsTheBatchForTheNextOne) {
  struct Case {
    const char* name;
    // break_it makes the next flush fail, and mend_it undoes that; both get the store's connection
    // and the second connection.
    std::function<void(sqlite3* store_conn, RawDb& other)> break_it;
    std::function<void(sqlite3* store_conn, RawDb& other)> mend_it;
  };
  const Case cases[] = {
      {"COMMIT refused by a commit hook",
       [](sqlite3* conn, RawDb&) {
         // A commit hook that returns nonzero turns the COMMIT into a rollback.
         sqlite3_commit_hook(
             conn, [](void*) { return 1; }, nullptr);
       },
       [](sqlite3* conn, RawDb&) { sqlite3_commit_hook(conn, nullptr, nullptr); }},
      {"write lock held by another connection",
       [](sqlite3* conn, RawDb& other) {
         // The other connection takes the write lock, and a 20 ms busy timeout makes the store
         // give up quickly instead of waiting.
         sqlite3_busy_timeout(conn, 20);
         other.exec("BEGIN IMMEDIATE");
       },
       [](sqlite3* conn, RawDb& other) {
         other.exec("COMMIT");
         // Restores a long timeout so the retried flush can wait for the lock if it needs to.
         sqlite3_busy_timeout(conn, 5000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "quellmark.db";
    Store store = open_store(path);
    RawDb other(path);
    store.push_event(file_event(1, 1, FileOp::remove(), "/w/a"), agent(7, "agent"));
    store.push_event(file_event(2, 1, FileOp::remove(), "/w/b"), agent(7, "agent"));

    c.break_it(StoreTestPeer::conn(store), other);
    EXPECT_FALSE(store.flush());
    EXPECT_EQ(store.pending_events(), 2u);
    // Autocommit being nonzero means no transaction was left open; otherwise the next flush would
    // start inside a stale one.
    EXPECT_NE(sqlite3_get_autocommit(StoreTestPeer::conn(store)), 0) << "transaction left open";
    c.mend_it(StoreTestPeer::conn(store), other);

    // A new event joins the kept batch; the expected rows a, b, c then show old rows first and
    // none written twice.
    store.push_event(file_event(3, 1, FileOp::remove(), "/w/c"), agent(7, "agent"));
    auto flushed = store.flush();
    ASSERT_TRUE(flushed) << flushed.error().full();
    EXPECT_EQ(store.pending_events(), 0u);
    EXPECT_EQ(other.rows("SELECT path FROM events ORDER BY id"), (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
  }
}

TEST(StoreQueries, EventsForActorSinceIsInclusiveAndBreaksTiesById) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  Actor mine = agent(50, "claude");
  Actor other = agent(60, "codex");
  // /later is pushed second, so it gets a lower id than the ts-1000 rows, yet it must come last:
  // ordering is by time, and id only breaks ties.
  store.push_event(file_event(999, 1, FileOp::remove(), "/before"), mine);
  store.push_event(file_event(1500, 1, FileOp::remove(), "/later"), mine);
  store.push_event(file_event(1000, 1, FileOp::remove(), "/at-since-1"), mine);
  store.push_event(file_event(1000, 1, FileOp::remove(), "/other-actor"), other);
  store.push_event(file_event(1000, 1, FileOp::rename("/to"), "/at-since-2"), mine);
  ASSERT_TRUE(store.flush());

  // 999 is excluded and 1000 is included, and the row of actor 60 at the same time is left out.
  auto rows = store.events_for_actor_since(50, 1000);
  ASSERT_TRUE(rows) << rows.error().full();
  std::vector<std::string> paths;
  for (const auto& r : *rows) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/at-since-1", "/at-since-2", "/later"}));
  ASSERT_EQ(rows->size(), 3u);
  // The last two fields are the byte columns, absent because every name here is valid UTF-8.
  EXPECT_EQ((*rows)[1],
            (EventRow{1000, 1, "/bin/rm", 50, "claude", "rename", "/at-since-2", "/to", std::nullopt, std::nullopt}));
}

TEST(StoreQueries, LatestEventsAreNewestIdFirstUpToTheLimit) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  // Times out of order: the order is by row id, not by time.
  for (uint64_t ts : {30, 10, 20}) {
    // Ids 1, 2, 3 go to times 30, 10, 20; newest id first gives /p20, /p10, /p30, so a limit of 2
    // returns /p20 and /p10.
    store.push_event(file_event(ts, 1, FileOp::remove(), "/p" + std::to_string(ts)), agent(1, "a"));
  }
  ASSERT_TRUE(store.flush());
  auto paths = [&](uint64_t limit) {
    std::vector<std::string> out;
    auto rows = store.latest_events(limit);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out.push_back(r.path);
    return out;
  };
  EXPECT_EQ(paths(2), (std::vector<std::string>{"/p20", "/p10"}));
  // The largest possible limit must still return all rows, and a limit of 0 returns none.
  EXPECT_EQ(paths(UINT64_MAX), (std::vector<std::string>{"/p20", "/p10", "/p30"}));
  EXPECT_TRUE(paths(0).empty());
}

TEST(StoreQueries, TripsInsertReadAndStatusUpdates) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  // An empty table gives an empty list, not an error.
  auto none = store.recent_trips(3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (int i = 1; i <= 5; ++i) {
    auto id = store.insert_trip(trip(1000 * i, TripStatus::Paused));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, i);
  }
  auto recent = store.recent_trips(3);
  ASSERT_TRUE(recent);
  // Three newest of five, highest id first.
  EXPECT_EQ(ids(*recent), (std::vector<int64_t>{5, 4, 3}));

  // Covers the other status, enforced false, an empty offender_exe and an invalid byte in the
  // label.
  TripRow observed = trip(7000, TripStatus::Observed);
  observed.enforced = false;
  observed.reason = "mass_rename";
  observed.offender_exe = "";
  observed.actor_label = std::string("bad\xfe");
  auto id = store.insert_trip(observed);
  ASSERT_TRUE(id);
  auto read = store.trip_by_id(*id);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  observed.id = *id;
  // The expected row takes the store's id and the replaced label before the whole row is compared.
  observed.actor_label = "bad\xef\xbf\xbd";
  EXPECT_EQ(**read, observed);

  ASSERT_TRUE(store.set_trip_status(2, TripStatus::Undone));
  // Updating an id that does not exist succeeds and changes nothing, as trip 3 shows below.
  ASSERT_TRUE(store.set_trip_status(99, TripStatus::Undone)) << "a missing trip is no error";
  auto two = store.trip_by_id(2);
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ((*two)->status, TripStatus::Undone);
  auto three = store.trip_by_id(3);
  ASSERT_TRUE(three && three->has_value());
  EXPECT_EQ((*three)->status, TripStatus::Paused);

  // A word this engine never writes reads as unknown rather than failing
  // every listing of the table.
  ASSERT_EQ(sqlite3_exec(StoreTestPeer::conn(store), "UPDATE trips SET status = 'weird' WHERE id = 3", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto weird = store.trip_by_id(3);
  ASSERT_TRUE(weird && weird->has_value());
  EXPECT_EQ((*weird)->status, TripStatus::Unknown);

  auto missing = store.trip_by_id(99);
  ASSERT_TRUE(missing) << "a missing trip is none, not an error";
  EXPECT_FALSE(missing->has_value());
}

TEST(StoreQueries, SnapshotsNewestFirstTiesByHigherId) {
  TempDir dir;
  Store store = open_store(dir / "quellmark.db");
  // Times 500, 900, 500 give ids 1, 2, 3; listing order is 2 (900), then 3 before 1 because at
  // equal time the higher id comes first.
  auto a = store.insert_snapshot(500, "/w", "/d/snapshots-cp/a", "scheduled", true);
  auto b = store.insert_snapshot(900, "/w", "apfs:com.apple.TimeMachine.x", "manual", false);
  auto c = store.insert_snapshot(500, std::string("/w\xff"), "/d/snapshots-cp/c", "files changed", true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*c, 3);

  auto rows = store.list_snapshots();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (SnapshotRow{2, 900, "/w", "apfs:com.apple.TimeMachine.x", "manual", false}));
  // The invalid byte in root is replaced in the stored text.
  EXPECT_EQ((*rows)[1], (SnapshotRow{3, 500, "/w\xef\xbf\xbd", "/d/snapshots-cp/c", "files changed", true}));
  EXPECT_EQ((*rows)[2].id, 1);

  ASSERT_TRUE(store.delete_snapshot(2));
  // Deleting an already deleted snapshot succeeds.
  ASSERT_TRUE(store.delete_snapshot(2)) << "deleting a missing row is no error";
  rows = store.list_snapshots();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

// A database whose tables were made without constraints (or by someone else)
// can hold values that do not fit the rows: the whole query fails.
TEST(StoreQueries, ValuesThatDoNotFitTheirFieldFailTheQuery) {
  struct Case {
    const char* insert;
    std::function<bool(Store&)> query_fails;
  };
  auto events_fail = [](Store& s) { return !s.latest_events(10); };
  // Trips only count as failing when both the listing and the lookup by id fail.
  auto trips_fail = [](Store& s) { return !s.recent_trips(10) && !s.trip_by_id(1); };
  auto snapshots_fail = [](Store& s) { return !s.list_snapshots(); };
  const Case cases[] = {
      {"INSERT INTO events VALUES (1, NULL, 1, 'e', 1, 'l', 'delete', '/p', NULL)", events_fail},
      {"INSERT INTO events VALUES (1, 1.5, 1, 'e', 1, 'l', 'delete', '/p', NULL)", events_fail},
      {"INSERT INTO events VALUES (1, 1, -1, 'e', 1, 'l', 'delete', '/p', NULL)", events_fail},
      {"INSERT INTO events VALUES (1, 1, 1, 'e', 4294967296, 'l', 'delete', '/p', NULL)", events_fail},
      {"INSERT INTO events VALUES (1, 1, 1, 'e', 1, 'l', 'delete', 7, NULL)", events_fail},
      {"INSERT INTO events VALUES (1, 1, 1, 'e', 1, 'l', 'delete', '/p', x'00ff')", events_fail},
      {"INSERT INTO trips VALUES (1, 1, 1, 'l', 'e', 1, 'e', 'mass_delete', -5, 10, 1, 1, 'paused')", trips_fail},
      {"INSERT INTO trips VALUES (1, 1, 1, 'l', 'e', 1, 'e', 'mass_delete', 5, 10, 1, 1, NULL)", trips_fail},
      {"INSERT INTO trips VALUES (1, 1, 1, 'l', 'e', 1, 'e', 'mass_delete', 5, '10', 1, 1, 'x')", trips_fail},
      {"INSERT INTO snapshots VALUES (1, 1, '/w', '/l', 'r', NULL)", snapshots_fail},
      {"INSERT INTO snapshots VALUES (1, 1, x'2f77', '/l', 'r', 1)", snapshots_fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    TempDir dir;
    std::string path = dir / "quellmark.db";
    {
      RawDb raw(path);
      // Columns without types or constraints accept any value; this events table also lacks the
      // byte columns, which open adds as in the upgrade test.
      raw.exec("CREATE TABLE events (id, ts_ms, pid, exe, actor_pid, actor_label, op, path, path_to)");
      raw.exec(
          "CREATE TABLE trips (id, ts_ms, actor_pid, actor_label, actor_exe, offender_pid,"
          " offender_exe, reason, count, window_secs, first_event_ms, enforced, status)");
      raw.exec("CREATE TABLE snapshots (id, ts_ms, root, location, reason, complete)");
      raw.exec(c.insert);
    }
    Store store = open_store(path);
    EXPECT_TRUE(c.query_fails(store));
  }
}

// The engine runs as root in a folder the watched agent can write: a link
// planted at the database or its companions must not redirect root's writes.
TEST(StoreNoFollow, RefusesALinkAtTheDatabaseOrItsCompanions) {
  for (const char* linked : {"quellmark.db", "quellmark.db-wal", "quellmark.db-shm"}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    std::string data = dir / "data";
    std::filesystem::create_directories(data);
    // For a companion file, a real database is made and closed first, so only the companion is a
    // link.
    if (std::string(linked) != "quellmark.db") {
      Store made = open_store(data + "/quellmark.db");
    }
    std::string victim = dir / "victim";
    // The link target does not exist, so any write through the link would create it.
    ASSERT_EQ(::symlink(victim.c_str(), (data + "/" + linked).c_str()), 0);

    auto refused = Store::open(data + "/quellmark.db", LinkPolicy::RefuseFinalLink);
    ASSERT_FALSE(refused);
    // The message names the link (SQLite's own refusal would not).
    EXPECT_NE(refused.error().message().find(data + "/" + linked), std::string::npos) << refused.error().full();
    // symlink_status also counts a link at the victim's name, not only a regular file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim))) << "the link's target was created";
  }
}

TEST(StoreNoFollow, RefusesALinkThroughOpenExistingToo) {
  TempDir dir;
  { Store real = open_store(dir / "elsewhere/quellmark.db"); }
  std::filesystem::create_directories(dir / "data");
  ASSERT_EQ(::symlink((dir / "elsewhere/quellmark.db").c_str(), (dir / "data/quellmark.db").c_str()), 0);
  EXPECT_FALSE(Store::open_existing(dir / "data", LinkPolicy::RefuseFinalLink));
  // The same link is accepted under Follow, so the refusal above comes from the policy alone.
  EXPECT_TRUE(Store::open_existing(dir / "data", LinkPolicy::Follow))
      << "without the policy a link is followed as before";
}

TEST(StoreNoFollow, AcceptsADataFolderReachedThroughALinkedParent) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "home").c_str()), 0);
  // Only the database file itself is checked for a link; a linked parent folder is accepted.
  auto store = Store::open(dir / "home/quellmark.db", LinkPolicy::RefuseFinalLink);
  ASSERT_TRUE(store) << store.error().full();
  ASSERT_TRUE(store->insert_trip(trip(1, TripStatus::Paused)));
  // The file lands in the real folder the link points to.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "real/quellmark.db"));
}

// A damaged database goes aside whole, its journal and index with it, under
// a name of its own each time; a link planted at one of the names is moved
// itself, never followed.
TEST(MoveAsideDamaged, TheFileAndItsCompanionsAreKeptUnderNewNames) {
  TempDir dir;
  const std::string victim = dir.write("victim", "precious\n");
  dir.write("data/quellmark.db", "not a database");
  dir.write("data/quellmark.db-wal", "journal");
  // The shared-memory companion is a link to the victim, so moving it must rename the link itself.
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "data/quellmark.db-shm").c_str()), 0);

  // Returns the new path of the main file; its companions move to that path plus the same
  // suffixes.
  auto first = move_aside_damaged(dir / "data/quellmark.db");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(std::filesystem::path(*first).filename().string().starts_with("quellmark.db.damaged-"));
  EXPECT_EQ(TempDir::read(*first), "not a database");
  EXPECT_EQ(TempDir::read(*first + "-wal"), "journal");
  EXPECT_TRUE(std::filesystem::is_symlink(*first + "-shm"));
  EXPECT_EQ(TempDir::read(victim), "precious\n");
  // None of the three names may remain, not even as a dangling link.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(dir / ("data/quellmark.db" + std::string(suffix)))));
  }

  dir.write("data/quellmark.db", "damaged again");
  // A second damaged file must get a new name and leave the first moved copy untouched.
  auto second = move_aside_damaged(dir / "data/quellmark.db");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(TempDir::read(*second), "damaged again");
  EXPECT_EQ(TempDir::read(*first), "not a database");
}

}  // namespace
}  // namespace quellmark
