#include "app/core/phase.h"

namespace quellmark::app {

Service serviceFrom(Registration registration) {
  switch (registration) {
    case Registration::notRegistered:
    case Registration::notFound: return Service::off;
    case Registration::enabled: return Service::on;
    case Registration::requiresApproval: return Service::needsApproval;
  }
  return Service::unknown;
}

Phase derivePhase(Service service, const std::optional<DaemonStatus>& status,
                  std::optional<std::chrono::steady_clock::time_point> unreachableSince,
                  const std::optional<std::string>& reachError, std::chrono::steady_clock::time_point now) {
  using Kind = Phase::Kind;
  switch (service) {
    case Service::unknown:
    case Service::off: return Phase{Kind::off, {}};
    case Service::needsApproval: return Phase{Kind::needsApproval, {}};
    case Service::on: break;
  }
  if (status) {
    const std::string& state = status->state;
    if (state == "watching") return Phase{Kind::watching, {}};
    if (state == "needs_full_disk_access") return Phase{Kind::needsFullDiskAccess, {}};
    if (state == "no_folders") return Phase{Kind::noFolders, {}};
    if (state == "waiting_for_login") return Phase{Kind::waitingForLogin, {}};
    if (state == "starting") return Phase{Kind::starting, {}};
    return Phase::failed(status->error.value_or("Something went wrong in the background service."));
  }
  if (unreachableSince && reachError && now - *unreachableSince > kStartGrace) return Phase::failed(*reachError);
  return Phase{Kind::starting, {}};
}

}  // namespace quellmark::app
