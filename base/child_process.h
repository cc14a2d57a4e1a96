// The engine's child processes: the system programs of snapshots and undo
// (cp, tmutil, mount_apfs, umount) and the agent, probes and tools of the
// benchmark. An argv and never a shell line, every descriptor of ours closed
// on exec, and a child that is never left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "base/user_ids.h"

namespace quellmark::child {

enum class Stream {
  Null,     // the null device
  Inherit,  // the engine's own
  Capture,  // read into the outcome (run only)
  Pipe,     // a pipe whose reading end the caller takes from the process (start only)
};

struct Command {
  // argv[0] is a path, or a bare name looked up through PATH.
  std::vector<std::string> argv;
  Stream in = Stream::Null;  // Capture and Pipe mean Null here
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  // Runs the program as this user instead of root; argv[0] must be a path.
  const UserIds* as_user = nullptr;
  // Leader of a new process group instead of a member of ours, so that the
  // engine never takes it (or what it starts) for its own work.
  bool new_group = false;
};

struct Outcome {
  std::optional<int> exit_status;  // none when a signal ended it
  std::string out;
  std::string err;

  bool succeeded() const { return exit_status == 0; }
};

// A started child. Dropped while it still runs, it is killed and reaped, so an
// early return never leaves one behind.
class Process {
 public:
  // Starts the program and leaves it running. Captured streams need run().
  static Result<Process> start(const Command& cmd);

  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill_and_reap(); }

  pid_t pid() const { return pid_; }

  // The reading ends of standard output and error started as Stream::Pipe;
  // empty for other streams and after the first call.
  UniqueFd take_out() { return std::move(out_); }
  UniqueFd take_err() { return std::move(err_); }

  // Waits for the end and returns the wait status.
  Result<int> wait();

  // Without blocking: true once the child has ended (it is then reaped).
  Result<bool> has_exited();

  // Kills the child unless it has been reaped already, then reaps it. Errors
  // are ignored: the child has usually ended by itself.
  void kill_and_reap();

 private:
  friend Result<Outcome> run(const Command& cmd);

  explicit Process(pid_t pid) : pid_(pid) {}
  // Starts the program with these descriptors as its standard streams.
  static Result<Process> launch(const Command& cmd, const int (&fds)[3]);

  pid_t pid_;  // -1 once reaped
  UniqueFd out_;
  UniqueFd err_;
};

// Starts the program, reads what is captured, and waits for it. An error means
// it could not be started (or, as a user, could not become that user); its
// own failures are in the outcome. Should anything go wrong after the start,
// the child is killed and reaped before the error is returned.
Result<Outcome> run(const Command& cmd);

}  // namespace quellmark::child
