// The one state every view of the app is driven by, derived from the
// service's registration and its last status reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/wire.h"

namespace quellmark::app {

// How the service's registration stands, as the platform reports it.
// `unavailable`: no service manager answers here that could start it (a
// machine or container without systemd); it is started by hand there.
enum class Registration : int {
  unavailable = -2,
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

enum class Service { unknown, off, needsApproval, on, unavailable };

// Any value outside the four known ones gives `unknown`.
Service serviceFrom(Registration registration);

// Whether protection has been asked for, so that what the user is offered is
// to turn it off (also while the system still waits for approval).
inline bool protectionRequested(Service service) { return service == Service::on || service == Service::needsApproval; }

struct Phase {
  enum class Kind {
    off,
    needsApproval,
    starting,
    needsFullDiskAccess,
    noFolders,
    waitingForLogin,
    watching,
    failed,
  };

  Kind kind = Kind::off;
  std::string message;  // what went wrong, for `failed` only

  static Phase failed(std::string message) { return Phase{Kind::failed, std::move(message)}; }
  bool operator==(const Phase&) const = default;
};

// How long the service may stay silent after it was turned on, or after it
// last answered, before the app calls it failed. Exactly this long still
// counts as starting.
inline constexpr std::chrono::milliseconds kStartGrace{20000};

// The user the app runs as.
struct AppUser {
  std::uint32_t uid = 0;
  std::string name;
};

// The user `status` says the service watches, when that is somebody other
// than `me`: by uid, or by name from a service that sends no uid. None when
// it watches `me` or nobody.
std::optional<std::string> watchedOtherUser(const DaemonStatus& status, const AppUser& me);

// Protection is on when the service answers and watches this user, however
// it was started; the registration speaks only while the service is silent:
// registered, it is starting (or, after the grace, failed), otherwise it is
// off. `unreachableSince` and `now` are read on a monotonic clock, so a
// change of the wall clock neither ends the grace early nor stretches it.
Phase derivePhase(Service service, const std::optional<DaemonStatus>& status, const AppUser& me,
                  std::optional<std::chrono::steady_clock::time_point> unreachableSince,
                  const std::optional<std::string>& reachError, std::chrono::steady_clock::time_point now);

}  // namespace quellmark::app
