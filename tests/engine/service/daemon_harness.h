// Drives the built engine as the background service: starts `daemon` in a
// test's temporary folder with a stand-in eslogger, talks to its control
// socket as the app would, and stops it with SIGTERM.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/run_binary.h"
#include "tests/support/socket_peers.h"
#include "tests/support/spawn_logged.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quellmark::testing {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// How a client talks: the parts are written one after another with `pause`
// between them; `close_write` then shuts the sending side.
struct ClientScript {
  std::vector<std::string> parts;
  std::chrono::milliseconds pause{0};
  bool close_write = false;
};

// Everything the server sent until it closed the connection; none when the
// connection could not be made.
inline std::optional<std::string> converse(int fd, const ClientScript& script) {
  for (size_t i = 0; i < script.parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(script.pause);
    (void)!::send(fd, script.parts[i].data(), script.parts[i].size(), MSG_NOSIGNAL);
  }
  if (script.close_write) ::shutdown(fd, SHUT_WR);
  // A server that never answers must not hang the test.
  const timeval limit{kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

inline std::optional<std::string> ask(const std::string& socket, const ClientScript& script) {
  const int fd = connect_to(socket);
  if (fd < 0) return std::nullopt;
  return converse(fd, script);
}

inline std::optional<std::string> ask(const std::string& socket, const std::string& line) {
  return ask(socket, ClientScript{{line}});
}

// In a forked child: sends `line` on the connection `fd` and copies what
// the server answers into `out`, until the server closes.
inline void exchange_into(int fd, const std::string& line, int out) {
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) (void)!::write(out, buf, static_cast<size_t>(n));
}

// Everything a child wrote into the pipe `in` until it closed, once the child
// `pid` has been reaped.
inline std::string read_then_reap(int in, pid_t pid) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(in);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// The same exchange from a process running as `uid`: what the server
// answered, or "connect failed".
inline std::string ask_as(uint32_t uid, const std::string& socket, const std::string& line) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!become(uid)) _exit(2);
    const int fd = connect_to(socket);
    if (fd < 0) {
      (void)!::write(out[1], "connect failed", 14);
      _exit(0);
    }
    exchange_into(fd, line, out[1]);
    _exit(0);
  }
  ::close(out[1]);
  return read_then_reap(out[0], pid);
}

// The exchange made by the program `program` (a copy of the stand-in client)
// running as `uid`: what the server answered, or "connect failed".
inline std::string run_as(uint32_t uid, const std::string& program, const std::string& socket,
                          const std::string& line) {
  if (uid == 0) return run_binary(program, {socket, line}).out;
  const std::string id = std::to_string(uid);
  return run_binary("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", program, socket, line})
      .out;
}

// The status reply; an empty object while the service does not answer.
inline nlohmann::json status_of(const std::string& socket) {
  const auto reply = ask(socket, std::string(R"({"cmd":"status"})") + "\n");
  if (!reply) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*reply, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The first status `ready` accepts. When none did in time the test fails
// here, and the last status seen is returned for the checks that follow.
inline nlohmann::json status_when(const std::string& socket, const std::function<bool(const nlohmann::json&)>& ready) {
  nlohmann::json last;
  EXPECT_TRUE(eventually("a status of the awaited kind",
                         [&] {
                           last = status_of(socket);
                           return !last.empty() && ready(last);
                         }))
      << "the last status: " << last.dump();
  return last;
}

// The reply to one request `line` (without its line feed); "?" without one.
inline std::string reply(const std::string& socket, const std::string& line) {
  return ask(socket, line + "\n").value_or("?");
}

// A process of the engine (the service) with its output in a file.
class EngineProcess {
 public:
  EngineProcess(const std::vector<std::string>& args, const Env& env, std::string log_path,
                std::string program = QUELLMARK_ENGINE_PATH)
      : log_path_(std::move(log_path)) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (const auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_logged(argv, env_text, log_path_);
  }
  ~EngineProcess() {
    if (pid_ > 0 && !status_) {
      // The whole group: the stand-in eslogger of a running session with it.
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return TempDir::read(log_path_); }

  size_t count(std::string_view needle) const {
    const std::string text = log();
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
  ::testing::AssertionResult wait_log(std::string_view needle, size_t times = 1,
                                      std::chrono::milliseconds limit = kPatience) const {
    ::testing::AssertionResult seen = eventually(
        fmt::format("the log to say \"{}\" {} times", needle, times), [&] { return count(needle) >= times; }, limit);
    if (!seen) seen << "; the log:\n" << log();
    return seen;
  }

  // The exit status (128 + signal when killed), once the process ended;
  // none while it runs on after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience) {
    if (status_) return status_;
    (void)eventually(
        "the service to end",
        [&] {
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        limit);
    return status_;
  }
  std::optional<int> terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
    return wait_exit();
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A folder for one service: the socket, the data folder with its
// configuration, a protected folder and a stand-in eslogger first on PATH.
struct ServiceFixture {
  TempDir tmp;
  std::string socket = tmp / "run/quellmark.sock";
  std::string data = tmp / "data";
  std::string proj = tmp / "proj";

  ServiceFixture() {
    // Reachable by the unprivileged users some tests log in as.
    ::chmod(tmp.path().c_str(), 0755);
    ::mkdir(proj.c_str(), 0755);
    ::mkdir(data.c_str(), 0755);
    config("");
    eslogger("");
  }

  // config.toml with the test's protected folder and small limits; `extra`
  // goes first (top-level keys).
  void config(const std::string& extra, const std::string& protected_dir = "") const {
    tmp.write("data/config.toml", fmt::format("{}\n[thresholds]\nmax_deletes = 5\nmax_renames = 100\nwindow_secs = 60\n"
                                              "[scope]\nprotected = [\"{}\"]\n[snapshots]\nenabled = false\n",
                                              extra, protected_dir.empty() ? proj : protected_dir));
  }

  // The stand-in sensor: `script` runs first, then it waits like a live
  // eslogger with nothing to report.
  void eslogger(const std::string& script) const {
    const std::string path = tmp.write("bin/eslogger", "#!/bin/sh\n" + script + "\nexec sleep 300\n");
    ::chmod(path.c_str(), 0755);
  }

  Env env(const Env& more = {}) const {
    Env out{{"PATH", tmp / "bin" + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"QUELLMARK_DATA_DIR", data},
            {"QUELLMARK_USER", "root"},
            // No login manager unless a test gives one: the console device decides.
            {"QUELLMARK_TEST_LOGIN_SESSIONS", tmp / "no-login-manager"},
            // Root's own folders (copies, the last working configuration) in
            // the test's folder, never shared with another test.
            {"QUELLMARK_TEST_SNAPSHOT_STORE", tmp / "store"},
            {"QUELLMARK_SOCKET", std::nullopt},
            // Root's copies and undo journals stay in the test's own folder.
            {"QUELLMARK_TEST_SNAPSHOT_STORE", tmp / "store"},
            {"QUELLMARK_LANG", "en"}};
    for (const auto& [k, v] : more) out[k] = v;
    return out;
  }

  std::unique_ptr<EngineProcess> start(const Env& more = {}) const {
    return std::make_unique<EngineProcess>(std::vector<std::string>{"daemon", "--socket", socket}, env(more),
                                           tmp / "daemon.log");
  }

  // With the real sensor, a session may watch before the sensor delivers:
  // waits until a file the test makes in the protected folder is recorded
  // (making files never trips anybody).
  ::testing::AssertionResult sensor_delivers() const {
    int probe = 0;
    return eventually("the sensor to deliver", [&] {
      tmp.write(fmt::format("proj/probe{}", probe++), "p");
      return status_of(socket).value("recorded", 0) > 0;
    });
  }
};

// A system group made for one test and removed at its end: the group a test
// build names as the app's.
class TestGroup {
 public:
  TestGroup() : name_(fmt::format("qm-test-{}-{}", ::getpid(), next_++)) {
    made_ = run_binary("/usr/sbin/groupadd", {"--system", name_}).status == 0;
    if (const group* g = made_ ? ::getgrnam(name_.c_str()) : nullptr) gid_ = g->gr_gid;
  }
  ~TestGroup() {
    if (made_) run_binary("/usr/sbin/groupdel", {name_});
  }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  bool made() const { return made_ && gid_ != 0; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  static inline int next_ = 0;
  std::string name_;
  bool made_ = false;
  gid_t gid_ = 0;
};

// A copy of the stand-in client at `name` below the fixture's folder, in a
// folder only root may change. With a group it runs with that group, as
// the installed app runs with its own: root's, the group's, mode 2755.
inline std::string client_copy(const TempDir& tmp, const std::string& name, std::optional<gid_t> group = {}) {
  const std::string path = tmp / name;
  const std::string folder = path.substr(0, path.rfind('/'));
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  std::filesystem::copy_file(QUELLMARK_TEST_CLIENT_PATH, path);
  ::chown(path.c_str(), 0, group.value_or(0));
  ::chmod(path.c_str(), group ? 02755 : 0755);
  return path;
}

// A service for the console user `uid` whose app runs with a group made
// for the test, named to the service as the app's group.
struct AppGroupService {
  explicit AppGroupService(uint32_t uid) : uid(uid) {}

  uint32_t uid;
  TestGroup group;
  ServiceFixture f;
  std::string app = group.made() ? client_copy(f.tmp, "libexec/quellmark", group.gid()) : "";

  std::unique_ptr<EngineProcess> start(const Env& more = {}) {
    const std::string console = f.tmp.write("console", "");
    EXPECT_EQ(::chown(console.c_str(), uid, uid), 0);
    EXPECT_EQ(::chown(f.data.c_str(), uid, uid), 0);  // the user's own data folder
    EXPECT_EQ(::chown(f.proj.c_str(), uid, uid), 0);  // and protected folder
    Env env{{"QUELLMARK_USER", std::nullopt},
            {"QUELLMARK_TEST_CONSOLE", console},
            {"QUELLMARK_TEST_APP_GROUP", group.name()}};
    env.insert(more.begin(), more.end());
    return f.start(env);
  }
};

// eslogger's JSON line for a file event of the process `pid` running `exe`.
inline std::string process_json(pid_t pid, const std::string& exe) {
  return fmt::format(R"("process":{{"audit_token":{{"pid":{}}},"ppid":{},"group_id":{},"executable":{{"path":"{}"}}}})",
                     pid, ::getpid(), pid, exe);
}
inline std::string unlink_line(pid_t pid, const std::string& exe, const std::string& path) {
  return fmt::format(R"({{"event":{{"unlink":{{"target":{{"path":"{}"}}}}}},{}}})", path, process_json(pid, exe)) +
         "\n";
}
inline std::string rename_line(pid_t pid, const std::string& exe, const std::string& from, const std::string& dir,
                               const std::string& name) {
  return fmt::format(
             R"({{"event":{{"rename":{{"source":{{"path":"{}"}},"destination":{{"new_path":{{"dir":{{"path":"{}"}},"filename":"{}"}}}}}}}},{}}})",
             from, dir, name, process_json(pid, exe)) +
         "\n";
}

}  // namespace quellmark::testing
