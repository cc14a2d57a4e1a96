// A process held by a descriptor where the system has one (a pidfd on
// Linux), so that a signal sent long after the handle was taken can never
// reach a new process that reused the pid; the bare pid elsewhere.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quellmark::platform {

// What the system says about a held process at one moment.
struct ProcessStatus {
  char state = '?';  // as ps shows it: 'R', 'S', 'T' stopped, 'Z' zombie, ...
  uint32_t real_uid = 0;
  uint32_t effective_uid = 0;
  uint32_t ppid = 0;  // its parent now (0 for none)
  uint32_t threads = 1;

  // It has exited and waits only to be reaped: nothing to pause any more.
  bool ended() const { return state == 'Z' || state == 'X'; }
  bool stopped() const { return state == 'T' || state == 't'; }
  bool belongs_to(uint32_t uid) const { return real_uid == uid || effective_uid == uid; }
};

class ProcessHandle {
 public:
  // Nothing for a pid that may not be signalled or no longer exists.
  static std::optional<ProcessHandle> open(uint64_t pid);

  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

  uint32_t pid() const { return pid_; }
  Result<void> signal(int sig) const;
  // Sends `sig` to each of its threads too. A signal to a process wakes one
  // thread the system picks, which may wait for a core before it stops the
  // others; sent to each, a stop reaches every running thread at once.
  void signal_threads(int sig) const;
  // True while the process exists and is stopped by a signal: not running,
  // not a zombie, not gone.
  bool stopped() const {
    const std::optional<ProcessStatus> s = status();
    return s && s->stopped();
  }

  // The process's state and users now; nothing once it has been reaped. The
  // answer is about this process, never about a later one with its pid.
  std::optional<ProcessStatus> status() const;

  // True while this process exists (a zombie counts): as long as it does,
  // its pid names nobody else.
  bool alive() const;

 private:
  ProcessHandle(uint32_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  uint32_t pid_;
  UniqueFd fd_;  // empty without a pidfd
};

}  // namespace quellmark::platform
