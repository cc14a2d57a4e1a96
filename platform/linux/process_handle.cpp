#include "platform/process_handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "base/signals.h"

namespace quellmark::platform {

std::optional<ProcessHandle> ProcessHandle::open(uint64_t pid) {
  if (!signal_allowed(pid)) return std::nullopt;
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd(static_cast<int>(fd)));
  if (errno == ESRCH) return std::nullopt;
  // A kernel before pidfds: the bare pid, checked again at every signal.
  return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd());
}

bool ProcessHandle::stopped() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  // Read before asking the descriptor: had the process ended, the pid could
  // have named another one by then; still there, the state read was its own.
  if (fd_) return syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0;
  return true;
}

Result<void> ProcessHandle::signal(int sig) const {
  if (fd_) {
    if (syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) return fail(Error::last_os());
    return {};
  }
  return send_signal(pid_, sig);
}

}  // namespace quellmark::platform
