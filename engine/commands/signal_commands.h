// `resume` and `kill`: signal one paused process by pid from the command line.
// They leave the database alone: a trip row stays "paused" after a resume from
// here, since only a running session's decisions change trip statuses.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quellmark {

// Sends SIGCONT to `pid` and prints "Process {} resumed.". A process a
// running engine holds is refused: SIGCONT would not reach it.
Result<void> run_resume(uint32_t pid);

// Sends SIGKILL to `pid` and prints "Process {} stopped.".
Result<void> run_kill(uint32_t pid);

}  // namespace quellmark
