// Every signal the engine sends goes through here. A pid from a database row,
// a socket request, the command line or a sensor line is untrusted: 0 and
// negative values would address process groups or every process; pid 1, our
// own pid and our ancestors would stop the machine, the engine or whatever
// waits for it; and the sensor stopped would blind the engine for good.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace quellmark {

// True when `pid` may be signalled: not 0, not 1, not our own, not above
// INT_MAX, and not in the never-signal set below.
bool signal_allowed(uint64_t pid);

// Sends `sig` to the single process `pid`. Refused pids give the error
// "protected process" and nothing is sent; a failed kill gives the OS error.
Result<void> send_signal(uint64_t pid, int sig);

// For the owner of a child process that has not been reaped (its pid can
// belong to nobody else): the same refusals but for the never-signal set,
// which shields the sensor from everybody but the one who started it.
Result<void> signal_own_child(uint64_t pid, int sig);

// The never-signal set beyond 0, 1 and our own pid: the engine's ancestors
// and its sensor. `never_signal` adds pids; `may_signal_again` takes one out
// once the process it stood for can no longer hold it (a sensor reaped, so
// its pid may go to a new process that deserves no shield).
void never_signal(std::span<const uint32_t> pids);
void never_signal(uint32_t pid);
void may_signal_again(uint32_t pid);

}  // namespace quellmark
