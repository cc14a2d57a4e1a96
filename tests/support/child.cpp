/*
 * Runs a helper program as the leader of its own process group and watches it through the state
 * letter of /proc/PID/stat. Each wait polls that letter through `eventually` until it falls in a
 * set of wanted letters, and `reap` collects the exit status with a non-blocking waitpid. Whatever
 * `reap` has not collected is killed and waited for by the destructor.
 */
#include "tests/support/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

extern char** environ;

namespace quellmark::testing {

Child::Child(const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of 0 makes the child's group id equal to its own pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn wants mutable `char*` arguments, so `argv` is copied and `store` must outlive the
  // call.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn returns an error number instead of setting errno; when it throws, the destructor
  // never runs, so nothing is killed.
  const int rc = posix_spawn(&pid_, store[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Child::~Child() {
  // Once `reap` has collected the pid it may already name another process, so no signal is sent
  // after that.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  waitpid(pid_, nullptr, 0);
}

char Child::state() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  // The command name in parentheses may hold spaces or ')', so the state is found two characters
  // after the last ')' ("12 (a b) S ..."); an unreadable file gives '?'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

namespace {

::testing::AssertionResult wait_for_state(const Child& child, std::string_view wanted, std::string_view what,
                                          std::chrono::milliseconds limit) {
  ::testing::AssertionResult reached = eventually(
      fmt::format("process {} {}", child.pid(), what),
      [&] { return wanted.find(child.state()) != std::string_view::npos; }, limit);
  // The state at the moment of giving up is added to the failure message.
  if (!reached) reached << " (it is in " << child.state() << ")";
  return reached;
}

}  // namespace

::testing::AssertionResult Child::wait_state(char want, std::chrono::milliseconds limit) const {
  return wait_for_state(*this, std::string_view(&want, 1), fmt::format("to reach the state {}", want), limit);
}

::testing::AssertionResult Child::wait_stopped(std::chrono::milliseconds limit) const {
  return wait_for_state(*this, "Tt", "to be stopped or held", limit);
}

::testing::AssertionResult Child::wait_ended(std::chrono::milliseconds limit) const {
  return wait_for_state(*this, "Z?", "to have ended", limit);
}

::testing::AssertionResult Child::reap(std::chrono::milliseconds limit) {
  return eventually(
      fmt::format("process {} to end", pid_),
      [&] {
        // WNOHANG keeps each poll from blocking; `reaped_` stays set so later polls and the
        // destructor never wait on the pid again.
        if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      limit);
}

}  // namespace quellmark::testing
