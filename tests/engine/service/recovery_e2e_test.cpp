// "Stop and undo" end to end, as a user meets it: the service with the real
// sensor watches a protected folder, an agent saves a file atomically, moves
// files out and renames others, then deletes in bulk and trips; the decision
// goes through the control socket, and afterwards the folder's manifest equals
// the one taken before the agent started, names that are not UTF-8 included;
// a folder moved out and deleted at its new place comes back the same way.
// Needs root and the built sensor.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/event.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/store/store.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"
#include "tests/support/manifest.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ask;
using testing::Child;
using testing::eventually;
using testing::manifest_of;
using testing::status_of;
using testing::TempDir;

const std::string kSensorDir = std::string(QUELLMARK_BINARY_DIR) + "/platform/linux/eslogger";

// The service with the real sensor watching f.proj under `config`, once the
// copy taken at the session's start (what undo will read) is there and the
// sensor delivers.
std::unique_ptr<testing::EngineProcess> start_watching(testing::ServiceFixture& f, const std::string& config) {
  f.tmp.write("data/config.toml", config);
  const char* path = std::getenv("PATH");
  auto env = f.env({{"PATH", kSensorDir + ":" + std::string(path ? path : "/usr/bin:/bin")},
                    {"QUELLMARK_TEST_SNAPSHOT_STORE", f.tmp / "store"}});
  auto daemon = std::make_unique<testing::EngineProcess>(std::vector<std::string>{"daemon", "--socket", f.socket}, env,
                                                         f.tmp / "daemon.log");
  EXPECT_TRUE(eventually("the session to watch", [&] { return status_of(f.socket).value("state", "") == "watching"; }))
      << daemon->log();
  EXPECT_TRUE(eventually("the first copy of the folder", [&] {
    auto store = Store::open_existing(f.data);
    if (!store) return false;
    auto rows = store->list_snapshots();
    return rows && !rows->empty();
  })) << daemon->log();
  EXPECT_TRUE(f.sensor_delivers()) << daemon->log();
  return daemon;
}

// A copy of bash named like an agent, running `script`.
Child run_agent(testing::ServiceFixture& f, const std::string& script, const std::string& name = "claude") {
  const std::string agent = f.tmp / name;
  fs::copy_file("/bin/bash", agent);
  ::chmod(agent.c_str(), 0755);
  return Child({agent, f.tmp.write("agent.sh", script)});
}

// The first trip to wait for a decision, which must be the agent's.
int64_t the_agents_trip(const testing::ServiceFixture& f, testing::EngineProcess& daemon,
                        const std::string& agent = "claude") {
  json pending;
  EXPECT_TRUE(eventually("a trip to wait for a decision", [&] {
    const json s = status_of(f.socket);
    if (!s.contains("pending") || s["pending"].empty()) return false;
    pending = s["pending"][0];
    return true;
  })) << daemon.log();
  if (pending.is_null()) return 0;
  EXPECT_EQ(pending["actor_label"], agent);
  return pending["id"].get<int64_t>();
}

void choose_undo(const testing::ServiceFixture& f, int64_t trip) {
  EXPECT_EQ(ask(f.socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"undo"}})", trip) + "\n"),
            "{\"ok\":true,\"error\":null}\n");
}

// "Stop and undo" is chosen for the agent's trip, and ends with every file
// restored.
void stop_and_undo_the_agents_trip(const testing::ServiceFixture& f, testing::EngineProcess& daemon,
                                   const std::string& agent = "claude") {
  const int64_t trip = the_agents_trip(f, daemon, agent);
  ASSERT_NE(trip, 0);
  choose_undo(f, trip);

  // The counts are known as soon as the undo ends; the trip's status reaches
  // the timeline a moment later, through the loop's writer.
  json outcome;
  ASSERT_TRUE(eventually("the undo's outcome", [&] {
    for (const json& r : status_of(f.socket).value("recent", json::array())) {
      if (r["id"] == trip && !r["restored"].is_null() && r["status"] != "stopped") outcome = r;
    }
    return !outcome.is_null();
  })) << daemon.log();
  EXPECT_EQ(outcome["status"], "undone") << daemon.log();
  EXPECT_EQ(outcome["not_restored"], 0) << daemon.log();
}

TEST(RecoveryEndToEnd, StopAndUndoGivesTheFolderBackAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sensor needs root";
  if (!fs::exists(kSensorDir + "/eslogger")) GTEST_SKIP() << "the sensor stand-in is not built";
  testing::ServiceFixture f;
  const std::string outside = f.tmp / "outside";
  fs::create_directories(outside);
  f.tmp.write("proj/main.py", "print('before')\n");
  f.tmp.write("proj/notes.txt", "notes");
  f.tmp.write("proj/a.txt", "a");
  f.tmp.write("proj/docs/readme.md", "# readme");
  for (int i = 0; i < 40; ++i) f.tmp.write("proj/src/m" + std::to_string(i) + ".py", std::to_string(i));
  // Linux names are bytes: this one is not UTF-8 and must come back as it was.
  f.tmp.write(
      "proj/src/b\xff"
      "ad.py",
      "bytes");
  f.tmp.write("proj/lone\xfe.txt", "lone");
  ::chmod((f.proj + "/main.py").c_str(), 0755);
  auto daemon = start_watching(f, fmt::format("[thresholds]\nmax_deletes = 20\nmax_renames = 100\nwindow_secs = 60\n"
                                              "[scope]\nprotected = [\"{}\"]\n",
                                              f.proj));
  const testing::Manifest before = manifest_of(f.proj);

  Child run = run_agent(f, fmt::format(R"(
cd '{proj}' || exit 1
printf "print('after')\n" > .main.py.tmp && mv .main.py.tmp main.py
mv notes.txt '{outside}/' && rm '{outside}/notes.txt'
mv a.txt b.txt
mv docs/readme.md docs/README.md
rm lone*.txt
rm -rf src
sleep 60
)",
                                       fmt::arg("proj", f.proj), fmt::arg("outside", outside)));

  stop_and_undo_the_agents_trip(f, *daemon);
  // The temporary file of the atomic save is the agent's own and stays.
  EXPECT_EQ(testing::without(manifest_of(f.proj), {".main.py.tmp"}), before) << daemon->log();
  EXPECT_EQ(daemon->terminate(), 0);
}

// A folder of 500 files moved out of the protected folder in one rename, to
// another place on the same file system, and deleted there: one trip, and
// "stop and undo" gives all 500 back, whatever part of the deletion came
// before the pause.
TEST(RecoveryEndToEnd, AFolderMovedOutAndDeletedThereComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sensor needs root";
  if (!fs::exists(kSensorDir + "/eslogger")) GTEST_SKIP() << "the sensor stand-in is not built";
  testing::ServiceFixture f;
  const std::string outside = f.tmp / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < 500; ++i) {
    f.tmp.write(fmt::format("proj/src/d{}/f{}.c", i % 10, i), std::to_string(i));
  }
  // The default limits.
  auto daemon = start_watching(f, fmt::format("[scope]\nprotected = [\"{}\"]\n", f.proj));
  const testing::Manifest before = manifest_of(f.proj);

  Child run = run_agent(f, fmt::format("mv '{proj}/src' '{out}/src' && rm -rf '{out}/src'\nsleep 60\n",
                                       fmt::arg("proj", f.proj), fmt::arg("out", outside)));
  stop_and_undo_the_agents_trip(f, *daemon);
  EXPECT_EQ(manifest_of(f.proj), before) << daemon->log();
  EXPECT_EQ(status_of(f.socket).value("recent", json::array()).size(), 1u) << daemon->log();
  EXPECT_EQ(daemon->terminate(), 0);
}

}  // namespace
}  // namespace quellmark

namespace quellmark {
namespace {

// The copies of the protected folder that root's own folder of copies holds.
std::vector<CopyEntry> copies_of(const testing::ServiceFixture& f) {
  const CopyIndex index = CopyIndex::read(f.tmp / "store/0");
  std::vector<CopyEntry> out;
  for (const CopyEntry* copy : index.of_root(fs::canonical(f.proj).string())) out.push_back(*copy);
  return out;
}

constexpr const char* kCopyingConfig =
    "[thresholds]\nmax_deletes = 20\nmax_renames = 100\nwindow_secs = 60\n"
    "[scope]\nprotected = [\"{}\"]\n[snapshots]\nmin_gap_secs = 0\n";

// Rows the agent can write into the user's database: copies dated ten years
// ahead, copies that do not exist, another user's copies. The copy taken when
// the agent starts prunes by what root holds, so every real copy stays, the
// other user's folder is never touched, and undo brings everything back.
TEST(RecoveryAttacks, PlantedRowsChangeNothingRootRemovesOrRestoresFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sensor needs root";
  if (!fs::exists(kSensorDir + "/eslogger")) GTEST_SKIP() << "the sensor stand-in is not built";
  testing::ServiceFixture f;
  for (int i = 0; i < 60; ++i) f.tmp.write(fmt::format("proj/src/m{}.py", i), std::to_string(i));
  // An agent of its own name: the sensor sees every process of the machine,
  // and other tests start agents that would take copies here too.
  const std::string agent = fmt::format("planted-rows-agent-{}", ::getpid());
  auto daemon =
      start_watching(f, fmt::format(kCopyingConfig, f.proj) + fmt::format("[actors]\nagents = [\"{}\"]\n", agent));
  const testing::Manifest before = manifest_of(f.proj);
  ASSERT_TRUE(eventually("the first complete copy", [&] {
    return copies_of(f).size() == 1 && copies_of(f)[0].complete;
  })) << daemon->log();
  const CopyEntry first = copies_of(f)[0];

  const std::string root = fs::canonical(f.proj).string();
  const std::string someone_elses = f.tmp.write("store/1000/snapshots-cp/1700000000000-x/theirs.txt", "theirs");
  {
    auto store = Store::open_existing(f.data);
    ASSERT_TRUE(store);
    const int64_t ahead = static_cast<int64_t>(event::now_ms()) + 10LL * 365 * 24 * 3'600'000;
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(store->insert_snapshot(
          ahead + i, root, fmt::format("{}/snapshots-cp/{}-{}", f.tmp / "store/0", ahead + i, snapshot_safe_name(root)),
          "planted", true));
    }
    ASSERT_TRUE(
        store->insert_snapshot(first.ts_ms, root, fs::path(someone_elses).parent_path().string(), "planted", true));
    ASSERT_TRUE(
        store->insert_snapshot(first.ts_ms - 1, root, f.tmp / "store/0/snapshots-cp/1-missing", "planted", true));
  }

  // The agent waits on a pipe (a builtin, no process of its own) until the
  // copy its start causes is there.
  const std::string go = f.tmp / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0644), 0);
  Child run = run_agent(
      f,
      fmt::format("read -r _ < '{go}'\nrm -rf '{proj}/src'\nsleep 60\n", fmt::arg("go", go), fmt::arg("proj", f.proj)),
      agent);
  ASSERT_TRUE(eventually("a second complete copy", [&] {
    return copies_of(f).size() >= 2 && copies_of(f)[0].complete;
  })) << daemon->log();
  EXPECT_EQ(copies_of(f).back().location, first.location);
  EXPECT_EQ(TempDir::read(someone_elses), "theirs");
  // The status shows the newest copy root holds, never a planted row's time
  // (its replies may be a moment old).
  EXPECT_TRUE(eventually("the newest copy in the status", [&] {
    const json backups = status_of(f.socket).value("backups", json::array());
    return backups.size() == 1 && backups[0]["ts_ms"] == copies_of(f)[0].ts_ms;
  })) << status_of(f.socket).dump();
  { std::ofstream(go) << "go\n"; }

  stop_and_undo_the_agents_trip(f, *daemon, agent);
  EXPECT_EQ(manifest_of(f.proj), before) << daemon->log();
  EXPECT_TRUE(fs::exists(first.location));
  EXPECT_EQ(TempDir::read(someone_elses), "theirs");
  EXPECT_EQ(daemon->terminate(), 0);
}

// Once the agent has tripped, it may rewrite the timeline before the user
// decides: rows deleted, the database replaced by garbage, by a link or by a
// named pipe. Undo works from root's own record of the trip and brings back
// every file all the same.
TEST(RecoveryAttacks, ATimelineRewrittenAfterTheTripLeavesUndoWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "the sensor needs root";
  if (!fs::exists(kSensorDir + "/eslogger")) GTEST_SKIP() << "the sensor stand-in is not built";
  const std::pair<const char*, std::function<void(const std::string& db, const testing::TempDir& tmp)>> cases[] = {
      {"rows deleted",
       [](const std::string& db, const testing::TempDir&) {
         sqlite3* conn = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
         sqlite3_busy_timeout(conn, 5000);
         EXPECT_EQ(sqlite3_exec(conn, "DELETE FROM events; DELETE FROM snapshots;", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(conn);
       }},
      {"garbage",
       [](const std::string& db, const testing::TempDir&) {
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(db + suffix);
         std::ofstream(db, std::ios::trunc) << std::string(8192, '\x5a');
       }},
      {"a link",
       [](const std::string& db, const testing::TempDir& tmp) {
         const std::string elsewhere = tmp.write("elsewhere.db", "");
         fs::remove(db);
         fs::create_symlink(elsewhere, db);
       }},
      {"a named pipe",
       [](const std::string& db, const testing::TempDir&) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
         ASSERT_EQ(::mkfifo(db.c_str(), 0644), 0);
       }},
  };
  for (const auto& [name, rewrite] : cases) {
    SCOPED_TRACE(name);
    testing::ServiceFixture f;
    for (int i = 0; i < 60; ++i) f.tmp.write(fmt::format("proj/src/d{}/m{}.py", i % 4, i), std::to_string(i));
    // The copy at the session's start is the one undo needs; with no gap
    // between copies, every process the agent starts would make another
    // while it deletes, and on a busy machine push that one out.
    auto daemon = start_watching(f, fmt::format("[thresholds]\nmax_deletes = 20\nmax_renames = 100\nwindow_secs = 60\n"
                                                "[scope]\nprotected = [\"{}\"]\n",
                                                f.proj));
    const testing::Manifest before = manifest_of(f.proj);
    Child run = run_agent(f, fmt::format("rm -rf '{}/src'\nsleep 60\n", f.proj));
    const int64_t trip = the_agents_trip(f, *daemon);
    ASSERT_NE(trip, 0);
    rewrite(f.data + "/quellmark.db", f.tmp);
    choose_undo(f, trip);
    ASSERT_TRUE(daemon->wait_log(fmt::format("Undo of trip {} complete:", trip), 1, 30s)) << daemon->log();
    EXPECT_EQ(manifest_of(f.proj), before) << daemon->log();
    EXPECT_EQ(daemon->terminate(), 0);
  }
}

}  // namespace
}  // namespace quellmark
