#include "base/signals.h"

#include <signal.h>
#include <sys/syscall.h>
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

std::optional<ProcessHandle> ProcessHandle::open(uint64_t pid) {
  if (!signal_allowed(pid)) return std::nullopt;
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) return ProcessHandle(static_cast<uint32_t>(pid), static_cast<int>(fd));
  if (errno == ESRCH) return std::nullopt;
#endif
  return ProcessHandle(static_cast<uint32_t>(pid), -1);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ProcessHandle::signal(int sig) const {
#ifdef SYS_pidfd_send_signal
  if (fd_ >= 0) {
    if (syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0) return fail(Error::last_os());
    return {};
  }
#endif
  return send_signal(pid_, sig);
}

}  // namespace quellmark
