// The child processes of the benchmark and the fake agent: the agent itself,
// the probe shells and the agent's rm or find. Unlike the snapshot programs
// these may lead a process group of their own (so that the engine never takes
// them for its own work) and may be left running while the caller polls them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quellmark {

struct SpawnOptions {
  // Leader of a new process group instead of a member of ours.
  bool new_group = false;
  // Standard output to the null device; the other streams are always ours.
  bool discard_output = false;
};

// A started child. Dropped while it still runs, it is killed and reaped, so an
// early return never leaves one behind.
class SpawnedProcess {
 public:
  // argv[0] is a path, or a bare name looked up through PATH.
  static Result<SpawnedProcess> start(const std::vector<std::string>& argv, const SpawnOptions& options);

  SpawnedProcess(SpawnedProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  SpawnedProcess& operator=(SpawnedProcess&&) = delete;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() { kill_and_reap(); }

  pid_t pid() const { return pid_; }

  // Waits for the end and returns the wait status.
  Result<int> wait();

  // Without blocking: true once the child has ended (it is then reaped).
  Result<bool> has_exited();

  // Kills the child unless it has been reaped already, then reaps it. Errors
  // are ignored: the child has usually ended by itself.
  void kill_and_reap();

 private:
  explicit SpawnedProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_;  // -1 once reaped
};

}  // namespace quellmark
