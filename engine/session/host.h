// Where a watch session runs: a terminal (the prompt answers trips), the
// background service (the app answers them) or the benchmark (its own run
// decides). The session knows its host only through this interface.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "engine/session/config_load.h"
#include "engine/session/runtime.h"

namespace quellmark {

class DataFolder;

// What a running session tells its host about itself.
struct SessionInfo {
  std::vector<std::string> protected_;  // display strings of the existing roots
  Mode mode = Mode::Protect;
  std::string sensor;
  // Why the user's configuration could not be used, when the session runs
  // on the last one that could.
  std::optional<std::string> config_error{};
  // Why the user's data folder could not be used, when the timeline is kept
  // in root's folder for the user instead.
  std::optional<std::string> data_error{};
  // Configured folders that exist but are not protected: the user may not
  // read them, or they are another user's.
  std::vector<RefusedFolder> not_protected{};
  Thresholds thresholds{};
  // The settings it runs on, as written (before "~" and links are resolved).
  Policy settings{};
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The sensor runs and the scan has ended. The host takes the trips the
  // loop will send and a sender of decisions, starts whatever answers them
  // and returns the flag that ends the session. Holding on to `decisions`
  // keeps the loop's decision channel open.
  virtual Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                            Sender<Control> decisions,
                                                            std::shared_ptr<RuntimeShared> shared) = 0;

  // The folder of the session's timeline is open (before the sensor
  // starts): the user's data folder, or root's folder for the user while
  // that cannot be used; `path` names it. The host reaches the session's
  // files through the open folder, never by its path: the user, and so the
  // agent, may swap what the path names.
  virtual void use_data_folder(std::shared_ptr<const DataFolder> /*folder*/, const std::string& /*path*/) {}

  // The user's configuration as read when this session was asked for, and
  // judged then (a reload the app asked for is carried out only on settings
  // the person confirmed where they protect less): the session runs on that
  // reading, never on a later one the agent may have written since. None:
  // the session reads the file itself.
  virtual std::optional<Result<LoadedConfig>> judged_config() { return std::nullopt; }

  // Trips an earlier session on the same timeline left paused, for this
  // session to carry on (asked once, after attach). A terminal has none.
  virtual std::vector<HeldTrip> paused_before() { return {}; }

  // The session has ended with these trips still paused. Returns those the
  // host does not carry on to a later session: the session warns about them.
  virtual std::vector<HeldTrip> still_paused(std::vector<HeldTrip> trips) { return trips; }
};

}  // namespace quellmark
