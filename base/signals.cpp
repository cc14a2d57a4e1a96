#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace quellmark {

bool signal_allowed(uint64_t pid) {
  return pid > 1 && pid <= static_cast<uint64_t>(INT_MAX) && static_cast<pid_t>(pid) != getpid();
}

Result<void> send_signal(uint64_t pid, int sig) {
  if (!signal_allowed(pid)) return fail("protected process");
  if (kill(static_cast<pid_t>(pid), sig) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace quellmark
