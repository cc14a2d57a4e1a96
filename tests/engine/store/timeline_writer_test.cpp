/*
 * Tests the timeline writer, which holds event, trip and status rows until the SQLite store
 * accepts them and reports its state through a shared TimelineHealth. Each test makes a database
 * in a temporary folder, drives the writer through add_trip, add_event, set_status and
 * after_written, calls finish, and then reopens the store to check what landed. Lock blocks the
 * writer by holding a write transaction on a second connection.
 */
#include "engine/store/timeline_writer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Timestamp and path both carry n, so two rows are equal only for the same n; for example,
// row(200) has ts_ms 200 and path "/p/f200".
EventRow row(int n) {
  return EventRow{.ts_ms = n,
                  .pid = 42,
                  .exe = "/bin/rm",
                  .actor_pid = 42,
                  .actor_label = "rm",
                  .op = "delete",
                  .path = "/p/f" + std::to_string(n),
                  .path_to = std::nullopt};
}

// Uses actor pid 42, the same as row's events, and varies only the label so the tests can tell
// trips apart.
TripRow trip(const char* label) {
  return TripRow{.id = 0,
                 .ts_ms = 1,
                 .actor_pid = 42,
                 .actor_label = label,
                 .actor_exe = "/bin/rm",
                 .offender_pid = 42,
                 .offender_exe = "/bin/rm",
                 .reason = "mass_delete",
                 .count = 5,
                 .window_secs = 10,
                 .first_event_ms = 1,
                 .enforced = true,
                 .status = TripStatus::Paused};
}

// Holds an exclusive transaction until destruction closes the connection, which rolls it back;
// until then, other connections cannot write.
class Lock {
 public:
  explicit Lock(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~Lock() { sqlite3_close(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// While the database cannot take them, the rows wait in a bounded queue:
// the oldest events give way, trips and status changes never do, and once
// the lock is gone everything kept is written in order.
TEST(TimelineWriter, KeepsTheQueueBoundedDroppingOldestEventsNeverTrips) {
  testing::TempDir dir;
  const std::string db = dir / "quellmark.db";
  ASSERT_TRUE(Store::open(db));
  auto health = std::make_shared<TimelineHealth>();
  // With a cap of 100 and 300 events added, exactly the 200 oldest must go.
  auto writer = TimelineWriter::start({.db_path = db, .max_waiting_events = 100}, health);
  ASSERT_TRUE(writer) << writer.error().full();

  auto lock = std::make_unique<Lock>(db);
  // The trip is queued first, ahead of the events that overflow the cap, and must still survive.
  const int64_t id = (*writer)->add_trip(trip("claude"));
  for (int i = 0; i < 300; ++i) (*writer)->add_event(row(i));
  (*writer)->set_status(id, TripStatus::Stopped);
  std::atomic<int64_t> barrier_saw{0};
  (*writer)->after_written(id, [&](int64_t stored) { barrier_saw = stored; });
  (*writer)->send_pending();
  // 300 added minus 100 kept gives 200 dropped.
  ASSERT_TRUE(eventually("the writer to drop the 200 oldest events",
                         [&] { return health->degraded.load() && health->events_dropped.load() == 200; }));
  // The events kept, the trip, its status, the barrier.
  EXPECT_TRUE(eventually("103 rows waiting", [&] { return health->rows_waiting.load() == 100u + 3u; }));
  // The barrier waits for the trip's rows to be stored, and the lock still prevents that.
  EXPECT_EQ(barrier_saw.load(), 0) << "ran before its rows were written";

  lock.reset();
  // Recovery shows once the queued rows get through to the database.
  ASSERT_TRUE(eventually("the writer to recover", [&] { return !health->degraded.load(); }));
  // An empty not_run means every after_written callback ran within kPatience.
  const auto finished = (*writer)->finish(testing::kPatience);
  EXPECT_TRUE(finished.not_run.empty());
  EXPECT_EQ(barrier_saw.load(), id);

  auto store = Store::open(db);
  ASSERT_TRUE(store);
  auto stored = store->trip_by_id(id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, TripStatus::Stopped);
  auto events = store->events_for_actor_since(42, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 100u);
  // The survivors are the newest events, in the order they were added.
  EXPECT_EQ(events->front(), row(200));
  EXPECT_EQ(events->back(), row(299));
}

// The loop names its trips before the database has seen them. Should
// another session have taken that number meanwhile, the row goes under a
// free one, and what follows (status, undo) follows it there.
TEST(TimelineWriter, ATakenTripIdMovesTheRowAndWhatFollowsIt) {
  testing::TempDir dir;
  const std::string db = dir / "quellmark.db";
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_trip(trip("earlier")));
  }
  auto health = std::make_shared<TimelineHealth>();
  auto writer = TimelineWriter::start({.db_path = db}, health);
  ASSERT_TRUE(writer);
  {
    auto other = Store::open(db);
    ASSERT_TRUE(other->insert_trip(trip("another session")));  // takes id 2
  }
  // The writer still hands out 2 because it has not seen the other session's row.
  const int64_t id = (*writer)->add_trip(trip("ours"));
  EXPECT_EQ(id, 2);
  (*writer)->set_status(id, TripStatus::Resumed);
  std::atomic<int64_t> stored_as{0};
  (*writer)->after_written(id, [&](int64_t stored) { stored_as = stored; });
  (*writer)->finish(testing::kPatience);
  // When writing, the writer finds 2 taken and stores the row as 3; the callback receives the
  // stored id.
  EXPECT_EQ(stored_as.load(), 3);

  auto store = Store::open(db);
  auto theirs = store->trip_by_id(2);
  auto ours = store->trip_by_id(3);
  ASSERT_TRUE(theirs && *theirs && ours && *ours);
  EXPECT_EQ((*theirs)->actor_label, "another session");
  // It is still Paused because Resumed followed our row to 3 instead of landing on 2.
  EXPECT_EQ((*theirs)->status, TripStatus::Paused);
  EXPECT_EQ((*ours)->actor_label, "ours");
  EXPECT_EQ((*ours)->status, TripStatus::Resumed);
}

}  // namespace
}  // namespace quellmark
