// Watch sessions under the service, through the built engine with a stand-in
// eslogger: trips waiting for the app's decision and what each decision
// does, restarts on request and on a change of console user, failed
// sessions and their retry, the update watchdog, and the end by SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/programs.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"

namespace quellmark::testing {
namespace {

using nlohmann::json;

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kDaemonUser = 1;  // "daemon" on Debian

std::string decide(const std::string& socket, int64_t trip, const std::string& choice) {
  return reply(socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"{}"}})", trip, choice));
}

const std::string kOk = "{\"ok\":true,\"error\":null}\n";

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

// A file of the deletions that trip `agent` (the fixture's limit of five),
// for the stand-in sensor to replay.
std::string tripping_deletions(const ServiceFixture& f, const Child& agent, const std::string& exe) {
  std::string lines;
  for (int i = 0; i < 5; ++i) lines += unlink_line(agent.pid(), exe, f.proj + "/gone" + std::to_string(i));
  return f.tmp.write("events.jsonl", lines);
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
  EXPECT_EQ(s["uid"], 0);
  EXPECT_EQ(s["mode"], "protect");
  EXPECT_EQ(s["sensor"], "eslogger");
  EXPECT_EQ(s["protected"], json::array({f.proj}));
  EXPECT_EQ(s["thresholds"], json::parse(R"({"window_secs":60,"max_deletes":5,"max_renames":100})"));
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
  EXPECT_EQ(first["samples"],
            json::array({f.proj + "/gone4", f.proj + "/gone3", f.proj + "/gone2", f.proj + "/gone1"}));
  EXPECT_EQ(first["paused"], json::array({kill_me.pid()}));
  for (const Child* agent : {&kill_me, &resume_me, &undo_me}) EXPECT_TRUE(agent->wait_state('t')) << "not held";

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

  // The undo's counts and its trip's status come in apart. Five deletions
  // had no copy to come back from: the trip is partly undone.
  s = status_when(f.socket, [](const json& s) {
    return s["recent"].size() == 3 && s["recent"][0]["status"] == "partly_undone" &&
           !s["recent"][0]["restored"].is_null();
  });
  EXPECT_EQ(s["pending"], json::array());
  ASSERT_EQ(s["recent"].size(), 3u) << s.dump();
  EXPECT_EQ(s["recent"][0]["id"], 3);
  EXPECT_EQ(s["recent"][0]["restored"], 2);      // the two moves reversed
  EXPECT_EQ(s["recent"][0]["not_restored"], 5);  // deletions without a snapshot
  EXPECT_EQ(s["recent"][1]["status"], "resumed");
  EXPECT_EQ(s["recent"][1]["restored"], nullptr);
  EXPECT_EQ(s["recent"][2]["status"], "stopped");
  EXPECT_EQ(TempDir::read(f.proj + "/r1"), "r1");

  // reload: a new session, with its own counters and nothing pending; the
  // undo's outcome stays on show, for the app that waits for it.
  const uint64_t since = s["since_ms"];
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  ASSERT_TRUE(daemon->wait_log("watching for root\n", 2));
  s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
  EXPECT_GT(s["since_ms"].get<uint64_t>(), since);
  EXPECT_EQ(s["events"], 0);
  EXPECT_EQ(s["recent"].size(), 3u);
  EXPECT_EQ(s["pending"], json::array());
  EXPECT_EQ(s["recent"][0]["restored"], 2);
  EXPECT_EQ(s["recent"][1]["restored"], nullptr);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.socket));
  EXPECT_EQ(daemon->count("session ended"), 0u);
  EXPECT_EQ(daemon->count("Quellmark stopped."), 2u);
}

// A trip still paused when its session ends is offered again by the next
// session on the same data folder, whether a reload or the sensor's failure
// ended it; its processes stay stopped all along and are decided there.
TEST(DaemonSession, APausedTripOutlivesItsSession) {
  ServiceFixture f;
  const std::string exe = agent_program(f, "claude");
  Child agent({exe, "60"});
  const std::string events = tripping_deletions(f, agent, exe);
  // The first sensor replays the deletions and then fails.
  f.eslogger(fmt::format("if [ ! -e '{0}.done' ]; then : > '{0}.done'; cat '{0}'; exit 1; fi", events));
  auto daemon = f.start();
  json s = status_when(f.socket, [](const json& s) { return s["pending"].size() == 1; });
  ASSERT_EQ(s["pending"].size(), 1u) << s.dump();
  ASSERT_TRUE(agent.wait_state('t')) << "not held";

  ASSERT_TRUE(daemon->wait_log("session ended: eslogger ended.\n"));
  EXPECT_EQ(daemon->count("still paused"), 0u);  // carried on, not given up
  s = status_when(f.socket, [](const json& s) { return s["state"] == "watching" && s["pending"].size() == 1; });
  ASSERT_EQ(s["pending"].size(), 1u) << s.dump();
  EXPECT_EQ(s["pending"][0]["id"], 1);
  EXPECT_EQ(s["pending"][0]["paused"], json::array({agent.pid()}));
  EXPECT_EQ(agent.state(), 't') << "not held from one session to the next";

  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  s = status_when(f.socket, [](const json& s) { return s["state"] == "watching" && s["pending"].size() == 1; });
  ASSERT_EQ(s["pending"].size(), 1u) << s.dump();
  EXPECT_EQ(agent.state(), 't') << "not held from one session to the next";

  EXPECT_EQ(decide(f.socket, 1, "kill"), kOk);
  EXPECT_TRUE(agent.wait_state('Z'));
  s = status_when(f.socket,
                  [](const json& s) { return !s["recent"].empty() && s["recent"][0]["status"] == "stopped"; });
  EXPECT_EQ(s["recent"][0]["status"], "stopped");
  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_EQ(daemon->count("still paused"), 0u);
}

// An undo answered "ok" runs even when a reload follows at once, and its
// outcome is shown by the next session.
TEST(DaemonSession, AnUndoAnsweredOkOutlivesAReload) {
  ServiceFixture f;
  const std::string exe = agent_program(f, "claude");
  Child agent({exe, "60"});
  std::filesystem::create_directories(f.tmp / "outside");
  std::string lines;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "r" + std::to_string(i);
    f.tmp.write("outside/" + name, name);
    lines += rename_line(agent.pid(), exe, f.proj + "/" + name, f.tmp / "outside", name);
  }
  f.tmp.write("data/config.toml", fmt::format("[thresholds]\nmax_deletes = 100\nmax_renames = 5\nwindow_secs = 60\n"
                                              "[scope]\nprotected = [\"{}\"]\n[snapshots]\nenabled = false\n",
                                              f.proj));
  replay_once(f, lines);
  auto daemon = f.start();
  ASSERT_EQ(status_when(f.socket, [](const json& s) { return s["pending"].size() == 1; })["pending"].size(), 1u);

  EXPECT_EQ(decide(f.socket, 1, "undo"), kOk);
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  const json s = status_when(f.socket, [](const json& s) {
    return s["state"] == "watching" && !s["recent"].empty() && !s["recent"][0]["restored"].is_null();
  });
  ASSERT_FALSE(s["recent"].empty()) << s.dump();
  EXPECT_EQ(s["recent"][0]["restored"], 5) << s.dump();
  EXPECT_EQ(s["recent"][0]["not_restored"], 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TempDir::read(f.proj + "/r" + std::to_string(i)), "r" + std::to_string(i));
  EXPECT_TRUE(agent.wait_state('Z'));
  EXPECT_EQ(daemon->terminate(), 0);
}

// When the service itself ends, nobody is left to decide about a trip it
// kept: its log names the processes.
TEST(DaemonSession, TheServicesEndNamesTheProcessesStillPaused) {
  ServiceFixture f;
  const std::string exe = agent_program(f, "claude");
  Child agent({exe, "60"});
  f.eslogger(fmt::format("cat '{}'; exit 1", tripping_deletions(f, agent, exe)));
  auto daemon = f.start();
  ASSERT_TRUE(daemon->wait_log("session ended: "));
  EXPECT_TRUE(agent.wait_state('t')) << "not held";
  EXPECT_EQ(daemon->terminate(), 0);
  // No longer held by a service that has gone, but still stopped.
  EXPECT_TRUE(agent.wait_state('T'));
  EXPECT_EQ(daemon->count(fmt::format("Warning: these processes are still paused: {}. To resume them: "
                                      "sudo quellmark resume <pid>\n",
                                      agent.pid())),
            1u)
      << daemon->log();
}

TEST(DaemonSession, AFailedSessionIsClassifiedAndRetried) {
  ServiceFixture f;
  f.eslogger("echo 'eslogger: ERROR: Not permitted to create an ES Client' >&2; exit 1");
  auto daemon = f.start();
  const std::string message = platform::sensor_denied_message();
  ASSERT_TRUE(daemon->wait_log("session ended: " + message + "\n"));
  const json s = status_of(f.socket);
  EXPECT_EQ(s["state"], "needs_full_disk_access");
  EXPECT_EQ(s["error"], message);
  EXPECT_EQ(s["sensor"], "eslogger");  // the last session's fields stay
  EXPECT_EQ(daemon->count("watching for root\n"), 1u);

  // After the pause the session is tried again, and fails the same way.
  ASSERT_TRUE(daemon->wait_log("watching for root\n", 2));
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
  // The log says so a moment before the status does.
  EXPECT_EQ(status_when(f.socket, [](const json& s) { return s["state"] == "no_folders"; })["state"], "no_folders");

  ASSERT_TRUE(std::filesystem::create_directory(later));
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  const json s = watching(f.socket);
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
  ASSERT_TRUE(eventually("the service to wait for a login",
                         [&] { return status_of(f.socket).value("state", "") == "waiting_for_login"; }));

  // After a reload the service looks for the console user again. The data
  // folder and the protected folder are the user's own (the engine protects
  // no one else's).
  ASSERT_EQ(::chown(f.data.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(f.proj.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(console.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(reply(f.socket, R"({"cmd":"reload"})"), kOk);
  ASSERT_TRUE(daemon->wait_log("watching for nobody\n"));
  json s = watching(f.socket);
  EXPECT_EQ(s["user"], "nobody");
  EXPECT_EQ(owner_of(f.socket), kNobody);

  // The console user may talk to the service (only the app may let a paused
  // program continue); another user may not, even through a socket file
  // opened to everyone.
  ASSERT_EQ(::chmod(f.socket.c_str(), 0666), 0);
  EXPECT_TRUE(ask_as(kNobody, f.socket, "{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"version\":"));
  EXPECT_TRUE(ask_as(kNobody, f.socket, "{\"cmd\":\"decide\",\"trip\":1,\"choice\":\"resume\"}\n")
                  .starts_with("{\"ok\":false,\"error\":\"Only the installed Quellmark app can let a paused program "
                               "continue"));
  EXPECT_EQ(ask_as(kDaemonUser, f.socket, "{\"cmd\":\"reload\"}\n"), "");
  ASSERT_EQ(::chmod(f.socket.c_str(), 0600), 0);

  ASSERT_EQ(::chown(f.data.c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_EQ(::chown(f.proj.c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_EQ(::chown(console.c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  ASSERT_TRUE(daemon->wait_log("watching for daemon\n"));
  s = status_when(f.socket, [](const json& s) { return s["user"] == "daemon" && s["state"] == "watching"; });
  EXPECT_EQ(s["user"], "daemon");
  EXPECT_EQ(owner_of(f.socket), kDaemonUser);

  // Logging out ends the session; the state says so.
  ASSERT_EQ(::chown(console.c_str(), 0, 0), 0);
  s = status_when(f.socket, [](const json& s) { return s["state"] == "waiting_for_login"; });
  EXPECT_EQ(s["state"], "waiting_for_login");
  EXPECT_EQ(s["user"], nullptr);
  EXPECT_EQ(daemon->count("session ended"), 0u);
  EXPECT_EQ(daemon->terminate(), 0);
}

// With a login manager the console device says nothing: the user in front
// of the screen's seat is served, and a switch of user is followed.
TEST(DaemonSession, FollowsTheUserInFrontOfTheScreen) {
  ServiceFixture f;
  const std::string console = f.tmp.write("console", "");  // root's, as on Linux
  const std::string sessions = f.tmp / "sessions";
  const auto in_front = [&](const std::string& list) { f.tmp.write("sessions", list); };
  in_front(fmt::format("seat0 {} user active\n", kNobody));
  // The data folder and the protected folder are the user's own (the engine
  // protects no one else's).
  ASSERT_EQ(::chown(f.data.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(f.proj.c_str(), kNobody, kNobody), 0);
  const Env env{{"QUELLMARK_USER", std::nullopt},
                {"QUELLMARK_TEST_CONSOLE", console},
                {"QUELLMARK_TEST_LOGIN_SESSIONS", sessions}};
  auto daemon = f.start(env);
  ASSERT_TRUE(daemon->wait_log("watching for nobody\n"));
  EXPECT_EQ(watching(f.socket)["user"], "nobody");
  EXPECT_EQ(owner_of(f.socket), kNobody);

  // Another user switches in; the first one's session stays open behind.
  ASSERT_EQ(::chown(f.data.c_str(), kDaemonUser, kDaemonUser), 0);
  ASSERT_EQ(::chown(f.proj.c_str(), kDaemonUser, kDaemonUser), 0);
  in_front(fmt::format("seat0 {} user online\nseat0 {} user active\n", kNobody, kDaemonUser));
  ASSERT_TRUE(daemon->wait_log("restarting the watch session\n"));
  ASSERT_TRUE(daemon->wait_log("watching for daemon\n"));
  const json s = status_when(f.socket, [](const json& s) { return s["user"] == "daemon" && s["state"] == "watching"; });
  EXPECT_EQ(s["user"], "daemon");
  EXPECT_EQ(owner_of(f.socket), kDaemonUser);

  // Both log out: back to the login screen, nobody to serve.
  in_front(fmt::format("seat0 {} greeter active\n", kDaemonUser));
  const json gone = status_when(f.socket, [](const json& s) { return s["state"] == "waiting_for_login"; });
  EXPECT_EQ(gone["state"], "waiting_for_login");
  EXPECT_EQ(gone["user"], nullptr);
  EXPECT_EQ(daemon->terminate(), 0);
}

// As `uid`: connects to `socket`, then execs `program` (the app), while a
// child that holds the same connection sends `line` once the exec has
// happened. What the server answered the child, or "connect failed".
std::string exec_after_connect(uint32_t uid, const std::string& socket, const std::string& line,
                               const std::string& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Takes in the child when the exec'd program ends without waiting for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::close(out[0]);
    const pid_t peer = ::fork();
    if (peer == 0) {
      if (!become(uid)) _exit(2);
      const int fd = connect_to(socket);
      if (fd < 0) {
        (void)!::write(out[1], "connect failed", 14);
        _exit(0);
      }
      int gate[2];
      if (::pipe2(gate, O_CLOEXEC) != 0) _exit(2);
      if (::fork() == 0) {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) > 0) {
        }  // the end of the gate: the peer's exec closed its side
        exchange_into(fd, line, out[1]);
        _exit(0);
      }
      ::close(gate[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execl(program.c_str(), program.c_str(), socket.c_str(), "{\"cmd\":\"status\"}\n", nullptr);
      _exit(127);
    }
    ::close(out[1]);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  ::close(out[1]);
  return read_then_reap(out[0], helper);
}

// Who may change what, over the socket, by the credentials the kernel took
// when each peer connected: root anything; the console user's program that
// runs with the app's group (made here, and named by the test build) lets a
// paused program continue and restarts the session; the console user's
// other programs read the status and may only stop. A program that connects
// and then execs the app, handing the connection to a child, is still the
// program that connected.
TEST(DaemonSession, OnlyRootAndTheAppsGroupLetAPausedProgramContinue) {
  AppGroupService service{kNobody};
  if (!service.group.made()) GTEST_SKIP() << "needs root to make a group";
  ServiceFixture& f = service.f;
  const std::string& app = service.app;
  const std::string plain = client_copy(f.tmp, "elsewhere/quellmark");
  auto daemon = service.start();
  ASSERT_TRUE(daemon->wait_log("watching for nobody\n"));
  ASSERT_EQ(watching(f.socket)["state"], "watching");
  ASSERT_EQ(::chmod(f.socket.c_str(), 0666), 0);  // so that another user may try

  const std::string status = R"({"cmd":"status"})"
                             "\n";
  const std::string resume = R"({"cmd":"decide","trip":1,"choice":"resume"})"
                             "\n";
  const std::string kill = R"({"cmd":"decide","trip":1,"choice":"kill"})"
                           "\n";
  const std::string reload = R"({"cmd":"reload"})"
                             "\n";
  // Carried out: the trip is just not there.
  const std::string decided = "{\"ok\":false,\"error\":\"trip 1 is not waiting for a decision\"}\n";
  const auto refused = [](const char* what) {
    return fmt::format(
        "{{\"ok\":false,\"error\":\"Only the installed Quellmark app can {}, and this program is not "
        "it (a copy of the app run from elsewhere lacks the app's group). {}\"}}\n",
        what,
        std::string_view(what).starts_with("apply")
            ? "The settings take effect the next time protection starts."
            : "Open Quellmark from your application menu to decide, or stop the program.");
  };
  struct Case {
    const char* who;
    uint32_t uid;
    std::string program;
    bool exec_after_connect;
    std::string request;
    std::string reply;  // "status" for any status reply
  };
  const Case cases[] = {
      {"root, any program", 0, plain, false, resume, decided},
      {"the app", kNobody, app, false, status, "status"},
      {"the app", kNobody, app, false, resume, decided},
      {"another program of the console user", kNobody, plain, false, status, "status"},
      {"another program of the console user", kNobody, plain, false, kill, decided},
      {"another program of the console user", kNobody, plain, false, resume, refused("let a paused program continue")},
      {"another program of the console user", kNobody, plain, false, reload,
       refused("apply changed settings right away")},
      {"a program that connects, then execs the app", kNobody, app, true, resume,
       refused("let a paused program continue")},
      {"a program that connects, then execs the app", kNobody, app, true, reload,
       refused("apply changed settings right away")},
      {"the app run by another user", kDaemonUser, app, false, status, ""},
      {"the app run by another user", kDaemonUser, app, false, resume, ""},
      {"the app", kNobody, app, false, reload, kOk},  // last: it restarts the session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.who, c.request));
    const std::string got = c.exec_after_connect ? exec_after_connect(c.uid, f.socket, c.request, c.program)
                                                 : run_as(c.uid, c.program, f.socket, c.request);
    if (c.reply == "status") {
      EXPECT_TRUE(got.starts_with("{\"ok\":true,\"version\":")) << got;
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
  EXPECT_TRUE(daemon->wait_log("restarting the watch session\n"));
  EXPECT_EQ(daemon->terminate(), 0);
}

// The console user's programs, the agent among them, hold only their share
// of the service's connections: while one of them keeps 2,000 connections
// open, opening a new one for each the service closes, root and the app are
// answered every time.
TEST(DaemonSession, TheUsersIdleConnectionsLeaveRootAndTheAppAnswered) {
  AppGroupService service{kNobody};
  if (!service.group.made()) GTEST_SKIP() << "needs root to make a group";
  ServiceFixture& f = service.f;
  auto daemon = service.start();
  ASSERT_TRUE(daemon->wait_log("watching for nobody\n"));
  ASSERT_EQ(watching(f.socket)["state"], "watching");
  const pid_t hog = hold_connections(f.socket, kNobody, 2000);
  ASSERT_GT(hog, 0) << "the user's connections were not all made";

  const std::string decided = "{\"ok\":false,\"error\":\"trip 1 is not waiting for a decision\"}\n";
  int root_answered = 0, app_answered = 0;
  for (int i = 0; i < 20; ++i) {
    if (status_of(f.socket).value("state", "") == "watching") ++root_answered;
    if (run_as(kNobody, service.app, f.socket,
               R"({"cmd":"decide","trip":1,"choice":"resume"})"
               "\n") == decided) {
      ++app_answered;
    }
  }
  const bool held_all_along = ::waitpid(hog, nullptr, WNOHANG) == 0;
  ::kill(hog, SIGKILL);
  ::waitpid(hog, nullptr, 0);
  EXPECT_TRUE(held_all_along);
  EXPECT_EQ(root_answered, 20);
  EXPECT_EQ(app_answered, 20);
  EXPECT_EQ(daemon->terminate(), 0);
}

// The service takes up an update of its executable once the trip that
// waited for a decision is decided.
TEST(DaemonSession, AnUpdateRestartsTheServiceOnceThePendingTripIsDecided) {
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
  ASSERT_TRUE(eventually("the trip to be pending",
                         [&] { return status_of(f.socket).value("pending", json::array()).size() == 1; }));

  // The new version replaces the file the service runs from.
  std::filesystem::copy_file(QUELLMARK_ENGINE_PATH, engine + ".new");
  std::filesystem::rename(engine + ".new", engine);
  EXPECT_EQ(decide(f.socket, 1, "kill"), kOk);
  EXPECT_EQ(daemon.wait_exit(), 0);
  EXPECT_EQ(daemon.count("the app was updated or removed: restarting\n"), 1u);
  EXPECT_EQ(daemon.count("session ended"), 0u);
  EXPECT_TRUE(agent.wait_state('Z'));
}

}  // namespace
}  // namespace quellmark::testing
