// The block the service's threads meet in: the service's state under one
// lock, the running session's stop flag under a lock of its own, and the
// restart flag. The runtime loop never touches it: trips reach it through
// the thread "notices", decisions leave it through the session's sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "engine/session/host.h"
#include "engine/session/runtime.h"
#include "engine/users/users.h"

namespace quellmark {

// The service's state words on the wire: "starting", "waiting_for_login",
// "watching", "needs_full_disk_access", "no_folders", "error".
enum class ServiceState : uint8_t { Starting, WaitingForLogin, Watching, NeedsFullDiskAccess, NoFolders, Error };

std::string_view service_state_word(ServiceState state);
std::optional<ServiceState> service_state_from_word(std::string_view word);

struct DaemonState {
  std::optional<Sender<Control>> control;  // from begin_session to end_session
  std::vector<std::string> protected_;
  std::optional<std::string> error;
  std::optional<std::string> user;
  std::optional<std::string> data_dir;
  std::optional<uint32_t> uid;
  ServiceState state = ServiceState::Starting;
  std::string mode;
  std::string sensor;
  uint64_t since_ms = 0;
  std::optional<Thresholds> thresholds;   // from begin_session to end_session
  std::map<int64_t, TripNotice> pending;  // enforced trips awaiting a decision
  std::shared_ptr<RuntimeShared> stats;
  // The data folder and the folder of the timeline of the session `stats`
  // belongs to: its trip ids are rows of that timeline.
  std::optional<std::string> stats_data_dir;
  std::optional<std::string> stats_timeline;
  // The folder of the timeline as the console user's last session opened
  // it (the user's data folder, or root's folder for the user while that
  // cannot be used), and its path; the status reads the database only
  // through it. None until a session of this user opened it.
  std::shared_ptr<const DataFolder> data;
  std::optional<std::string> timeline;
  // Why the running session is not on the user's own configuration but on
  // the last working one.
  std::optional<std::string> config_error;
  // Why the running session keeps its timeline in root's folder for the
  // user, not in the user's data folder.
  std::optional<std::string> data_error;
  // Configured folders the running session does not protect, and why.
  std::vector<RefusedFolder> not_protected;
  // The settings the running session started on, as written; none between
  // sessions. A reload from the app is judged against them.
  std::optional<Policy> settings;
};

// The user's configuration as a reload read and judged it, for the session
// that reload starts (for the data folder `data_dir`).
struct JudgedConfig {
  std::string data_dir;
  Result<LoadedConfig> config;
};

class DaemonShared {
 public:
  DaemonShared() : session_stop_(std::make_shared<std::atomic<bool>>(false)) {}

  // The only locks ever taken while holding this one are those of the undo
  // results and of the pauses inside RuntimeShared.
  Guarded<DaemonState> state;

  std::atomic<bool> restart{false};

  // A uid other than the one before lets go of the data folder a session of
  // the previous user opened.
  void set_console_user(std::optional<uint32_t> uid, std::optional<std::string> user,
                        std::optional<std::string> data_dir);
  // The folder of the timeline the console user's session has just
  // opened, and its path.
  void use_data_folder(std::shared_ptr<const DataFolder> folder, std::string path);
  void begin_session(SessionInfo info, Sender<Control> control, std::shared_ptr<RuntimeShared> stats);
  void end_session(ServiceState state, std::optional<std::string> error);

  // A share of the running session's stop flag (never a copy of its value).
  std::shared_ptr<std::atomic<bool>> session_stop_flag();
  // Puts a fresh flag (false) in place before a session starts.
  std::shared_ptr<std::atomic<bool>> new_session_stop_flag();

  // The reading a reload judged, for the session it starts: that session
  // runs on it instead of reading the file again, which the agent may have
  // rewritten in between. A newer one replaces it; taken by the next session
  // and given only to one for the console user whose data folder it was
  // read in.
  void keep_judged(JudgedConfig judged);
  std::optional<Result<LoadedConfig>> take_judged();

  // Trips a session left paused, kept for the next session on the same
  // timeline, named by its folder (their ids are rows of its database): a
  // restart, a failed sensor or another user at the console in between must
  // not leave them stopped with nobody able to decide.
  void keep_paused(const std::string& timeline, std::vector<HeldTrip> trips);
  std::vector<HeldTrip> take_paused(const std::string& timeline);
  // The pids of the kept trips' processes that are still stopped, in
  // timeline and trip order.
  std::vector<uint32_t> kept_pids();
  // Every kept trip, for a service that ends.
  std::vector<HeldTrip> take_all_paused();

 private:
  Guarded<std::shared_ptr<std::atomic<bool>>> session_stop_;
  Guarded<std::map<std::string, std::vector<HeldTrip>>> kept_;  // by the timeline's folder
  Guarded<std::optional<JudgedConfig>> judged_;
};

// The thread "notices": files every enforced trip under `pending` until the
// trip channel closes.
void collect_notices(Receiver<TripNotice> trips, std::shared_ptr<DaemonShared> shared);

}  // namespace quellmark
