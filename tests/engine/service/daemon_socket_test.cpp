// The service's start-up and its control socket, through the built engine:
// where the socket goes and with which rights, what replaces a stale one,
// and every reply of the protocol byte for byte. No console user is logged
// in here, so no session runs.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/service/daemon_harness.h"
#include "tests/support/run_binary.h"

namespace quellmark::testing {
namespace {

constexpr uint32_t kNobody = 65534;

// Nobody at the console: the service waits for a login.
Env nobody_logged_in() { return {{"QUELLMARK_USER", "no-such-user-for-quellmark"}}; }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool waiting_for_login(const std::string& socket) {
  return status_of(socket).value("state", "") == "waiting_for_login";
}

TEST(DaemonStart, RefusesToRunWithoutRoot) {
  ServiceFixture f;
  RunOptions options;
  for (const auto& [k, v] : f.env()) options.env[k] = v;
  const auto r = run_binary(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", QUELLMARK_ENGINE_PATH, "daemon", "--socket", f.socket},
      options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the daemon runs as root under launchd; for a terminal session use `sudo quellmark watch`\n");
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "run"));
}

TEST(DaemonStart, FailuresBeforeTheSocketIsServed) {
  ServiceFixture f;
  const std::string not_a_socket = f.tmp.write("run/plain-file", "keep me");
  const std::string long_path = f.tmp / std::string(120, 's');
  const std::string under_a_file = not_a_socket + "/quellmark.sock";
  struct Case {
    std::string socket;
    std::string err;
  };
  const Case cases[] = {
      // Only a socket is ever removed as stale.
      {not_a_socket, "Error: removing stale " + not_a_socket + "\n\nCaused by:\n    not a socket: left in place\n"},
      {long_path, "Error: binding " + long_path + "\n\nCaused by:\n    File name too long (os error 36)\n"},
      {under_a_file, "Error: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    RunOptions options;
    for (const auto& [k, v] : f.env(nobody_logged_in())) options.env[k] = v;
    const auto r = run_engine({"daemon", "--socket", c.socket}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(TempDir::read(not_a_socket), "keep me");
}

TEST(DaemonStart, ReplacesAStaleSocketAndBindsItForTheOwnerOnly) {
  ServiceFixture f;
  std::filesystem::create_directories(f.tmp / "run");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, f.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // left behind like the socket of a service that crashed
  }
  auto daemon = f.start(nobody_logged_in());
  ASSERT_TRUE(daemon->wait_log("Quellmark daemon 0.2.1 listening on " + f.socket + "\n"));
  ASSERT_TRUE(eventually("the service to wait for a login", [&] { return waiting_for_login(f.socket); }));
  EXPECT_TRUE(S_ISSOCK(mode_of(f.socket)));
  EXPECT_EQ(mode_of(f.socket) & 07777, 0600u);

  EXPECT_EQ(daemon->terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(f.socket));
}

TEST(DaemonStart, SocketOptionWinsOverTheEnvironment) {
  ServiceFixture f;
  const std::string from_env = f.tmp / "env/quellmark.sock";
  Env env = f.env(nobody_logged_in());
  env["QUELLMARK_SOCKET"] = from_env;
  {
    EngineProcess daemon({"daemon", "--socket", f.socket}, env, f.tmp / "a.log");
    ASSERT_TRUE(daemon.wait_log("listening on " + f.socket + "\n"));
    EXPECT_FALSE(std::filesystem::exists(from_env));
    EXPECT_EQ(daemon.terminate(), 0);
  }
  {
    EngineProcess daemon({"daemon"}, env, f.tmp / "b.log");
    ASSERT_TRUE(daemon.wait_log("listening on " + from_env + "\n"));
    EXPECT_TRUE(S_ISSOCK(mode_of(from_env)));
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// A second service on the same path leaves the running one alone.
TEST(DaemonStart, RefusesASocketThatAnotherServiceServes) {
  ServiceFixture f;
  auto first = f.start(nobody_logged_in());
  ASSERT_TRUE(first->wait_log("listening on"));
  RunOptions options;
  for (const auto& [k, v] : f.env(nobody_logged_in())) options.env[k] = v;
  const auto second = run_engine({"daemon", "--socket", f.socket}, options);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: another service is listening on " + f.socket + "\n");
  EXPECT_TRUE(waiting_for_login(f.socket));
  EXPECT_EQ(first->terminate(), 0);
}

// The service's log may go to a pipe that its reader closes: the lines that
// cannot be written are lost, the service is not.
TEST(DaemonStart, ALogNobodyReadsDoesNotEndTheService) {
  ServiceFixture f;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : f.env()) {
    std::erase_if(env_text, [&](const std::string& entry) { return entry.starts_with(k + "="); });
    if (v) env_text.push_back(k + "=" + *v);
  }
  const pid_t pid = spawn_into({QUELLMARK_ENGINE_PATH, "daemon", "--socket", f.socket}, env_text, out[1]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  std::string seen;
  char buf[4096];
  while (seen.find("watching for root\n") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Every line from now on meets a closed pipe.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        eventually("the session to watch", [&] { return status_of(f.socket).value("state", "") == "watching"; }));
    EXPECT_EQ(ask(f.socket, "{\"cmd\":\"reload\"}\n"), "{\"ok\":true,\"error\":null}\n");
  }
  ASSERT_TRUE(eventually("the session to watch", [&] { return status_of(f.socket).value("state", "") == "watching"; }));
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), 0) << "ended with " << raw;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw)) << raw;
}

// One service for the whole protocol; each case is one connection.
class Protocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new ServiceFixture;
    daemon_ = fixture_->start(nobody_logged_in()).release();
    ASSERT_TRUE(daemon_->wait_log("listening on"));
    ASSERT_TRUE(eventually("the service to wait for a login", [] { return waiting_for_login(fixture_->socket); }));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->terminate(), 0);
    EXPECT_EQ(daemon_->count("session ended"), 0u);
    delete daemon_;
    delete fixture_;
  }
  static std::string socket() { return fixture_->socket; }

  static ServiceFixture* fixture_;
  static EngineProcess* daemon_;
};
ServiceFixture* Protocol::fixture_ = nullptr;
EngineProcess* Protocol::daemon_ = nullptr;

// A request line of exactly `size` bytes, line feed included.
std::string padded_reload(size_t size) {
  const std::string head = R"({"cmd":"reload","pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Protocol, RepliesByteForByte) {
  const std::string ok = "{\"ok\":true,\"error\":null}\n";
  const auto bad = [](const std::string& why) { return "{\"ok\":false,\"error\":\"bad request: " + why + "\"}\n"; };
  struct Case {
    std::string name;
    ClientScript client;
    std::string reply;
  };
  const Case cases[] = {
      {"status",
       {{"{\"cmd\":\"status\"}\n"}},
       "{\"ok\":true,\"version\":\"0.2.1\",\"state\":\"waiting_for_login\",\"error\":null,\"user\":null,"
       "\"uid\":null,\"mode\":\"\",\"protected\":[],\"sensor\":\"\",\"since_ms\":0,\"events\":0,\"recorded\":0,"
       "\"thresholds\":null,\"pending\":[],\"recent\":[],\"backups\":[]}\n"},
      {"reload while nobody is logged in", {{"{\"cmd\":\"reload\"}\n"}}, ok},
      {"decide with no such trip",
       {{"{\"cmd\":\"decide\",\"trip\":1,\"choice\":\"kill\"}\n"}},
       "{\"ok\":false,\"error\":\"trip 1 is not waiting for a decision\"}\n"},
      {"a choice in capitals",
       {{"{\"cmd\":\"decide\",\"trip\":1,\"choice\":\"Kill\"}\n"}},
       "{\"ok\":false,\"error\":\"unknown choice: Kill\"}\n"},
      {"cmd in capitals",
       {{"{\"cmd\":\"STATUS\"}\n"}},
       bad("unknown variant `STATUS`, expected one of `status`, `reload`, `decide`")},
      {"no cmd", {{"{\"trip\":1}\n"}}, bad("missing field `cmd`")},
      {"decide without trip", {{"{\"cmd\":\"decide\",\"choice\":\"kill\"}\n"}}, bad("missing field `trip`")},
      {"empty line",
       {{"\n"}},
       bad("parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal")},
      {"trailing characters",
       {{"{\"cmd\":\"reload\"} {}\n"}},
       bad("parse error at line 1, column 18: syntax error while parsing value - unexpected '{'; "
           "expected end of input")},
      {"no line feed, sending side closed", {{"{\"cmd\":\"reload\"}"}, {}, true}, ok},
      {"split over two writes", {{"{\"cmd\":", "\"reload\"}\n"}, 500ms}, ok},
      {"white space around the object", {{" \t{\"cmd\":\"reload\"}\r\n"}}, ok},
      {"4,096 bytes with the line feed", {{padded_reload(4096)}}, ok},
      {"4,097 bytes with the line feed", {{padded_reload(4097)}}, ""},
      {"4,097 bytes without a line feed", {{padded_reload(4098).substr(0, 4097)}, {}, true}, ""},
      {"not UTF-8", {{"{\"cmd\":\"reload\",\"x\":\"\xff\"}\n"}}, ""},
      {"a NUL byte, after which the reader would stop",
       {{std::string("{\"cmd\":\"reload\"}\0 junk\n", 24)}},
       bad("a NUL byte at column 17 is no part of a request")},
      {"only the first line counts", {{"{\"cmd\":\"reload\"}\n{\"cmd\":\"status\"}\n"}}, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(socket(), c.client), c.reply);
  }
}

// What became of the connection `fd` that the server holds: 0 once the
// server closed it, -1 while it is still open after kPatience, else the
// length of the first answer.
ssize_t answer_or_close(int fd) {
  const timeval wait{kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, 0);
}

bool still_open(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Clients are served side by side: idle ones never hold up the others, and
// a client that trickles its request is dropped when its 2 s are up, however
// often a byte arrives.
TEST_F(Protocol, IdleAndSlowClientsHoldUpNobody) {
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(connect_to(socket()));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_EQ(ask(socket(), "{\"cmd\":\"reload\"}\n"), "{\"ok\":true,\"error\":null}\n");
  // Held up by the idle clients, the answer would have come only once they
  // were dropped.
  for (int fd : idle) EXPECT_TRUE(still_open(fd));

  // A byte every 200 ms: the request, spaces first, takes some 11 s to end.
  const int slow = connect_to(socket());
  ASSERT_GE(slow, 0);
  const auto connected = std::chrono::steady_clock::now();
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    const std::string line = std::string(40, ' ') + "{\"cmd\":\"status\"}\n";
    for (size_t i = 0; i < line.size() && !closed; ++i) {
      (void)!::send(slow, line.data() + i, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });
  const ssize_t got = answer_or_close(slow);
  const auto held = std::chrono::steady_clock::now() - connected;
  closed = true;
  trickle.join();
  ::close(slow);
  // A deadline that each byte moved on would have let the request end, and
  // be answered.
  EXPECT_EQ(got, 0);
  EXPECT_GE(held, 1900ms);
  for (int fd : idle) ::close(fd);
}

TEST_F(Protocol, ASilentClientIsDroppedAfterTwoSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_to(socket());
  ASSERT_GE(fd, 0);
  const std::string part = "{\"cmd\":";
  (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answer_or_close(fd), 0) << "left waiting, not dropped";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  ::close(fd);
  EXPECT_EQ(ask(socket(), "{\"cmd\":\"reload\"}\n"), "{\"ok\":true,\"error\":null}\n");
}

TEST_F(Protocol, AClientGoneBeforeTheReplyDoesNotHurtTheService) {
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(socket());
    ASSERT_GE(fd, 0);
    const std::string line = "{\"cmd\":\"status\"}\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_TRUE(waiting_for_login(socket()));
  EXPECT_FALSE(daemon_->wait_exit(100ms));
}

TEST_F(Protocol, OnlyRootIsAnsweredWhileNobodyIsLoggedIn) {
  // Even with the file opened to everyone, another user's request goes unanswered.
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  EXPECT_EQ(ask_as(kNobody, socket(), "{\"cmd\":\"reload\"}\n"), "");
  ASSERT_EQ(::chmod(socket().c_str(), 0600), 0);
  EXPECT_EQ(ask_as(kNobody, socket(), "{\"cmd\":\"reload\"}\n"), "connect failed");
}

}  // namespace
}  // namespace quellmark::testing
