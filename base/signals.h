// Every signal the engine sends goes through here. A pid from a database row,
// a socket request or the command line is untrusted: 0 and negative values
// would address process groups or every process, and pid 1 or our own pid
// would stop the machine or the engine.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quellmark {

// True when `pid` may be signalled: not 0, not 1, not our own, not above INT_MAX.
bool signal_allowed(uint64_t pid);

// Sends `sig` to the single process `pid`. Refused pids give the error
// "protected process" and nothing is sent; a failed kill gives the OS error.
Result<void> send_signal(uint64_t pid, int sig);


}  // namespace quellmark
