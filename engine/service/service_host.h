// The background service as a session's host: the session publishes itself
// in the service's state, its trips are filed under `pending` for the app,
// the app's decisions come back through the control socket, and trips still
// paused when it ends are kept for the next session on the same data folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/service/daemon_state.h"
#include "engine/session/host.h"

namespace quellmark {

class ServiceHost : public SessionHost {
 public:
  ServiceHost(std::shared_ptr<DaemonShared> service, std::string data_dir)
      : service_(std::move(service)), data_dir_(std::move(data_dir)) {}

  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared> shared) override;

  // The status reads the session's database through it from now on.
  void use_data_folder(std::shared_ptr<const DataFolder> folder) override;

  // The kept trips; the loop takes over those still stopped.
  std::vector<HeldTrip> paused_before() override;
  // Keeps them all; the service names them when it ends.
  std::vector<HeldTrip> still_paused(std::vector<HeldTrip> trips) override;

 private:
  std::shared_ptr<DaemonShared> service_;
  std::string data_dir_;
};

}  // namespace quellmark
