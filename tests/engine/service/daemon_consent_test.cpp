// The person's confirmation through the built service: the app's requests
// that help a paused program or loosen the settings are asked about on a
// private system bus, where a stand-in answers for polkit, about the app's
// own process; a question the person takes their time over holds up no
// other client.
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"
#include "tests/support/polkit_stand_in.h"

namespace quellmark::testing {
namespace {

using nlohmann::json;

constexpr uint32_t kNobody = 65534;
const std::string kOk = "{\"ok\":true,\"error\":null}\n";
const std::string kLetContinue = "org.quellmark.let-continue uid=65534 flags=1";

std::string decide_line(int64_t trip, const std::string& choice) {
  return fmt::format(R"({{"cmd":"decide","trip":{},"choice":"{}"}})", trip, choice) + "\n";
}

// The app's service with polkit's stand-in, and `agents` programs of the
// console user named claude, each of which tripped with five deletions.
struct ConsentService {
  AppGroupService service{kNobody};
  ServiceFixture& f = service.f;
  PolkitStandIn polkit{f.tmp};
  std::vector<std::unique_ptr<Child>> agents;
  std::unique_ptr<EngineProcess> daemon;

  explicit ConsentService(int count) {
    if (!service.group.made() || !polkit.ok()) return;
    const std::string exe = f.tmp / "claude";
    std::filesystem::copy_file("/bin/sleep", exe);
    std::string lines;
    for (int i = 0; i < count; ++i) {
      agents.push_back(std::make_unique<Child>(std::vector<std::string>{
          "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "120"}));
      for (int k = 0; k < 5; ++k) {
        lines += unlink_line(agents.back()->pid(), exe, f.proj + "/gone" + std::to_string(k));
      }
    }
    const std::string events = f.tmp.write("events.jsonl", lines);
    f.eslogger(fmt::format("if [ ! -e '{0}.done' ]; then : > '{0}.done'; cat '{0}'; fi", events));
    daemon = service.start({{"QUELLMARK_TEST_SYSTEM_BUS", polkit.address()}});
    status_when(f.socket, [&](const json& s) { return s["pending"].size() == static_cast<size_t>(count); });
  }
  bool ready() const { return daemon != nullptr; }

  std::string app(const std::string& line) const { return run_as(kNobody, service.app, f.socket, line); }
  // Whether `trip` waits, by the first status the service gives (a busy
  // machine may let a request go unanswered).
  ::testing::AssertionResult pending(int64_t trip) const {
    const json s = status_when(f.socket, [](const json&) { return true; });
    for (const auto& p : s["pending"]) {
      if (p["id"] == trip) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "trip " << trip << " is not pending: " << s.dump();
  }
};

// "Let it continue" from the app: each answer but the person's yes leaves
// the program paused and says why; the question is about the app's own
// process and user, and lets polkit ask the person. Stopping asks nobody,
// nor does root; without polkit nothing goes through.
TEST(DaemonConsent, TheAppLetsAPausedProgramContinueOnlyOnceThePersonConfirms) {
  ConsentService c(3);
  if (!c.service.group.made()) GTEST_SKIP() << "needs root to make a group";
  ASSERT_TRUE(c.polkit.ok()) << "no private bus with polkit's stand-in";
  ASSERT_TRUE(c.ready());
  for (const auto& agent : c.agents) ASSERT_TRUE(agent->wait_stopped());

  struct Case {
    const char* answer;
    const char* why;
  };
  const Case refusals[] = {
      {"deny", "your password was not accepted"},
      {"dismiss", "the password request was closed or went unanswered"},
      {"no-agent", "no password prompt (polkit agent) runs in your desktop session"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.answer);
    c.polkit.answer(r.answer);
    const std::string refused = c.app(decide_line(1, "resume"));
    EXPECT_TRUE(refused.starts_with("{\"ok\":false,\"error\":\"Quellmark did not let the program continue: "))
        << refused;
    EXPECT_NE(refused.find(r.why), std::string::npos) << refused;
    EXPECT_TRUE(c.pending(1));
    EXPECT_TRUE(c.agents[0]->wait_stopped());
  }
  c.polkit.answer("allow");
  EXPECT_EQ(c.app(decide_line(1, "resume")), kOk);
  EXPECT_TRUE(c.agents[0]->wait_state('S'));
  EXPECT_EQ(c.polkit.questions(), std::vector<std::string>(4, kLetContinue));

  // Stopping only makes things safer: nobody is asked.
  EXPECT_EQ(c.app(decide_line(2, "kill")), kOk);
  EXPECT_TRUE(c.agents[1]->wait_ended());
  EXPECT_EQ(c.polkit.questions().size(), 4u);

  c.polkit.stop();
  const std::string without = c.app(decide_line(3, "resume"));
  EXPECT_NE(without.find("the system's polkit service, which asks for your password, is not available"),
            std::string::npos)
      << without;
  EXPECT_TRUE(c.agents[2]->wait_stopped());
  // Root's decision is its own.
  EXPECT_EQ(reply(c.f.socket, R"({"cmd":"decide","trip":3,"choice":"resume"})"), kOk);
  EXPECT_TRUE(c.agents[2]->wait_state('S'));
  EXPECT_EQ(c.daemon->terminate(), 0);
}

// While the person takes their time over the question, the service answers
// everyone else: status polls, the user's stop, root's decisions. The app's
// request is answered once the person has.
TEST(DaemonConsent, AQuestionThePersonTakesTimeOverHoldsUpNobody) {
  ConsentService c(2);
  if (!c.service.group.made()) GTEST_SKIP() << "needs root to make a group";
  ASSERT_TRUE(c.polkit.ok()) << "no private bus with polkit's stand-in";
  ASSERT_TRUE(c.ready());
  c.polkit.answer("hold");
  auto resumed = std::async(std::launch::async, [&] { return c.app(decide_line(1, "resume")); });
  ASSERT_TRUE(eventually("the person to be asked", [&] { return c.polkit.questions().size() == 1; }));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.pending(1) && c.pending(2));
  const std::string plain = client_copy(c.f.tmp, "elsewhere/quellmark");
  EXPECT_EQ(run_as(kNobody, plain, c.f.socket, decide_line(2, "kill")), kOk);
  EXPECT_TRUE(c.agents[1]->wait_ended());
  EXPECT_EQ(reply(c.f.socket, R"({"cmd":"decide","trip":7,"choice":"kill"})"),
            "{\"ok\":false,\"error\":\"trip 7 is not waiting for a decision\"}\n");
  EXPECT_EQ(resumed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(c.agents[0]->wait_stopped());

  c.polkit.answer("allow");
  EXPECT_EQ(resumed.get(), kOk);
  EXPECT_TRUE(c.agents[0]->wait_state('S'));
  EXPECT_EQ(c.daemon->terminate(), 0);
}

// A reload from the app onto the same settings restarts the session at
// once; onto settings that protect less, only once the person confirmed it.
TEST(DaemonConsent, AReloadOntoWeakerSettingsTakesThePerson) {
  ConsentService c(0);
  if (!c.service.group.made()) GTEST_SKIP() << "needs root to make a group";
  ASSERT_TRUE(c.polkit.ok()) << "no private bus with polkit's stand-in";
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(c.daemon->wait_log("watching for nobody\n"));
  status_when(c.f.socket, [](const json& s) { return s["state"] == "watching"; });
  const std::string reload = "{\"cmd\":\"reload\"}\n";
  c.polkit.answer("deny");
  EXPECT_EQ(c.app(reload), kOk);
  EXPECT_TRUE(c.daemon->wait_log("restarting the watch session\n"));
  EXPECT_TRUE(c.polkit.questions().empty());

  status_when(c.f.socket, [](const json& s) { return s["state"] == "watching"; });
  c.f.tmp.write("data/config.toml",
                fmt::format("[thresholds]\nmax_deletes = 5000\nmax_renames = 100\nwindow_secs = 60\n[scope]\n"
                            "protected = [\"{}\"]\n[snapshots]\nenabled = false\n",
                            c.f.proj));
  const std::string refused = c.app(reload);
  EXPECT_TRUE(
      refused.starts_with("{\"ok\":false,\"error\":\"Quellmark kept the settings in use: the new ones protect "
                          "your files less (a higher limit of deletions), and your password was not accepted."))
      << refused;
  EXPECT_EQ(c.polkit.questions(), std::vector<std::string>{"org.quellmark.weaker-settings uid=65534 flags=1"});

  c.polkit.answer("allow");
  EXPECT_EQ(c.app(reload), kOk);
  EXPECT_TRUE(c.daemon->wait_log("restarting the watch session\n", 2));
  EXPECT_EQ(c.daemon->terminate(), 0);
}

}  // namespace
}  // namespace quellmark::testing
