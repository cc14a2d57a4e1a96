// Every signal the engine sends goes through here. A pid from a database row,
// a socket request or the command line is untrusted: 0 and negative values
// would address process groups or every process, and pid 1 or our own pid
// would stop the machine or the engine.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace quellmark {

// True when `pid` may be signalled: not 0, not 1, not our own, not above INT_MAX.
bool signal_allowed(uint64_t pid);

// Sends `sig` to the single process `pid`. Refused pids give the error
// "protected process" and nothing is sent; a failed kill gives the OS error.
Result<void> send_signal(uint64_t pid, int sig);

// A process held by a descriptor (a pidfd on Linux), so that a signal sent
// long after the handle was taken can never reach a new process that reused
// the pid. Falls back to the bare pid where pidfds are missing.
class ProcessHandle {
 public:
  // Nothing for a pid that may not be signalled or no longer exists.
  static std::optional<ProcessHandle> open(uint64_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  uint32_t pid() const { return pid_; }
  Result<void> signal(int sig) const;

 private:
  ProcessHandle(uint32_t pid, int fd) : pid_(pid), fd_(fd) {}

  uint32_t pid_;
  int fd_;  // -1 without a pidfd
};

}  // namespace quellmark
