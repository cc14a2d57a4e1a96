// The control socket's server: every connection at once from one loop, so
// that idle or slow clients never hold up the others, each request with one
// deadline for reading it and writing its reply. `status` replies are made
// on a thread of their own, which reads the user's database; one reply
// serves every client that asked while it was being made, and is given
// again for a tenth of a second, or for up to a second while a newer one is
// being made (a crowd of clients then waits for nobody), unless this loop
// carried out a decision or a reload since. A request that needs the person
// at the screen waits for them on a thread of its own, for minutes if need
// be, while this loop serves everyone else; it is carried out here once
// they answered.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/service/consent.h"
#include "engine/service/daemon_state.h"

namespace quellmark {

// Starts the thread "socket", which serves the listening socket for ever,
// and the thread "status", which makes its status replies. Only root and the
// console user of the current session are answered, each kind of peer with
// connection slots of its own, and what each may ask is that of `handle`;
// the person is asked through `ask`. The threads are never joined; an error
// means a thread could not be started.
Result<void> start_control_server(std::shared_ptr<DaemonShared> shared, UniqueFd listener,
                                  AskPerson ask = ask_the_system());

}  // namespace quellmark
