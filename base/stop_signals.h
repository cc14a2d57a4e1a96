// SIGINT, SIGTERM and SIGHUP turned into a stop flag. The handler only writes
// a byte to a pipe, the one thing a handler may safely do, and the thread
// "ctrl-c" sets the flag for every byte it reads. A pipe rather than a
// blocked signal mask and sigwait: threads started before the handler keep
// the default mask and could take the signal themselves, and children
// inherit a mask, while the sensor and every program a session runs must
// keep the default signal handling.
#pragma once

#include <atomic>
#include <memory>

#include "base/error.h"

namespace quellmark {

// Installs the handler and starts "ctrl-c" on the first call; a later call
// only points the handler at `flag` instead.
Result<void> install_stop_signals(std::shared_ptr<std::atomic<bool>> flag);

}  // namespace quellmark
