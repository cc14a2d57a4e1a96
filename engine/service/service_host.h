// The background service as a session's host: the session publishes itself
// in the service's state, its trips are filed under `pending` for the app,
// and the app's decisions come back through the control socket.
#pragma once

#include <memory>

#include "engine/service/daemon_state.h"
#include "engine/session/host.h"

namespace quellmark {

class ServiceHost : public SessionHost {
 public:
  explicit ServiceHost(std::shared_ptr<DaemonShared> service) : service_(std::move(service)) {}

  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared> shared) override;

 private:
  std::shared_ptr<DaemonShared> service_;
};

}  // namespace quellmark
