// The `undo` and `snapshot` commands through the built engine.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/trip_journal.h"
#include "engine/recovery/trip_record.h"
#include "tests/engine/recovery/undo_fixture.h"
#include "tests/support/run_binary.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::run_engine;
using testing::RunOptions;
using testing::TempDir;
using testing::UndoFixture;

// Root's folder copies go to "store" beside the home, in a folder named by
// the engine's own uid.
std::string copy_home_in(const std::string& home) { return home + "/store/" + std::to_string(::geteuid()); }

// Points the engine at the test's own data folder, home and copy store, which matches
// `copy_home_in`. It forces English and clears SUDO_USER, LC_ALL and LANG, so neither the caller's
// locale nor a sudo user changes the output or the paths.
RunOptions env_for(const std::string& data_dir, const std::string& home) {
  RunOptions options;
  options.env = {{"QUELLMARK_DATA_DIR", data_dir},
                 {"HOME", home},
                 {"SUDO_USER", std::nullopt},
                 {"QUELLMARK_LANG", "en"},
                 {"LC_ALL", std::nullopt},
                 {"LANG", std::nullopt},
                 {"QUELLMARK_TEST_SNAPSHOT_STORE", home + "/store"}};
  return options;
}

// A trip that deleted one file, moved one out, and deleted one that no
// snapshot holds.
struct RecordedTrip {
  // `id` is the trip recorded by the constructor.
  UndoFixture f;
  int64_t id = 0;

  // Protects the project and takes a snapshot of it holding kept.txt and moved.txt. It then
  // deletes one file, moves the other outside the project, and records a delete of never.txt,
  // which the snapshot never held. The events are 1 to 3 ms after the snapshot, so the snapshot
  // predates all of them.
  RecordedTrip() {
    f.tmp.write("data/config.toml", fmt::format("[scope]\nprotected = [\"{}\"]\n", f.proj));
    f.write("kept.txt", "kept");
    f.write("moved.txt", "moved");
    fs::create_directories(copy_home_in(f.tmp.path()));
    // `folder_snapshot` returns a result that holds an optional row, so both layers must be
    // present.
    auto row = folder_snapshot(f.store, copy_home_in(f.tmp.path()), f.proj, "manual");
    EXPECT_TRUE(row && row->has_value());
    const int64_t s = (*row)->ts_ms;
    // Each change is made on disk directly, then recorded with `f.event` as the watcher would have
    // recorded it.
    fs::remove(f.proj + "/kept.txt");
    f.event("delete", f.proj + "/kept.txt", s + 1);
    fs::rename(f.proj + "/moved.txt", f.tmp / "moved.txt");
    f.event("rename", f.proj + "/moved.txt", s + 2, f.tmp / "moved.txt");
    f.event("delete", f.proj + "/never.txt", s + 3);
    // The trip's window starts at its first event.
    id = f.trip(s + 1);
  }
};

// Of the three events, kept.txt is restored from the snapshot, moved.txt is moved back, and
// never.txt has no snapshot.
TEST(UndoCommand, DryRunThenUndoThenUnknownTrip) {
  RecordedTrip trip;
  UndoFixture& f = trip.f;
  const auto options = env_for(f.data, f.tmp.path());
  const std::string id = std::to_string(trip.id);

  auto dry = run_engine({"undo", id, "--dry-run"}, options);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "[dry run] Undo of trip " + id +
                         ":\n"
                         "  events examined:         3\n"
                         "  restored:                1\n"
                         "  moves reversed:          1\n"
                         "  already in place:        0\n"
                         "  no snapshot:             1\n"
                         "  files it created (kept): 0\n"
                         "\n");
  // The dry run changed nothing: the file is still gone and the status is unchanged.
  EXPECT_FALSE(fs::exists(f.proj + "/kept.txt"));
  EXPECT_EQ(f.status_of(trip.id), "stopped");

  // `--lang it` overrides QUELLMARK_LANG=en from the environment.
  auto italian = run_engine({"--lang", "it", "undo", id, "--dry-run"}, options);
  EXPECT_EQ(italian.status, 0) << italian.err;
  EXPECT_EQ(italian.out, "[prova] Annullamento dell'intervento " + id +
                             ":\n"
                             "  eventi esaminati:        3\n"
                             "  ripristinati:            1\n"
                             "  spostamenti annullati:   1\n"
                             "  già presenti:            0\n"
                             "  senza istantanea:        1\n"
                             "  file creati (lasciati):  0\n"
                             "\n");

  // The real undo restores both files; with never.txt still unrestored, the trip ends as
  // partly_undone.
  auto undo = run_engine({"undo", id}, options);
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_THAT(undo.out, ::testing::StartsWith("Undo of trip " + id + ":\n"));
  EXPECT_EQ(TempDir::read(f.proj + "/kept.txt"), "kept");
  EXPECT_EQ(TempDir::read(f.proj + "/moved.txt"), "moved");
  EXPECT_EQ(f.status_of(trip.id), "partly_undone");

  // An unknown trip exits with 1 and writes only to stderr.
  auto unknown = run_engine({"undo", "99"}, options);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("trip 99 not found"));
}

// A trip whose undo did not run in its session (or could not finish) has
// root's own journal: the command works from it, whatever became of the
// rows, and only a journal of this very trip is taken.
TEST(UndoCommand, TakesRootsJournalOverTheRows) {
  // Each pass writes a journal holding the trip's events and roots, then empties the events and
  // snapshots tables. After that, only the journal can show what the trip did.
  for (const bool same_trip : {true, false}) {
    SCOPED_TRACE(same_trip);
    RecordedTrip trip;
    UndoFixture& f = trip.f;
    auto events = f.store.events_for_actor_since(testing::kActorPid, 0);
    ASSERT_TRUE(events);
    auto row = f.store.trip_by_id(trip.id);
    ASSERT_TRUE(row && *row);
    TripRecord record;
    record.id = trip.id;
    // The two journals differ only in the actor pid, so here the pid is what ties a journal to its
    // trip.
    record.actor_pid = same_trip ? testing::kActorPid : testing::kActorPid + 7;
    record.ts_ms = (*row)->ts_ms;
    record.first_event_ms = (*row)->first_event_ms;
    record.roots = {f.proj};
    // Any event that is not a rename is kept as a delete.
    for (const EventRow& e : *events) {
      record.events.push_back({e.ts_ms, e.pid, e.op == "rename" ? KeptEvent::Op::Rename : KeptEvent::Op::Delete, e.path,
                               e.path_to.value_or("")});
    }
    // The journal is written into the same copy home where the engine keeps root's copies.
    ASSERT_TRUE(journal::Writer::create(copy_home_in(f.tmp.path()), record));
    // The agent empties the timeline of the trip's events.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((f.data + "/quellmark.db").c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "DELETE FROM events; DELETE FROM snapshots;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);

    auto undo = run_engine({"undo", std::to_string(trip.id)}, env_for(f.data, f.tmp.path()));
    EXPECT_EQ(undo.status, 0) << undo.err;
    if (same_trip) {
      EXPECT_THAT(undo.out, ::testing::HasSubstr("  restored:                1\n"));
      EXPECT_THAT(undo.out, ::testing::HasSubstr("  moves reversed:          1\n"));
      EXPECT_EQ(TempDir::read(f.proj + "/kept.txt"), "kept");
      EXPECT_EQ(TempDir::read(f.proj + "/moved.txt"), "moved");
      // Once the undo has done its work, the journal is gone.
      EXPECT_EQ(journal::read(copy_home_in(f.tmp.path()), trip.id), std::nullopt) << "kept once its work was done";
    } else {
      // Another trip's journal under the number: the rows decide, and there are none.
      EXPECT_THAT(undo.out, ::testing::HasSubstr("  events examined:         0\n"));
      EXPECT_FALSE(fs::exists(f.proj + "/kept.txt"));
    }
  }
}

// Without a database the command fails, and it does not create the data folder either.
TEST(UndoCommand, FailsWithoutADatabase) {
  TempDir tmp;
  auto result = run_engine({"undo", "1"}, env_for(tmp / "data", tmp.path()));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, ::testing::HasSubstr("no data yet"));
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

// Three protected folders, where the middle one does not exist: it is skipped silently, so only
// two lines are printed, in config order.
TEST(SnapshotCommand, CopiesEachExistingProtectedFolder) {
  TempDir tmp;
  tmp.write("work/a.txt", "a");
  tmp.write("other/b.txt", "b");
  const std::string data = tmp / "data";
  const std::string config = tmp.write("config.toml", fmt::format("[scope]\nprotected = [\"{}\", \"{}\", \"{}\"]\n",
                                                                  tmp / "work", tmp / "missing", tmp / "other"));
  auto options = env_for(data, tmp.path());
  // Italian applies to the printed output and to the reason stored with each snapshot row.
  options.env["QUELLMARK_LANG"] = "it";

  auto result = run_engine({"snapshot", "--config", config}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  // Each line reads "source → copy (seconds with one decimal)".
  const std::regex line_shape("(.+) \u2192 (.+) \\([0-9]+\\.[0-9] s\\)");
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // The printed sources are canonical paths.
  const std::string roots[] = {fs::canonical(tmp / "work"), fs::canonical(tmp / "other")};
  const std::string files[] = {"/a.txt", "/b.txt"};
  for (size_t i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line_shape)) << lines[i];
    EXPECT_EQ(m[1].str(), roots[i]);
    // Every copy must lie inside the engine's own copy home.
    EXPECT_TRUE(is_copy_location(copy_home_in(tmp.path()), m[2].str())) << m[2].str();
    EXPECT_TRUE(fs::exists(m[2].str() + files[i]));
  }

  auto store = Store::open_existing(data);
  ASSERT_TRUE(store);
  auto rows = store->list_snapshots();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The reason is stored in the chosen language.
  for (const auto& row : *rows) EXPECT_EQ(row.reason, "manuale");
}

// Even when there is nothing to copy, the database and its nested data folders are created.
TEST(SnapshotCommand, WithNoFolderPrintsNothingButCreatesTheDatabase) {
  TempDir tmp;
  const std::string data = tmp / "data/nested";
  const std::string config = tmp.write("config.toml", fmt::format("[scope]\nprotected = [\"{}\"]\n", tmp / "missing"));
  auto result = run_engine({"snapshot", "--config", config}, env_for(data, tmp.path()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(fs::exists(data + "/quellmark.db"));
}

}  // namespace
}  // namespace quellmark
