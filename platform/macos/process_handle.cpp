#include "platform/process_handle.h"

#include <signal.h>
#include <sys/sysctl.h>

#include "base/signals.h"

namespace quellmark::platform {

// macOS has no process descriptors: the pid is checked again at every signal.
std::optional<ProcessHandle> ProcessHandle::open(uint64_t pid) {
  if (!signal_allowed(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd());
}

Result<void> ProcessHandle::signal(int sig) const { return send_signal(pid_, sig); }

bool ProcessHandle::stopped() const {
  kinfo_proc info{};
  size_t size = sizeof info;
  int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid_)};
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return info.kp_proc.p_stat == SSTOP;
}

}  // namespace quellmark::platform
