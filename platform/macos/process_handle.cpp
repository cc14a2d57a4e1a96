/*
 * Wraps a macOS pid for signalling and inspection without any kernel descriptor: open checks the
 * pid once with a null signal, and every later call acts on the bare pid again. Status is read
 * from the kernel's process table through sysctl.
 */
#include "platform/process_handle.h"

#include <signal.h>
#include <sys/proc.h>
#include <sys/sysctl.h>

#include <cerrno>

#include "base/signals.h"

namespace quellmark::platform {

// macOS has no process descriptors: the pid is checked again at every signal.
std::optional<ProcessHandle> ProcessHandle::open(uint64_t pid) {
  // Absent when signal_allowed says no or the null signal fails, as for a pid that no longer
  // exists.
  if (!signal_allowed(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd());
}

Result<void> ProcessHandle::signal(int sig) const { return send_signal(pid_, sig); }

// The process-directed signal reaches its threads on its own here.
void ProcessHandle::signal_threads(int) const {}

// EPERM means the process exists but may not be signalled by this one, so it still counts as
// alive.
bool ProcessHandle::alive() const { return ::kill(static_cast<pid_t>(pid_), 0) == 0 || errno == EPERM; }

std::optional<ProcessStatus> ProcessHandle::status() const {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid_)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  ProcessStatus out;
  // Only stopped, zombie and running states get their own letters; every other kernel state reads
  // as sleeping, 'S'.
  switch (info.kp_proc.p_stat) {
    case SSTOP: out.state = 'T'; break;
    case SZOMB: out.state = 'Z'; break;
    case SRUN: out.state = 'R'; break;
    default: out.state = 'S'; break;
  }
  out.real_uid = info.kp_eproc.e_pcred.p_ruid;
  out.effective_uid = info.kp_eproc.e_ucred.cr_uid;
  out.ppid = static_cast<uint32_t>(info.kp_eproc.e_ppid);
  return out;
}

}  // namespace quellmark::platform
