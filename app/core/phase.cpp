/*
 * Turns what the platform says about the service's registration, and the service's own status
 * reply, into the single Phase the views show. serviceFrom first narrows a Registration to a
 * Service. derivePhase then lets a status reply, when there is one, decide everything, after
 * checking through watchedOtherUser that the reply concerns this user. It falls back on the
 * Service and the grace timer only while no reply is at hand.
 */
#include "app/core/phase.h"

#include <fmt/format.h>

namespace quellmark::app {

Service serviceFrom(Registration registration) {
  switch (registration) {
    case Registration::notRegistered:
    case Registration::notFound: return Service::off;
    case Registration::enabled: return Service::on;
    case Registration::requiresApproval: return Service::needsApproval;
    case Registration::unavailable: return Service::unavailable;
  }
  // Reached when the value matches no enumerator, such as an integer cast to Registration.
  return Service::unknown;
}

std::optional<std::string> watchedOtherUser(const DaemonStatus& status, const AppUser& me) {
  // A uid, when sent, decides alone: uid 1000 against my uid 1000 gives none even if the names
  // differ, and uid 1001 without a name gives "the user with uid 1001".
  if (status.uid) {
    if (*status.uid == static_cast<std::int64_t>(me.uid)) return std::nullopt;
    return status.user.value_or(fmt::format("the user with uid {}", *status.uid));
  }
  if (status.user && *status.user != me.name) return *status.user;
  return std::nullopt;
}

Phase derivePhase(Service service, const std::optional<DaemonStatus>& status, const AppUser& me,
                  std::optional<std::chrono::steady_clock::time_point> unreachableSince,
                  const std::optional<std::string>& reachError, std::chrono::steady_clock::time_point now) {
  using Kind = Phase::Kind;
  if (status) {
    // Only root's connections are answered for another user: the app run
    // as root must not show that user's protection as its own.
    if (const auto other = watchedOtherUser(*status, me)) {
      return Phase::failed(fmt::format("The background service protects {}, not you.", *other));
    }
    const std::string& state = status->state;
    if (state == "watching") return Phase{Kind::watching, {}};
    if (state == "needs_full_disk_access") return Phase{Kind::needsFullDiskAccess, {}};
    if (state == "no_folders") return Phase{Kind::noFolders, {}};
    if (state == "waiting_for_login") return Phase{Kind::waitingForLogin, {}};
    if (state == "starting") return Phase{Kind::starting, {}};
    return Phase::failed(status->error.value_or("Something went wrong in the background service."));
  }
  switch (service) {
    case Service::unknown:
    case Service::off:
    case Service::unavailable: return Phase{Kind::off, {}};
    case Service::needsApproval: return Phase{Kind::needsApproval, {}};
    case Service::on: break;
  }
  // All three must hold: without a reachError the phase stays starting however long the silence
  // lasts, and with kStartGrace at 20000 ms a silence of exactly 20000 ms is still starting while
  // 20001 ms fails.
  if (unreachableSince && reachError && now - *unreachableSince > kStartGrace) return Phase::failed(*reachError);
  return Phase{Kind::starting, {}};
}

}  // namespace quellmark::app
