/*
 * Converts service states to and from their wire words and carries out DaemonShared's operations
 * on the state the service's threads share. Most operations take one Guarded lock once. Those that
 * replace state move what they replace (the previous data folder, control sender, pending notices
 * or runtime stats) into a local or parameter that outlives the lambda, so its destructor runs
 * after the lock is released. begin_session and end_session bracket a session: begin publishes its
 * info, sender and stats and sets Watching, and end drops the sender and pending trips and records
 * the next state. Paused trips, the judged configuration and the stop flag sit under locks of
 * their own, apart from the state.
 */
#include "engine/service/daemon_state.h"

#include <utility>

#include "core/event.h"

namespace quellmark {

std::string_view service_state_word(ServiceState state) {
  switch (state) {
    case ServiceState::Starting: return "starting";
    case ServiceState::WaitingForLogin: return "waiting_for_login";
    case ServiceState::Watching: return "watching";
    case ServiceState::NeedsFullDiskAccess: return "needs_full_disk_access";
    case ServiceState::NoFolders: return "no_folders";
    case ServiceState::Error: return "error";
  }
  // Reached only for a value outside the six enumerators, since the switch returns for each of
  // them.
  return "error";
}

std::optional<ServiceState> service_state_from_word(std::string_view word) {
  // Searches through service_state_word itself, so the two directions cannot disagree; a word
  // matching no state gives nullopt.
  for (ServiceState s : {ServiceState::Starting, ServiceState::WaitingForLogin, ServiceState::Watching,
                         ServiceState::NeedsFullDiskAccess, ServiceState::NoFolders, ServiceState::Error}) {
    if (service_state_word(s) == word) return s;
  }
  return std::nullopt;
}

void DaemonShared::set_console_user(std::optional<uint32_t> uid, std::optional<std::string> user,
                                    std::optional<std::string> data_dir) {
  // The previous user's folder is moved here so its last reference is dropped after with_lock
  // returns.
  std::shared_ptr<const DataFolder> old;  // closed after the lock
  state.with_lock([&](DaemonState& st) {
    // Only the absence of a uid sets the state here; with a uid present the state is left as it
    // was.
    if (!uid) st.state = ServiceState::WaitingForLogin;
    // Only a change of uid drops the folder and the timeline path: 501 to 501 with a new data_dir
    // keeps them, while 501 to none drops them.
    if (st.uid != uid) {
      old = std::move(st.data);
      st.timeline.reset();
    }
    st.uid = uid;
    st.user = std::move(user);
    st.data_dir = std::move(data_dir);
  });
}

void DaemonShared::use_data_folder(std::shared_ptr<const DataFolder> folder, std::string path) {
  state.with_lock([&](DaemonState& st) {
    // The previous folder goes into the parameter, which is destroyed on return, after the lock.
    std::swap(st.data, folder);
    st.timeline = std::move(path);
  });
}

void DaemonShared::begin_session(SessionInfo info, Sender<Control> control, std::shared_ptr<RuntimeShared> stats) {
  // What is replaced is released after the lock, so no destructor runs under it.
  DaemonState old;
  state.with_lock([&](DaemonState& st) {
    old.control = std::move(st.control);
    old.pending = std::move(st.pending);
    old.stats = std::move(st.stats);
    // The outcome of an undo stays on show after a restart: the app waits
    // for it, and the trip's row is in the same database.
    if (old.stats && st.stats_data_dir == st.data_dir && st.stats_timeline == st.timeline) {
      // Copied out under the old stats' undo lock, then inserted under the new one, so those two
      // locks are never held at once.
      auto results = old.stats->undo_results.with_lock([](const auto& r) { return r; });
      stats->undo_results.with_lock([&](auto& r) { r.insert(results.begin(), results.end()); });
    }
    // Records which data folder and timeline the new stats belong to, for the next begin_session's
    // comparison.
    st.stats_data_dir = st.data_dir;
    st.stats_timeline = st.timeline;
    st.state = ServiceState::Watching;
    st.error.reset();
    st.protected_ = std::move(info.protected_);
    st.mode = std::string(mode_word(info.mode));
    st.sensor = std::move(info.sensor);
    st.config_error = std::move(info.config_error);
    st.data_error = std::move(info.data_error);
    st.not_protected = std::move(info.not_protected);
    st.thresholds = info.thresholds;
    st.settings = std::move(info.settings);
    st.since_ms = event::now_ms();
    // pending was moved out just above; clearing leaves a defined empty map rather than a
    // moved-from one.
    st.pending.clear();
    st.control.emplace(std::move(control));
    st.stats = std::move(stats);
  });
}

// Keeps stats, data and timeline, so the next begin_session can still carry over the undo results,
// and leaves mode, sensor and protected_ as the last session had them.
void DaemonShared::end_session(ServiceState new_state, std::optional<std::string> error) {
  DaemonState old;
  state.with_lock([&](DaemonState& st) {
    old.control = std::move(st.control);
    old.pending = std::move(st.pending);
    // A moved-from optional still holds a value; reset makes it empty.
    st.control.reset();
    st.pending.clear();
    st.state = new_state;
    st.error = std::move(error);
    st.config_error.reset();
    st.data_error.reset();
    st.not_protected.clear();
    st.thresholds.reset();
    st.settings.reset();
  });
}

// Hands out the pointer itself, so the caller sets or reads the very atomic the session watches.
std::shared_ptr<std::atomic<bool>> DaemonShared::session_stop_flag() {
  return session_stop_.with_lock([](const auto& flag) { return flag; });
}

std::shared_ptr<std::atomic<bool>> DaemonShared::new_session_stop_flag() {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  // Holders of the previous flag keep the old one, so a stop set on it does not reach the new
  // session.
  session_stop_.with_lock([&](auto& flag) { flag = fresh; });
  return fresh;
}

void DaemonShared::keep_judged(JudgedConfig judged) {
  judged_.with_lock([&](auto& kept) { kept.emplace(std::move(judged)); });
}

std::optional<Result<LoadedConfig>> DaemonShared::take_judged() {
  // The slot is emptied even when the result is then refused: a reading judged for another data
  // folder is dropped, not kept for later.
  std::optional<JudgedConfig> judged = judged_.with_lock([](auto& kept) { return std::exchange(kept, std::nullopt); });
  const std::optional<std::string> data_dir = state.with_lock([](const DaemonState& st) { return st.data_dir; });
  // With no data_dir at all, nothing matches and nothing is returned.
  if (!judged || judged->data_dir != data_dir) return std::nullopt;
  return std::move(judged->config);
}

void DaemonShared::keep_paused(const std::string& timeline, std::vector<HeldTrip> trips) {
  // Returning early keeps operator[] from adding an empty list for this timeline.
  if (trips.empty()) return;
  kept_.with_lock([&](auto& kept) {
    // Appends after trips kept earlier for the same timeline, in order.
    auto& list = kept[timeline];
    for (HeldTrip& trip : trips) list.push_back(std::move(trip));
  });
}

std::vector<HeldTrip> DaemonShared::take_paused(const std::string& timeline) {
  return kept_.with_lock([&](auto& kept) {
    std::vector<HeldTrip> out;
    if (auto it = kept.find(timeline); it != kept.end()) {
      out = std::move(it->second);
      // The entry is removed, so a second call for the same timeline returns nothing.
      kept.erase(it);
    }
    return out;
  });
}

std::vector<HeldTrip> DaemonShared::take_all_paused() {
  return kept_.with_lock([](auto& kept) {
    std::vector<HeldTrip> out;
    // Flattened in the map's key order, that is sorted by timeline folder, and then cleared.
    for (auto& [dir, trips] : kept) {
      for (HeldTrip& trip : trips) out.push_back(std::move(trip));
    }
    kept.clear();
    return out;
  });
}

std::vector<uint32_t> DaemonShared::kept_pids() {
  return kept_.with_lock([](const auto& kept) {
    std::vector<uint32_t> pids;
    for (const auto& [dir, trips] : kept) {
      for (const auto& trip : trips) {
        for (const auto& p : trip.processes) {
          // Only processes that report stopped are listed; the kept trips themselves stay in
          // place.
          if (p.stopped()) pids.push_back(p.pid());
        }
      }
    }
    return pids;
  });
}

void collect_notices(Receiver<TripNotice> trips, std::shared_ptr<DaemonShared> shared) {
  // Runs until recv returns nothing; notices that were not enforced are dropped.
  while (auto notice = trips.recv()) {
    if (!notice->enforced) continue;
    // A notice replaced in `pending` is released after the lock.
    std::optional<TripNotice> replaced;
    shared->state.with_lock([&](DaemonState& st) {
      // A new id is inserted. An id already pending gets the newer notice, and the older one moves
      // into `replaced`.
      auto [it, inserted] = st.pending.try_emplace(notice->id, std::move(*notice));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(*notice);
      }
    });
  }
}

}  // namespace quellmark
