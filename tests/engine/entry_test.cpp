// The entry point through the built binary: how errors are printed, how the
// language is chosen, and resume and kill on real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/lang.h"
#include "base/signals.h"
#include "engine/commands/signal_commands.h"
#include "tests/support/run_binary.h"

extern char** environ;

namespace quellmark {
namespace {

using testing::run_engine;
using testing::RunOptions;

// Neither an ambient language nor one from the test's own environment.
RunOptions env_with(std::optional<std::string> quellmark_lang) {
  RunOptions o;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) o.env[name] = std::nullopt;
  o.env["QUELLMARK_LANG"] = std::move(quellmark_lang);
  return o;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::optional<std::string> quellmark_lang;
  std::string err;
};

TEST(Entry, RefusalsAndOsErrorsArePrintedInTheChosenLanguage) {
  const std::vector<ErrorCase> cases = {
      {{"resume", "1"}, std::nullopt, "Error: could not resume 1\n\nCaused by:\n    protected process\n"},
      {{"kill", "0"}, std::nullopt, "Error: could not stop 0\n\nCaused by:\n    protected process\n"},
      {{"--lang", "it", "kill", "1"},
       std::nullopt,
       "Error: impossibile terminare 1\n\nCaused by:\n    processo protetto\n"},
      {{"resume", "0", "--lang", " IT "},
       std::nullopt,
       "Error: impossibile riprendere 0\n\nCaused by:\n    processo protetto\n"},
      {{"resume", "1"}, "it_IT.UTF-8", "Error: impossibile riprendere 1\n\nCaused by:\n    processo protetto\n"},
      // --lang wins over the environment, whatever its value.
      {{"--lang", "i", "resume", "1"}, "it", "Error: could not resume 1\n\nCaused by:\n    protected process\n"},
      {{"--lang", "", "resume", "1"}, "it", "Error: could not resume 1\n\nCaused by:\n    protected process\n"},
      // Above INT_MAX a pid would reach kill() as a negative number: a
      // process group, or with -1 every process.
      {{"kill", "4294967295"}, std::nullopt, "Error: could not stop 4294967295\n\nCaused by:\n    protected process\n"},
      {{"resume", "2147483648"},
       std::nullopt,
       "Error: could not resume 2147483648\n\nCaused by:\n    protected process\n"},
      // No system allows a pid this high, so it names no process.
      {{"kill", "2147483647"},
       std::nullopt,
       "Error: could not stop 2147483647\n\nCaused by:\n    No such process (os error 3)\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    const auto r = run_engine(c.args, env_with(c.quellmark_lang));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Entry, KillRefusesTheEnginesOwnPid) {
  set_current_lang(Lang::En);
  // Were the refusal missing, this test program would die here.
  const auto r = run_kill(static_cast<uint32_t>(::getpid()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("could not stop {}", ::getpid()));
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"protected process"});
}

// A child that sleeps until it is killed; reaped by the guard.
class Sleeper {
 public:
  Sleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~Sleeper() {
    if (!reaped_) {
      (void)send_signal(static_cast<uint64_t>(pid_), SIGKILL);
      wait_for(0);
    }
  }
  pid_t pid() const { return pid_; }
  // waitpid with `flags`; the status it reported.
  int wait_for(int flags) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, flags), pid_);
    if (WIFEXITED(status) || WIFSIGNALED(status)) reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

TEST(Entry, ResumeAndKillSignalARealProcess) {
  Sleeper child;
  const std::string pid = std::to_string(child.pid());
  ASSERT_TRUE(send_signal(static_cast<uint64_t>(child.pid()), SIGSTOP));
  ASSERT_TRUE(WIFSTOPPED(child.wait_for(WUNTRACED)));

  auto resumed = run_engine({"resume", pid}, env_with(std::nullopt));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Process " + pid + " resumed.\n");
  EXPECT_TRUE(WIFCONTINUED(child.wait_for(WCONTINUED)));

  // Resuming a running process is harmless and still succeeds.
  auto again = run_engine({"resume", pid}, env_with("it"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Processo " + pid + " ripreso.\n");

  auto killed = run_engine({"--lang", "it", "kill", pid}, env_with(std::nullopt));
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "Processo " + pid + " terminato.\n");
  const int status = child.wait_for(0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace quellmark
