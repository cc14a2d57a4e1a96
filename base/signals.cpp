#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/guarded.h"

namespace quellmark {

namespace {

// A handful of pids, read before every signal: a vector beats a set here. A
// pid may be added by two owners (an ancestor that is also asked for as a
// sensor), so each entry is counted.
Guarded<std::vector<uint32_t>>& shielded() {
  static Guarded<std::vector<uint32_t>> pids;
  return pids;
}

bool never_allowed(uint64_t pid) {
  return pid <= 1 || pid > static_cast<uint64_t>(INT_MAX) || static_cast<pid_t>(pid) == getpid();
}

Result<void> kill_one(uint64_t pid, int sig) {
  if (kill(static_cast<pid_t>(pid), sig) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace

bool signal_allowed(uint64_t pid) {
  if (never_allowed(pid)) return false;
  return shielded().with_lock([&](const std::vector<uint32_t>& pids) {
    return std::ranges::find(pids, static_cast<uint32_t>(pid)) == pids.end();
  });
}

Result<void> send_signal(uint64_t pid, int sig) {
  if (!signal_allowed(pid)) return fail("protected process");
  return kill_one(pid, sig);
}

Result<void> signal_own_child(uint64_t pid, int sig) {
  if (never_allowed(pid)) return fail("protected process");
  return kill_one(pid, sig);
}

void never_signal(std::span<const uint32_t> pids) {
  shielded().with_lock([&](std::vector<uint32_t>& shield) { shield.insert(shield.end(), pids.begin(), pids.end()); });
}

void never_signal(uint32_t pid) { never_signal(std::span<const uint32_t>(&pid, 1)); }

void may_signal_again(uint32_t pid) {
  shielded().with_lock([&](std::vector<uint32_t>& shield) {
    if (auto it = std::ranges::find(shield, pid); it != shield.end()) shield.erase(it);
  });
}

}  // namespace quellmark
