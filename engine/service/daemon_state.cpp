#include "engine/service/daemon_state.h"

#include "core/event.h"

namespace quellmark {

void DaemonShared::set_console_user(std::optional<uint32_t> uid, std::optional<std::string> user,
                                    std::optional<std::string> data_dir) {
  std::lock_guard lock(state_mutex);
  if (!uid) state.state = "waiting_for_login";
  state.uid = uid;
  state.user = std::move(user);
  state.data_dir = std::move(data_dir);
}

void DaemonShared::begin_session(SessionInfo info, Sender<Control> control, std::shared_ptr<RuntimeShared> stats) {
  // What is replaced is released after the lock, so no destructor runs under it.
  DaemonState old;
  {
    std::lock_guard lock(state_mutex);
    old.control = std::move(state.control);
    old.pending = std::move(state.pending);
    old.stats = std::move(state.stats);
    state.state = "watching";
    state.error.reset();
    state.protected_ = std::move(info.protected_);
    state.mode = std::string(mode_word(info.mode));
    state.sensor = std::move(info.sensor);
    state.since_ms = event::now_ms();
    state.pending.clear();
    state.control.emplace(std::move(control));
    state.stats = std::move(stats);
  }
}

void DaemonShared::end_session(std::string word, std::optional<std::string> error) {
  DaemonState old;
  {
    std::lock_guard lock(state_mutex);
    old.control = std::move(state.control);
    old.pending = std::move(state.pending);
    state.control.reset();
    state.pending.clear();
    state.state = std::move(word);
    state.error = std::move(error);
  }
}

std::shared_ptr<std::atomic<bool>> DaemonShared::session_stop_flag() {
  std::lock_guard lock(session_stop_mutex_);
  return session_stop_;
}

std::shared_ptr<std::atomic<bool>> DaemonShared::new_session_stop_flag() {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(session_stop_mutex_);
  session_stop_ = fresh;
  return fresh;
}

void collect_notices(Receiver<TripNotice> trips, std::shared_ptr<DaemonShared> shared) {
  while (auto notice = trips.recv()) {
    if (!notice->enforced) continue;
    std::optional<TripNotice> replaced;
    {
      std::lock_guard lock(shared->state_mutex);
      auto [it, inserted] = shared->state.pending.try_emplace(notice->id, std::move(*notice));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(*notice);
      }
    }
  }
}

}  // namespace quellmark
