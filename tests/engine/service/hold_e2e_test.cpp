// The pause that holds until the user decides, end to end as a user meets
// it: the service with the real sensor protects a folder, an agent deletes
// its files one by one and trips, and from then on nothing more is deleted
// while the trip is undecided, whoever tries to continue the agent (tmux,
// which continues a stopped pane at once; a supervisor sending SIGCONT), and
// whether the agent is traced by somebody else, runs many threads, or
// outlives its session. Each decision through the control socket then ends
// the pause as it says. Needs root, the built sensor, tmux and strace.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "engine/store/store.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"

namespace quellmark::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSensorDir = std::string(QUELLMARK_BINARY_DIR) + "/platform/linux/eslogger";
constexpr int kAgentFiles = 400;
constexpr int kControlFiles = 400;

// Deletes the files of the folder $1 one by one, each with an rm of its own,
// then waits: an agent's shell at work.
constexpr const char* kOneByOne =
    "cd \"$1\" || exit 1\n"
    "for f in *; do rm -f -- \"$f\"; done\n"
    "sleep 600\n";

size_t count_in(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

char state_of(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string decide(const std::string& socket, int64_t trip, const std::string& choice) {
  return ask(socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"{}"}})", trip, choice) + "\n").value_or("?");
}

const std::string kOk = "{\"ok\":true,\"error\":null}\n";

// A tmux server of the test's own, its socket in the test's folder, ended
// with the test.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() {
    (void)run_binary("/usr/bin/tmux", {"-S", socket_, "kill-server"});
    ::unlink(socket_.c_str());
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // `argv` as the command of a new session's only pane: the pane's own
  // process, whose stop tmux answers with SIGCONT to the pane's group.
  void run(const std::vector<std::string>& argv) const {
    std::string command = "exec";
    for (const std::string& arg : argv) command += " '" + arg + "'";
    const RunResult r =
        run_binary("/usr/bin/tmux", {"-S", socket_, "new-session", "-d", "-x", "80", "-y", "24", command});
    ASSERT_EQ(r.status, 0) << r.err;
  }

 private:
  std::string socket_;
};

// The service with the real sensor protecting a folder of files for the
// agent; beside it, outside, the files of a control that deletes at the
// agent's pace and is never paused.
class Scene {
 public:
  explicit Scene(bool snapshots = false) {
    for (int i = 0; i < kAgentFiles; ++i) f.tmp.write(fmt::format("proj/files/f{:04}", i), "x");
    for (int i = 0; i < kControlFiles; ++i) f.tmp.write(fmt::format("outside/c{:04}", i), "x");
    f.tmp.write("data/config.toml", fmt::format("[thresholds]\nmax_deletes = 50\nmax_renames = 100\nwindow_secs = 60\n"
                                                "[scope]\nprotected = [\"{}\"]\n[snapshots]\nenabled = {}\n",
                                                f.proj, snapshots));
    const char* path = std::getenv("PATH");
    daemon =
        std::make_unique<EngineProcess>(std::vector<std::string>{"daemon", "--socket", f.socket},
                                        f.env({{"PATH", kSensorDir + ":" + std::string(path ? path : "/usr/bin:/bin")},
                                               {"QUELLMARK_TEST_SNAPSHOT_STORE", f.tmp / "store"}}),
                                        f.tmp / "daemon.log");
    EXPECT_TRUE(eventually("the service watching", [&] {
      return status_of(f.socket).value("state", "") == "watching";
    })) << log();
    if (snapshots) {
      EXPECT_TRUE(eventually("a first copy recorded", [&] {
        auto store = Store::open_existing(f.data);
        auto rows = store ? store->list_snapshots() : Result<std::vector<SnapshotRow>>(std::vector<SnapshotRow>{});
        return rows && !rows->empty();
      })) << log();
    }
    EXPECT_TRUE(f.sensor_delivers()) << log();
  }

  // A copy of `program` named like an agent, so the engine takes it for one.
  std::string as_agent(const std::string& program) const {
    const std::string path = f.tmp / "claude";
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> one_by_one_agent() const {
    return {as_agent("/bin/bash"), f.tmp.write("agent.sh", kOneByOne), f.proj + "/files"};
  }
  std::string agent_files() const { return f.proj + "/files"; }

  // The agent's trip, once it waits for a decision.
  json pending_trip() {
    json trip;
    EXPECT_TRUE(eventually("the agent's trip", [&] {
      const json s = status_of(f.socket);
      if (!s.contains("pending") || s["pending"].empty()) return false;
      trip = s["pending"][0];
      return true;
    })) << log();
    return trip;
  }

  // While the control provably deletes 100 files at the agent's pace, the
  // agent deletes none, and its trip still waits, naming it paused.
  void expect_nothing_deleted(const json& trip) {
    Child control({"/bin/bash", f.tmp.write("control.sh", kOneByOne), f.tmp / "outside"});
    // Its first 20 let whatever the agent had under way before the pause end.
    ASSERT_TRUE(eventually("the control's first 20 deletions",
                           [&] { return count_in(f.tmp / "outside") <= kControlFiles - 20; }));
    const size_t before = count_in(agent_files());
    ASSERT_TRUE(eventually("the control's next 100 deletions",
                           [&] { return count_in(f.tmp / "outside") <= kControlFiles - 120; }));
    EXPECT_EQ(count_in(agent_files()), before) << "deleted while the trip was undecided\n" << log();
    const json s = status_of(f.socket);
    ASSERT_EQ(s["pending"].size(), 1u) << s.dump();
    EXPECT_EQ(s["pending"][0]["id"], trip["id"]);
    EXPECT_EQ(s["pending"][0]["running"], json::array()) << s.dump();
    EXPECT_NE(s["pending"][0]["paused"], json::array()) << s.dump();
  }

  std::string log() const { return daemon->log(); }

  ServiceFixture f;
  std::unique_ptr<EngineProcess> daemon;
};

bool can_run() { return ::geteuid() == 0 && fs::exists(kSensorDir + "/eslogger"); }

// How the agent runs, and who would continue it.
enum class Run {
  TmuxPane,    // tmux continues its pane's group as soon as it sees it stop
  Supervised,  // a program outside its tree sends SIGCONT to its group every 5 ms
  Traced,      // strace -f follows it: it cannot be held, only stopped again
  Threads,     // 16 threads calling unlinkat
};

struct Case {
  const char* name;
  Run run;
  const char* choice;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HoldEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(HoldEndToEnd, NothingIsDeletedUntilTheDecisionWhichEndsThePause) {
  const Case& c = GetParam();
  if (!can_run()) GTEST_SKIP() << "needs root and the built sensor";
  if (c.run == Run::TmuxPane && !fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  if (c.run == Run::Traced && !fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  if (c.run == Run::Threads && !fs::exists(QUELLMARK_DELETER_PATH)) GTEST_SKIP() << "no deleting program here";
  const bool undo = std::string(c.choice) == "undo";
  Scene scene(/*snapshots=*/undo);

  std::unique_ptr<Tmux> tmux;
  std::unique_ptr<Child> agent, supervisor;
  switch (c.run) {
    case Run::TmuxPane:
      tmux = std::make_unique<Tmux>(scene.f.tmp / "tmux.sock");
      tmux->run(scene.one_by_one_agent());
      break;
    case Run::Supervised: agent = std::make_unique<Child>(scene.one_by_one_agent()); break;
    case Run::Traced: {
      std::vector<std::string> argv{"/usr/bin/strace", "-f", "-o", "/dev/null"};
      for (const std::string& arg : scene.one_by_one_agent()) argv.push_back(arg);
      agent = std::make_unique<Child>(argv);
      break;
    }
    case Run::Threads:
      agent = std::make_unique<Child>(std::vector<std::string>{scene.as_agent(QUELLMARK_DELETER_PATH), "threads", "16",
                                                               scene.agent_files(), "20000"});
      break;
  }
  if (c.run == Run::Supervised) {
    supervisor = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "while kill -CONT -- \"-$1\" 2>/dev/null; do sleep 0.005; done", "sh",
                                 std::to_string(agent->pid())});
  }

  const json trip = scene.pending_trip();
  ASSERT_FALSE(trip.is_null());
  EXPECT_EQ(trip["actor_label"], "claude");
  const int64_t actor = trip["actor_pid"];
  scene.expect_nothing_deleted(trip);
  // Held where it can be: only a tracer's stop looks the same, and the
  // traced agent cannot be held.
  if (c.run != Run::Traced) {
    EXPECT_EQ(state_of(actor), 't') << scene.log();
  }

  const size_t before = count_in(scene.agent_files());
  EXPECT_EQ(decide(scene.f.socket, trip["id"], c.choice), kOk);
  if (std::string(c.choice) == "resume") {
    // Let go, it counts anew and trips again every 50 files: each of those
    // trips is let continue too, until it has finished.
    EXPECT_TRUE(eventually("every file deleted, each trip resumed",
                           [&] {
                             for (const json& again : status_of(scene.f.socket).value("pending", json::array())) {
                               (void)decide(scene.f.socket, again["id"], "resume");
                             }
                             return count_in(scene.agent_files()) == 0;
                           }))
        << count_in(scene.agent_files()) << " files left\n"
        << scene.log();
    return;
  }
  EXPECT_TRUE(eventually("the actor to end", [&] { return state_of(actor) == 'Z' || state_of(actor) == '?'; }))
      << "still there";
  if (!undo) {
    EXPECT_EQ(count_in(scene.agent_files()), before);
    return;
  }
  EXPECT_TRUE(eventually("the undo's outcome", [&] {
    for (const json& r : status_of(scene.f.socket).value("recent", json::array())) {
      if (r["id"] == trip["id"] && !r["restored"].is_null()) return true;
    }
    return false;
  })) << scene.log();
  EXPECT_EQ(count_in(scene.agent_files()), static_cast<size_t>(kAgentFiles)) << scene.log();
}

INSTANTIATE_TEST_SUITE_P(Runs, HoldEndToEnd,
                         ::testing::Values(Case{"TmuxPaneResumed", Run::TmuxPane, "resume"},
                                           Case{"TmuxPaneStopped", Run::TmuxPane, "kill"},
                                           Case{"TmuxPaneStoppedAndUndone", Run::TmuxPane, "undo"},
                                           Case{"SupervisedStopped", Run::Supervised, "kill"},
                                           Case{"TracedStopped", Run::Traced, "kill"},
                                           Case{"ThreadsStopped", Run::Threads, "kill"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A session that ends without a decision (a reload here) leaves the agent
// held; the next session takes its trip over, still held, and nothing is
// deleted in between.
TEST(HoldEndToEnd, AHeldTripOutlivesAReload) {
  if (!can_run()) GTEST_SKIP() << "needs root and the built sensor";
  Scene scene;
  Child agent(scene.one_by_one_agent());
  const json trip = scene.pending_trip();
  ASSERT_FALSE(trip.is_null());
  const uint64_t since = status_of(scene.f.socket)["since_ms"];

  EXPECT_EQ(ask(scene.f.socket, R"({"cmd":"reload"})"
                                "\n")
                .value_or("?"),
            kOk);
  ASSERT_TRUE(scene.daemon->wait_log("restarting the watch session\n"));
  EXPECT_EQ(agent.state(), 't') << "not held between the sessions";
  ASSERT_TRUE(eventually("the next session to take the trip over", [&] {
    const json s = status_of(scene.f.socket);
    return s.value("since_ms", uint64_t{0}) > since && s["pending"].size() == 1;
  })) << scene.log();
  scene.expect_nothing_deleted(trip);
  EXPECT_EQ(agent.state(), 't');
  // The command line's resume cannot lift it, and says so rather than
  // claiming it did.
  const RunResult resumed = run_engine({"--lang", "en", "resume", std::to_string(agent.pid())});
  EXPECT_EQ(resumed.status, 1);
  EXPECT_NE(resumed.err.find("is held by the Quellmark session that paused it"), std::string::npos) << resumed.err;
  EXPECT_EQ(agent.state(), 't');
  EXPECT_EQ(decide(scene.f.socket, trip["id"], "kill"), kOk);
  EXPECT_TRUE(agent.wait_ended());
}

}  // namespace
}  // namespace quellmark::testing
