// The background service: it binds the control socket, serves it on the
// thread "socket", and supervises one watch session at a time for whoever is
// logged in at the console, restarting it on request, when the console user
// changes, and after a failure. Two watchdogs help: one ends the service when
// the engine's executable was replaced, the other stops a session whose
// console user left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_source.h"
#include "engine/service/daemon_state.h"
#include "engine/users/users.h"

namespace quellmark {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Blocks for the life of the service. Errors come only from the start-up,
// before the first session: a failing session is retried, never returned.
Result<void> run_daemon(const std::optional<std::string>& socket);

// How a session ended, in the service's state words: the word and the
// message stored beside it.
struct SessionEnd {
  ServiceState state;
  std::string message;
  bool operator==(const SessionEnd&) const = default;
};
SessionEnd classify_session_end(const Result<void>& result);

// True when the service may restart for an update now: no trip waits for a
// decision and no undo the user chose is still to run.
bool update_may_restart(DaemonShared& shared);

// The update watchdog: ends the service (through `daemon_stop` and the
// running session's stop flag) once the executable's identity differs from
// `at_start` and `update_may_restart` allows it.
void watch_app_update(std::optional<ExeIdentity> at_start, SharedFlag daemon_stop, std::shared_ptr<DaemonShared> shared,
                      TimeSource& time = TimeSource::system());

// The console-user watchdog of one session: stops it when the service stops
// or when the console user is no longer `uid` (then `user_changed` is set).
void watch_console_user(SharedFlag session_stop, SharedFlag daemon_stop, SharedFlag user_changed, uint32_t uid,
                        TimeSource& time = TimeSource::system());

// The service's pause between sessions: waits up to `total`, ending early
// once either flag is set (a reload, or the service's stop).
void wait_unless(std::chrono::milliseconds total, const std::atomic<bool>& a, const std::atomic<bool>& b,
                 TimeSource& time = TimeSource::system());

}  // namespace quellmark
