#include "app/core/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {
namespace {

using namespace std::chrono_literals;

int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// One connection's worth of a service: reads the request line, then plays
// its script, and keeps what it received.
struct Script {
  std::chrono::milliseconds delay{0};  // before the first write
  std::vector<std::string> writes;     // each written on its own, 30 ms apart
  bool read_request = true;
  bool silent_until_hang_up = false;  // writes nothing until the client gives up
};

class Server {
 public:
  Server(std::string path, Script script) : path_(std::move(path)), fd_(listen_at(path_)) {
    thread_ = std::thread([this, script = std::move(script)] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      if (script.read_request) {
        char c;
        while (::recv(conn, &c, 1, 0) == 1) {
          received_ += c;
          if (c == '\n') break;
        }
      }
      std::this_thread::sleep_for(script.delay);
      if (script.silent_until_hang_up) {
        char c;
        while (::recv(conn, &c, 1, 0) > 0) {
        }
      }
      for (std::size_t i = 0; i < script.writes.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(30ms);
        (void)::send(conn, script.writes[i].data(), script.writes[i].size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    });
  }

  ~Server() {
    if (thread_.joinable()) {
      // A server still waiting for its connection gets an empty one.
      const int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path_.data(), path_.size());
      (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(wake);
      thread_.join();
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // What the client sent; waits for the server to play its script.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string path_;
  int fd_;
  std::string received_;
  std::thread thread_;
};

const std::string kStatus =
    R"({"ok":true,"version":"0.2.1","state":"starting","error":null,"user":null,"mode":"","protected":[],)"
    R"("sensor":"","since_ms":0,"events":0,"recorded":0,"pending":[],"recent":[],"backups":[]})"
    "\n";

// The client waits as long as any test waits: only the case of a silent
// service runs into its limit, on a client of its own.
class ClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir / "quellmark.sock";
  DaemonClient client{path, testing::kPatience};
};

TEST_F(ClientTest, SendsEachRequestAsOneCompactLine) {
  {
    Server server(path, {0ms, {kStatus}});
    const auto s = client.status();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->state, "starting");
    EXPECT_EQ(server.received(), "{\"cmd\":\"status\"}\n");
  }
  {
    Server server(path, {0ms, {"{\"ok\":true,\"error\":null}\n"}});
    EXPECT_TRUE(client.decide(42, "undo"));
    const auto sent = nlohmann::json::parse(server.received());
    EXPECT_EQ(sent, (nlohmann::json{{"cmd", "decide"}, {"trip", 42}, {"choice", "undo"}}));
  }
  {
    Server server(path, {0ms, {"{\"ok\":true,\"error\":null}\n"}});
    EXPECT_TRUE(client.reload());
    EXPECT_EQ(server.received(), "{\"cmd\":\"reload\"}\n");
  }
}

// A decision may wait for the person to type their password: its reply is
// waited for longer than a status's.
TEST_F(ClientTest, ADecisionWaitsForThePersonLongerThanAStatus) {
  const std::string ok = "{\"ok\":true,\"error\":null}\n";
  DaemonClient quick(path, 100ms, testing::kPatience);
  {
    Server server(path, {400ms, {kStatus}});
    const auto s = quick.status();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "The background service did not answer.");
  }
  {
    Server server(path, {400ms, {ok}});
    EXPECT_TRUE(quick.decide(5, "resume"));
  }
  {
    Server server(path, {400ms, {ok}});
    EXPECT_TRUE(quick.reload());
  }
}

TEST_F(ClientTest, JoinsAReplySplitOverSeveralWrites) {
  const std::string a = kStatus.substr(0, 10), b = kStatus.substr(10, 50), c = kStatus.substr(60);
  Server server(path, {0ms, {a, b, c}});
  const auto s = client.status();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->version, "0.2.1");
}

TEST_F(ClientTest, ReplyOutcomes) {
  struct Case {
    const char* name;
    Script script;
    bool ok;
    const char* text;  // the error's text when not ok
    bool isFailure;
  };
  const Case cases[] = {
      {"refused without a reason",
       {0ms,
        {R"({"ok":false,"error":null})"
         "\n"}},
       false,
       "The request was refused.",
       true},
      {"refused with the server's text",
       {0ms,
        {R"({"ok":false,"error":"trip 5 is not waiting for a decision"})"
         "\n"}},
       false,
       "trip 5 is not waiting for a decision",
       true},
      {"refused with an empty text",
       {0ms,
        {R"({"ok":false,"error":""})"
         "\n"}},
       false,
       "",
       true},
      {"ok with a stray error",
       {0ms,
        {R"({"ok":true,"error":"ignored"})"
         "\n"}},
       true,
       "",
       true},
      {"closed without a reply", {0ms, {}}, false, "The background service did not answer.", true},
      {"silent past the time-out", {0ms, {}, true, true}, false, "The background service did not answer.", true},
      {"half a reply, then silence",
       {0ms, {R"({"ok":tr)"}},
       false,
       "The background service's reply could not be read",
       false},
      {"not JSON", {0ms, {"hello\n"}}, false, "The background service's reply could not be read", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(path, c.script);
    DaemonClient impatient(path, 300ms, 300ms);
    const auto done = (c.script.silent_until_hang_up ? impatient : client).decide(5, "kill");
    ASSERT_EQ(done.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(done.error().isFailure(), c.isFailure);
    EXPECT_FALSE(done.error().notRunning());
    if (c.isFailure) {
      EXPECT_EQ(done.error().text(), c.text);
    } else {
      EXPECT_TRUE(done.error().text().starts_with(c.text)) << done.error().text();
    }
  }
}

TEST_F(ClientTest, NobodyListeningMeansNotRunning) {
  // No socket file at all.
  auto none = client.status();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Quellmark's background service is not running.");
  EXPECT_TRUE(none.error().notRunning());

  // A socket file that nobody listens on any more.
  ::close(listen_at(path));
  auto refused = client.status();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Quellmark's background service is not running.");
  EXPECT_TRUE(refused.error().notRunning());
}

TEST_F(ClientTest, ATooLongPathIsRefusedNotCut) {
  // A service listens at exactly the path the long one would be cut to.
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  std::string cut = dir.path() + "/";
  cut.append(room - cut.size(), 's');
  ASSERT_EQ(cut.size(), room);
  Server server(cut, {0ms, {kStatus}});

  DaemonClient longer(cut + "s", testing::kPatience);
  const auto s = longer.status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Could not reach the background service (File name too long).");
  EXPECT_FALSE(s.error().notRunning());

  DaemonClient exact(cut, testing::kPatience);
  EXPECT_TRUE(exact.status()) << "the cut path itself is reachable";
}

TEST_F(ClientTest, APeerThatHangsUpDoesNotRaiseSigpipe) {
  // The default action of SIGPIPE ends the test program, so surviving these
  // is the check; whether the write or the read notices the hang-up first
  // depends on timing.
  for (int i = 0; i < 20; ++i) {
    Server server(path, Script{0ms, {}, false});
    const auto s = client.status();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text() == "The background service did not answer." ||
                s.error().text() == "The background service did not accept the request.")
        << s.error().text();
  }
}

// A service that never ends its line: the client stops at its limit with an
// ordinary bad reply and closes the connection, instead of growing until the
// app runs out of memory.
TEST_F(ClientTest, AReplyWithoutEndIsCutOffAtTheLimit) {
  const int listener = listen_at(path);
  std::size_t written = 0;
  int last_error = 0;
  std::thread endless([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    const std::string chunk(65536, '[');
    while (true) {
      const ssize_t n = ::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0) {
        last_error = errno;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(conn);
  });
  const auto s = client.status();
  endless.join();
  ::close(listener);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().isFailure());
  EXPECT_EQ(s.error().text(), "The background service's reply could not be read: it is longer than 4 MiB.");
  // The server noticed the close; it got no further than the limit and what
  // the socket's buffers hold.
  EXPECT_TRUE(last_error == EPIPE || last_error == ECONNRESET) << std::strerror(last_error);
  EXPECT_LT(written, DaemonClient::kMaxReply + (16u << 20));
}

TEST_F(ClientTest, AReplyOfExactlyTheLimitIsRead) {
  std::string padded = kStatus;
  padded.insert(0, DaemonClient::kMaxReply - padded.size(), ' ');
  ASSERT_EQ(padded.size(), DaemonClient::kMaxReply);
  {
    Server server(path, {0ms, {padded}});
    const auto s = client.status();
    ASSERT_TRUE(s) << s.error().text();
  }
  {
    Server server(path, {0ms, {" " + padded}});
    const auto s = client.status();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "The background service's reply could not be read: it is longer than 4 MiB.");
  }
}

TEST_F(ClientTest, AChoiceThatIsNotUtf8IsNotSent) {
  Server server(path, {0ms, {"{\"ok\":true}\n"}});
  const auto done = client.decide(1, std::string("\xff", 1));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().isFailure());
  EXPECT_TRUE(done.error().text().starts_with("The request could not be written")) << done.error().text();
}

}  // namespace
}  // namespace quellmark::app
