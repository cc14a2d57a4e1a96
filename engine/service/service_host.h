// The background service as a session's host: the session publishes itself
// in the service's state, its trips are filed under `pending` for the app,
// the app's decisions come back through the control socket, and trips still
// paused when it ends are kept for the next session on the same timeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/service/daemon_state.h"
#include "engine/session/host.h"

namespace quellmark {

class ServiceHost : public SessionHost {
 public:
  explicit ServiceHost(std::shared_ptr<DaemonShared> service) : service_(std::move(service)) {}

  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared> shared) override;

  // The status reads the session's database through it from now on.
  void use_data_folder(std::shared_ptr<const DataFolder> folder, const std::string& path) override;

  // What the reload that asked for this session judged, when it was one.
  std::optional<Result<LoadedConfig>> judged_config() override;

  // The trips kept for this timeline; the loop takes over those still stopped.
  std::vector<HeldTrip> paused_before() override;
  // Keeps them all for the next session on the same timeline (their ids are
  // its rows); the service names them when it ends.
  std::vector<HeldTrip> still_paused(std::vector<HeldTrip> trips) override;

 private:
  std::shared_ptr<DaemonShared> service_;
  std::string timeline_;  // the folder of the session's timeline
};

}  // namespace quellmark
