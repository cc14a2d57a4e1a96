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
#include <memory>

#include <gtest/gtest.h>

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
using testing::manifest_of;
using testing::status_of;
using testing::eventually;

const std::string kSensorDir = std::string(QUELLMARK_BINARY_DIR) + "/platform/linux/eslogger";

// The service with the real sensor watching f.proj under `config`, once the
// copy taken at the session's start (what undo will read) is there.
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
  return daemon;
}

// A copy of bash named like an agent, running `script`.
Child run_agent(testing::ServiceFixture& f, const std::string& script) {
  const std::string agent = f.tmp / "claude";
  fs::copy_file("/bin/bash", agent);
  ::chmod(agent.c_str(), 0755);
  return Child({agent, f.tmp.write("agent.sh", script)});
}

// The first trip to wait for a decision is the agent's: "stop and undo" is
// chosen for it and ends with every file restored.
void stop_and_undo_the_agents_trip(const testing::ServiceFixture& f, testing::EngineProcess& daemon) {
  json pending;
  ASSERT_TRUE(eventually("a trip to wait for a decision", [&] {
    const json s = status_of(f.socket);
    if (!s.contains("pending") || s["pending"].empty()) return false;
    pending = s["pending"][0];
    return true;
  })) << daemon.log();
  EXPECT_EQ(pending["actor_label"], "claude");
  const int64_t trip = pending["id"].get<int64_t>();
  EXPECT_EQ(ask(f.socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"undo"}})", trip) + "\n"),
            "{\"ok\":true,\"error\":null}\n");

  json outcome;
  ASSERT_TRUE(eventually("the undo's outcome", [&] {
    for (const json& r : status_of(f.socket).value("recent", json::array())) {
      if (r["id"] == trip && !r["restored"].is_null()) outcome = r;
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
sleep 1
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

  Child run = run_agent(f, fmt::format("sleep 1\nmv '{proj}/src' '{out}/src' && rm -rf '{out}/src'\nsleep 60\n",
                                       fmt::arg("proj", f.proj), fmt::arg("out", outside)));
  stop_and_undo_the_agents_trip(f, *daemon);
  EXPECT_EQ(manifest_of(f.proj), before) << daemon->log();
  EXPECT_EQ(status_of(f.socket).value("recent", json::array()).size(), 1u) << daemon->log();
  EXPECT_EQ(daemon->terminate(), 0);
}

}  // namespace
}  // namespace quellmark
