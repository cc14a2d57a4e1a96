// A process held by a descriptor where the system has one (a pidfd on
// Linux), so that a signal sent long after the handle was taken can never
// reach a new process that reused the pid; the bare pid elsewhere.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quellmark::platform {

class ProcessHandle {
 public:
  // Nothing for a pid that may not be signalled or no longer exists.
  static std::optional<ProcessHandle> open(uint64_t pid);

  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

  uint32_t pid() const { return pid_; }
  Result<void> signal(int sig) const;
  // True while the process exists and is stopped by a signal: not running,
  // not a zombie, not gone.
  bool stopped() const;

 private:
  ProcessHandle(uint32_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  uint32_t pid_;
  UniqueFd fd_;  // empty without a pidfd
};

}  // namespace quellmark::platform
