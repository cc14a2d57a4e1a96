/*
 * Implements SessionHost by forwarding to the shared DaemonShared. attach publishes the session
 * and starts the "notices" thread. The timeline folder remembered by use_data_folder keys the
 * paused trips passed from one session to the next.
 */
#include "engine/service/service_host.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"

namespace quellmark {

Result<std::shared_ptr<std::atomic<bool>>> ServiceHost::attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                               Sender<Control> decisions,
                                                               std::shared_ptr<RuntimeShared> shared) {
  // Not fmt::print: it throws when the log cannot be written.
  say_line(fmt::format("Sensor: {}", info.sensor));
  // Published before the notices thread starts: begin_session clears pending, which would
  // otherwise wipe a trip the thread had already filed.
  service_->begin_session(info, std::move(decisions), std::move(shared));
  auto started = spawn_detached("notices", [trips = std::move(trips), service = service_]() mutable {
    collect_notices(std::move(trips), service);
  });
  if (!started) return fail(std::move(started.error()));
  // The flag the service holds at this moment, shared, so a stop the service sets on it reaches
  // this session.
  return service_->session_stop_flag();
}

void ServiceHost::use_data_folder(std::shared_ptr<const DataFolder> folder, const std::string& path) {
  timeline_ = path;
  service_->use_data_folder(std::move(folder), path);
}

std::optional<Result<LoadedConfig>> ServiceHost::judged_config() { return service_->take_judged(); }

std::vector<HeldTrip> ServiceHost::paused_before() { return service_->take_paused(timeline_); }

std::vector<HeldTrip> ServiceHost::still_paused(std::vector<HeldTrip> trips) {
  service_->keep_paused(timeline_, std::move(trips));
  // Returns nothing: every trip goes to the service rather than back to the caller.
  return {};
}

}  // namespace quellmark
