// A hold on paused processes that job-control signals cannot lift. SIGSTOP
// alone is undone by anyone's SIGCONT: tmux continues a stopped pane at once,
// a supervisor or a helper the agent left behind may too. A held process
// stays still until the engine lets it go, gives its parent no stop notice to
// react to, and can still be killed. Where the system has no such hold, every
// process is refused and the caller falls back to SIGSTOP alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/process_handle.h"

namespace quellmark::platform {

// Why a process could not be held.
enum class HoldRefusal : uint8_t {
  Traced,       // another program traces it (a debugger, strace)
  Forbidden,    // the system does not let the engine hold it
  Gone,         // it ended before it could be held
  Unsupported,  // this system has no such hold
};

class ProcessHold {
 public:
  // The hold of this process (the engine). It outlives every session, so a
  // trip carried from one session to the next stays held in between. It
  // ends with the process: what it still holds when the engine exits is
  // stopped with SIGSTOP first, so that it stays stopped unless somebody
  // continues it; an engine that is killed lets everything it held go as
  // it stands (stopped if nothing continued it meanwhile).
  static ProcessHold& instance();

  // Holds each process, which the caller has just stopped with SIGSTOP,
  // with all its threads. A process already held counts as held, and a
  // thread it gained since (one the kernel started) is held too. Blocks
  // until every process is held or refused; the answers are in the order of
  // `processes`, nothing for a process held. Never holds another process
  // than the one a handle stands for, not even for a moment that a pid
  // reused in between would allow.
  std::vector<std::optional<HoldRefusal>> hold(std::span<const ProcessHandle* const> processes);
  std::optional<HoldRefusal> hold(const ProcessHandle& process);

  // Whether `process` is held now (a process that ended is not).
  bool holds(const ProcessHandle& process) const;

  // Whether an engine (this program, in this process or another) holds
  // `process`: then no signal of the command line lifts the pause, only a
  // decision in the session that paused it.
  static bool held_by_an_engine(const ProcessHandle& process);

  // Ends the hold on `process`; nothing when it is not held. It then does
  // what its signals say: send SIGCONT first to let it run on, SIGKILL to
  // end it. A process whose threads have not all reached their stop yet (one
  // busy in a long system call) is let go as soon as each does; one killed
  // is reaped, so its parent learns of its end.
  void release(const ProcessHandle& process);

  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

 private:
  ProcessHold() = default;
};

}  // namespace quellmark::platform
