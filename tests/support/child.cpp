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
#include <thread>

extern char** environ;

namespace quellmark::testing {

Child::Child(const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, store[0].c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

Child::~Child() {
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
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

namespace {

bool wait_for_state(const Child& child, std::string_view wanted, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wanted.find(child.state()) != std::string_view::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wanted.find(child.state()) != std::string_view::npos;
}

}  // namespace

bool Child::wait_state(char want, int ms) const { return wait_for_state(*this, std::string_view(&want, 1), ms); }

bool Child::wait_stopped(int ms) const { return wait_for_state(*this, "Tt", ms); }

bool Child::wait_ended(int ms) const { return wait_for_state(*this, "Z?", ms); }

bool Child::reap(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return reaped_;
}

}  // namespace quellmark::testing
