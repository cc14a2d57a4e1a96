// Watch sessions under the service, through the built engine with a stand-in
// eslogger: trips waiting for the app's decision and what each decision
// does, restarts on request and on a change of console user, failed
// sessions and their retry, the update watchdog, and the end by SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"

namespace quellmark::testing {
namespace {

using nlohmann::json;

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kDaemonUser = 1;  // "daemon" on Debian

std::string reply(const std::string& socket, const std::string& line) { return ask(socket, line + "\n").value_or("?"); }

std::string decide(const std::string& socket, int64_t trip, const std::string& choice) {
  return reply(socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"{}"}})", trip, choice));
}

const std::string kOk = "{\"ok\":true,\"error\":null}\n";

json status_when(const std::string& socket, const std::function<bool(const json&)>& ready,
                 std::chrono::milliseconds limit = 10s) {
  json last;
  wait_until(
      [&] {
        last = status_of(socket);
        return !last.empty() && ready(last);
      },
      limit);
  return last;
}

json watching(const std::string& socket) {
  return status_when(socket, [](const json& s) { return s["state"] == "watching"; });
}

uint32_t owner_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : UINT32_MAX;
}

// A copy of sleep under an agent's name, so the engine takes it for one.
std::string agent_program(const ServiceFixture& f, const std::string& name) {
  const std::string path = f.tmp / name;
  std::filesystem::copy_file("/bin/sleep", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The stand-in sensor replays `lines` in the first session only.
void replay_once(const ServiceFixture& f, const std::string& lines) {
  const std::string events = f.tmp.write("events.jsonl", lines);
  f.eslogger(fmt::format("if [ ! -e '{0}.done' ]; then : > '{0}.done'; cat '{0}'; fi", events));
}

TEST(DaemonSession, TripsAwaitTheAppsDecisionAndEachDecisionActs) {
  ServiceFixture f;
  const std::string exe = agent_program(f, "claude");
  Child kill_me({exe, "60"}), resume_me({exe, "60"}), undo_me({exe, "60"});

  // The last agent also moved two files out of the protected folder.
  std::filesystem::create_directories(f.tmp / "outside");
  for (const char* name : {"r1", "r2"}) {
    f.tmp.write("outside/" + std::string(name), name);
  }
  std::string lines;
  for (const Child* agent : {&kill_me, &resume_me, &undo_me}) {
    for (int i = 0; i < 5; ++i) lines += unlink_line(agent->pid(), exe, f.proj + "/gone" + std::to_string(i));
  }
  for (const char* name : {"r1", "r2"}) {
    lines += rename_line(undo_me.pid(), exe, f.proj + "/" + name, f.tmp / "outside", name);
  }
  replay_once(f, lines);

  auto daemon = f.start();
  ASSERT_TRUE(daemon->wait_log("watching for root\n"));
  json s = status_when(f.socket, [](const json& s) { return s["pending"].size() == 3; });
  ASSERT_EQ(s["pending"].size(), 3u) << s.dump();
  EXPECT_EQ(s["state"], "watching");
  EXPECT_EQ(s["user"], "root");
  EXPECT_EQ(s["mode"], "protect");
  EXPECT_EQ(s["sensor"], "eslogger");
  EXPECT_EQ(s["protected"], json::array({f.proj}));
  EXPECT_EQ(s["events"], 17);
  EXPECT_EQ(s["recorded"], 17);
  EXPECT_EQ(s["backups"], json::parse(fmt::format(R"([{{"root":"{}","ts_ms":null,"complete":false}}])", f.proj)));
  const json& first = s["pending"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["actor_label"], "claude");
  EXPECT_EQ(first["actor_pid"], kill_me.pid());
  EXPECT_EQ(first["command"], "claude");
  EXPECT_EQ(first["reason"], "mass_delete");
  EXPECT_EQ(first["count"], 5);
  EXPECT_EQ(first["window_secs"], 60);
  EXPECT_EQ(first["samples"], json::array({f.proj + "/gone4", f.proj + "/gone3", f.proj + "/gone2", f.proj + "/gone1"}));
  EXPECT_EQ(first["paused"], json::array({kill_me.pid()}));
  for (const Child* agent : {&kill_me, &resume_me, &undo_me}) EXPECT_TRUE(agent->wait_state('T'));

  // "leave" keeps the trip waiting; a trip is decided once.
  EXPECT_EQ(decide(f.socket, 1, "leave"), kOk);
  EXPECT_EQ(status_of(f.socket)["pending"].size(), 3u);
  EXPECT_EQ(decide(f.socket, 1, "kill"), kOk);
  EXPECT_EQ(decide(f.socket, 1, "kill"), "{\"ok\":false,\"error\":\"trip 1 is not waiting for a decision\"}\n");
  EXPECT_EQ(decide(f.socket, 2, "resume"), kOk);
  EXPECT_EQ(decide(f.socket, 3, "undo"), kOk);
  EXPECT_TRUE(kill_me.wait_state('Z'));
  EXPECT_TRUE(resume_me.wait_state('S'));
  EXPECT_TRUE(undo_me.wait_state('Z'));

  // The undo marks its trip "undone" a moment before its counts are in.
  s = status_when(f.socket, [](const json& s) {
    return s["recent"].size() == 3 && s["recent"][0]["status"] == "undone" && !s["recent"][0]["restored"].is_null();
  });
  EXPECT_EQ(s["pending"], json::array());
  ASSERT_EQ(s["recent"].size(), 3u) << s.dump();
  EXPECT_EQ(s["recent"][0]["id"], 3);
  EXPECT_EQ(s["recent"][0]["restored"], 2);  // the two moves reversed
  EXPECT_EQ(s["recent"][0]["not_restored"], 5);  // deletions without a snapshot
  EXPECT_EQ(s["recent"][1]["status"], "resumed");
  EXPECT_EQ(s["recent"][1]["restored"], nullptr);
  EXPECT_EQ(s["recent"][2]["status"], "stopped");
  EXPECT_EQ(TempDir::read(f.proj + "/r1"), "r1");

  // reload: a new session, with its own counters and nothing pending.
  const uint64_t since = s["since_ms"];
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  ASSERT_TRUE(daemon->wait_log("watching for root\n", 2));
  s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
  EXPECT_GT(s["since_ms"].get<uint64_t>(), since);
  EXPECT_EQ(s["events"], 0);
  EXPECT_EQ(s["recent"].size(), 3u);
  EXPECT_EQ(s["recent"][0]["restored"], nullptr);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.socket));
  EXPECT_EQ(daemon->count("session ended"), 0u);
  EXPECT_EQ(daemon->count("Quellmark stopped."), 2u);
}

TEST(DaemonSession, AFailedSessionIsClassifiedAndRetried) {
  ServiceFixture f;
  f.eslogger("echo 'eslogger: ERROR: Not permitted to create an ES Client' >&2; exit 1");
  auto daemon = f.start();
  const std::string message = "macOS sends Quellmark no file events: give it Full Disk Access.";
  ASSERT_TRUE(daemon->wait_log("session ended: " + message + "\n"));
  const json s = status_of(f.socket);
  EXPECT_EQ(s["state"], "needs_full_disk_access");
  EXPECT_EQ(s["error"], message);
  EXPECT_EQ(s["sensor"], "eslogger");  // the last session's fields stay
  EXPECT_EQ(daemon->count("watching for root\n"), 1u);

  // After the pause the session is tried again, and fails the same way.
  ASSERT_TRUE(daemon->wait_log("watching for root\n", 2, 13s));
  ASSERT_TRUE(daemon->wait_log("session ended: ", 2));
  EXPECT_EQ(daemon->terminate(), 0);
}

TEST(DaemonSession, ReloadEndsThePauseAfterAFailure) {
  ServiceFixture f;
  const std::string later = f.tmp / "later";
  f.config("", later);
  auto daemon = f.start();
  ASSERT_TRUE(daemon->wait_log(
      "session ended: None of the protected folders exists. Choose folders in ~/.quellmark/config.toml.\n"));
  EXPECT_EQ(status_of(f.socket)["state"], "no_folders");

  ASSERT_TRUE(std::filesystem::create_directory(later));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  const json s = watching(f.socket);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(s["state"], "watching");
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["protected"], json::array({later}));
  EXPECT_EQ(daemon->terminate(), 0);
}

TEST(DaemonSession, FollowsTheConsoleUser) {
  ServiceFixture f;
  const std::string console = f.tmp.write("console", "");
  const Env env{{"QUELLMARK_USER", std::nullopt}, {"QUELLMARK_TEST_CONSOLE", console}};
  auto daemon = f.start(env);
  ASSERT_TRUE(wait_until([&] { return status_of(f.socket).value("state", "") == "waiting_for_login"; }));

  // A login is seen at once after a reload, without waiting out the 5 s.
  ASSERT_EQ(::chown(console.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("watching for nobody\n", 1, 3s));
  json s = watching(f.socket);
  EXPECT_EQ(s["user"], "nobody");
  EXPECT_EQ(owner_of(f.socket), kNobody);

  // The console user may talk to the service; another user may not, even
  // through a socket file opened to everyone.
  ASSERT_EQ(::chmod(f.socket.c_str(), 0666), 0);
  EXPECT_EQ(ask_as(kNobody, f.socket, "{\"cmd\":\"decide\",\"trip\":1,\"choice\":\"kill\"}\n"),
            "{\"ok\":false,\"error\":\"trip 1 is not waiting for a decision\"}\n");
  EXPECT_EQ(ask_as(kDaemonUser, f.socket, "{\"cmd\":\"reload\"}\n"), "");
  ASSERT_EQ(::chmod(f.socket.c_str(), 0600), 0);

  ASSERT_EQ(::chown(console.c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n", 1, 4s));
  ASSERT_TRUE(daemon->wait_log("watching for daemon\n"));
  s = status_when(f.socket, [](const json& s) { return s["user"] == "daemon" && s["state"] == "watching"; });
  EXPECT_EQ(s["user"], "daemon");
  EXPECT_EQ(owner_of(f.socket), kDaemonUser);

  // Logging out ends the session; the state says so within the watchdog's 2 s.
  ASSERT_EQ(::chown(console.c_str(), 0, 0), 0);
  s = status_when(f.socket, [](const json& s) { return s["state"] == "waiting_for_login"; }, 4s);
  EXPECT_EQ(s["state"], "waiting_for_login");
  EXPECT_EQ(s["user"], nullptr);
  EXPECT_EQ(daemon->count("session ended"), 0u);
  EXPECT_EQ(daemon->terminate(), 0);
}

TEST(DaemonSession, AnUpdateWaitsForThePendingTrip) {
  ServiceFixture f;
  const std::string engine = f.tmp / "quellmark-engine";
  std::filesystem::copy_file(QUELLMARK_ENGINE_PATH, engine);
  ::chmod(engine.c_str(), 0755);
  const std::string exe = agent_program(f, "codex");
  Child agent({exe, "60"});
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += unlink_line(agent.pid(), exe, f.proj + "/f" + std::to_string(i));
  replay_once(f, lines);

  EngineProcess daemon({"daemon", "--socket", f.socket}, f.env(), f.tmp / "daemon.log", engine);
  ASSERT_TRUE(wait_until([&] { return status_of(f.socket).value("pending", json::array()).size() == 1; }));

  // The new version replaces the file the service runs from.
  std::filesystem::copy_file(QUELLMARK_ENGINE_PATH, engine + ".new");
  std::filesystem::rename(engine + ".new", engine);
  std::this_thread::sleep_for(6s);  // at least one look at the executable
  EXPECT_FALSE(daemon.wait_exit(0ms));
  EXPECT_EQ(daemon.count("the app was updated"), 0u);

  EXPECT_EQ(decide(f.socket, 1, "kill"), kOk);
  EXPECT_EQ(daemon.wait_exit(8s), 0);
  EXPECT_EQ(daemon.count("the app was updated or removed: restarting\n"), 1u);
  EXPECT_EQ(daemon.count("session ended"), 0u);
  EXPECT_TRUE(agent.wait_state('Z'));
}

}  // namespace
}  // namespace quellmark::testing
