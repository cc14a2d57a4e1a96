#include "engine/session/pause_watcher.h"

#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/lang.h"
#include "base/text.h"

namespace quellmark {

namespace {

platform::ProcessHold& hold() { return platform::ProcessHold::instance(); }

std::string refusal_words(platform::HoldRefusal why) {
  switch (why) {
    case platform::HoldRefusal::Traced: return tr("another program traces it", "un altro programma lo traccia");
    case platform::HoldRefusal::Forbidden: return tr("the system does not allow it", "il sistema non lo permette");
    case platform::HoldRefusal::Gone: return tr("it has ended", "è terminato");
    case platform::HoldRefusal::Unsupported:
      return tr("this system cannot hold processes", "questo sistema non può trattenere processi");
  }
  return {};
}

}  // namespace

bool PauseUsers::allowed(const platform::ProcessStatus& status) {
  if (status.belongs_to(protected_uid_)) return true;
  if (!offender_) offender_ = find_offender();
  return *offender_ && (status.belongs_to((*offender_)->real_uid) || status.belongs_to((*offender_)->effective_uid));
}

// The offender's users, read only when needed. A short-lived offender (one
// rm per file) may be gone by now: its parent on the chain started it and
// stands for it, and so on up.
std::optional<platform::ProcessStatus> PauseUsers::find_offender() const {
  for (uint32_t pid : offender_chain_) {
    if (auto handle = platform::ProcessHandle::open(pid)) {
      if (auto status = handle->status(); status && !status->ended()) return status;
    }
  }
  return std::nullopt;
}

std::vector<std::optional<platform::HoldRefusal>> hold_all(const std::vector<platform::ProcessHandle>& processes) {
  std::vector<const platform::ProcessHandle*> handles;
  handles.reserve(processes.size());
  for (const platform::ProcessHandle& p : processes) handles.push_back(&p);
  return hold().hold(handles);
}

PauseWatcher::PauseWatcher(uint32_t protected_uid, bool verbose, std::shared_ptr<RuntimeShared> shared,
                           std::function<void(std::string_view)> say)
    : protected_uid_(protected_uid), verbose_(verbose), shared_(std::move(shared)), say_(std::move(say)) {}

const HeldTrip& PauseWatcher::start(HeldTrip trip, const std::vector<std::optional<platform::HoldRefusal>>& holds) {
  const int64_t id = trip.notice.id;
  HeldTrip& held = trips_[id] = std::move(trip);
  watch(id, held, holds);
  keep_trip_stopped(held);
  publish(id, held);
  return held;
}

const HeldTrip* PauseWatcher::adopt(HeldTrip held) {
  HeldTrip trip{std::move(held.notice), {}, std::move(held.record)};
  for (platform::ProcessHandle& p : held.processes) {
    const std::optional<platform::ProcessStatus> status = p.status();
    if (!status || status->ended()) continue;
    if (!hold().holds(p)) (void)p.signal(SIGSTOP);
    trip.processes.push_back(std::move(p));
  }
  if (trip.processes.empty()) return nullptr;
  const int64_t id = trip.notice.id;
  const std::vector<std::optional<platform::HoldRefusal>> holds = hold_all(trip.processes);
  HeldTrip& adopted = trips_[id] = std::move(trip);
  watch(id, adopted, holds);
  publish(id, adopted);
  return &adopted;
}

std::optional<HeldTrip> PauseWatcher::take(int64_t id) {
  const auto it = trips_.find(id);
  if (it == trips_.end()) return std::nullopt;
  HeldTrip trip = std::move(it->second);
  trips_.erase(it);
  shared_->pauses.with_lock([&](auto& pauses) { pauses.erase(id); });
  std::erase_if(trip.processes, [&](const platform::ProcessHandle& p) {
    unwatch(p.pid(), id);
    return watched_.contains(p.pid());
  });
  return trip;
}

std::map<int64_t, HeldTrip> PauseWatcher::take_all() {
  shared_->pauses.with_lock([](auto& pauses) { pauses.clear(); });
  watched_.clear();
  return std::exchange(trips_, {});
}

void PauseWatcher::keep_all_stopped() {
  // The held are held anew in one go: a thread one of them gained
  // meanwhile is held too, and one the hold lost is looked at below.
  std::vector<const platform::ProcessHandle*> held;
  for (const auto& [id, trip] : trips_) {
    for (const platform::ProcessHandle& p : trip.processes) {
      if (const auto it = watched_.find(p.pid()); it != watched_.end() && it->second.held) held.push_back(&p);
    }
  }
  const std::vector<std::optional<platform::HoldRefusal>> answers = hold().hold(held);
  for (size_t i = 0; i < held.size(); ++i) {
    if (answers[i]) watched_[held[i]->pid()].held = false;
  }
  for (auto& [id, trip] : trips_) {
    const std::vector<uint32_t> running_before = trip.notice.running;
    keep_trip_stopped(trip);
    publish(id, trip);
    std::vector<uint32_t> newly;
    for (uint32_t pid : trip.notice.running) {
      if (std::ranges::find(running_before, pid) == running_before.end()) newly.push_back(pid);
    }
    if (!newly.empty()) {
      say_(tr_format("!! Trip {}: running again, could not be stopped: {}",
                     "!! Intervento {}: di nuovo in esecuzione, impossibile fermarli: {}", id, join_pids(newly)));
    }
  }
}

void PauseWatcher::stop_if_paused(uint32_t pid) {
  const auto it = watched_.find(pid);
  if (it == watched_.end() || it->second.held) return;
  const auto trip = trips_.find(it->second.trip);
  if (trip == trips_.end()) return;
  for (const platform::ProcessHandle& p : trip->second.processes) {
    if (p.pid() == pid) (void)p.signal(SIGSTOP);
  }
}

void PauseWatcher::join_family(const SpawnEvent& s) {
  if (s.ppid) (void)join(s.pid, *s.ppid);
}

void PauseWatcher::join_by_chain(const std::vector<uint32_t>& chain) {
  for (size_t above = 1; above < chain.size(); ++above) {
    if (!watched_.contains(chain[above])) continue;
    for (size_t i = above; i > 0; --i) {
      if (!join(chain[i - 1], chain[i])) return;
    }
    return;
  }
}

// Starts watching the processes of trip `id`, given how their hold went.
void PauseWatcher::watch(int64_t id, const HeldTrip& trip,
                         const std::vector<std::optional<platform::HoldRefusal>>& holds) {
  for (size_t i = 0; i < trip.processes.size(); ++i) {
    const uint32_t pid = trip.processes[i].pid();
    const bool held = i < holds.size() && !holds[i];
    watched_.try_emplace(pid, Watch{id}).first->second.held = held;
    if (!held && i < holds.size()) tell_unheld(pid, *holds[i]);
  }
}

// Once per process, in the verbose log: why it is stopped by a signal only.
void PauseWatcher::tell_unheld(uint32_t pid, platform::HoldRefusal why) {
  if (!verbose_ || why == platform::HoldRefusal::Gone || !told_unheld_.insert(pid).second) return;
  say_(
      tr_format("[pause] process {} cannot be held ({}): only a signal stops it, and it is stopped again "
                "whenever it runs",
                "[pausa] il processo {} non può essere trattenuto ({}): lo ferma solo un segnale, e viene "
                "fermato di nuovo ogni volta che riparte",
                pid, refusal_words(why)));
}

// The trip a process started by `parent` joins, if any: one whose processes
// `parent` is among, unless `parent` is the trip's actor and no agent (a
// person's shell keeps its other jobs, as at the pause).
std::optional<int64_t> PauseWatcher::trip_joined_through(uint32_t parent) const {
  const auto watched = watched_.find(parent);
  if (watched == watched_.end()) return std::nullopt;
  const auto trip = trips_.find(watched->second.trip);
  if (trip == trips_.end()) return std::nullopt;
  const Actor& actor = trip->second.notice.trip.actor;
  if (actor.kind != ActorKind::Agent && actor.pid == parent) return std::nullopt;
  return trip->first;
}

// A process started by one of a paused trip's processes, while a SIGCONT
// let that one run or just before the stop (before the tree heard of it), is
// part of what the pause covers: stopped, held and watched with the trip.
// Only while `parent` is its parent now, so a pid reused since the sensor
// named it is never taken for it.
bool PauseWatcher::join(uint32_t pid, uint32_t parent) {
  if (watched_.contains(pid)) return true;
  const std::optional<int64_t> id = trip_joined_through(parent);
  if (!id) return false;
  HeldTrip& trip = trips_.at(*id);
  std::optional<platform::ProcessHandle> handle = platform::ProcessHandle::open(pid);
  if (!handle) return false;
  const std::optional<platform::ProcessStatus> status = handle->status();
  PauseUsers users(protected_uid_, trip.notice.trip.actor.chain);
  if (!status || status->ended() || status->ppid != parent || !users.allowed(*status)) return false;
  if (!handle->signal(SIGSTOP)) return false;
  trip.processes.push_back(std::move(*handle));
  const std::optional<platform::HoldRefusal> refusal = hold().hold(trip.processes.back());
  watched_[pid] = Watch{*id, !refusal};
  if (refusal) tell_unheld(pid, *refusal);
  publish(*id, trip);
  return true;
}

// Looks at one process of an undecided trip; false once it has ended. One
// that is not held is stopped again, and held where it can be: its state
// cannot say for sure that it is stopped (a tracer's stops look the same).
// Found running at two looks in a row, it is running whatever is done to it.
bool PauseWatcher::keep_stopped(const platform::ProcessHandle& p, Watch& w) {
  if (w.held) return true;
  const std::optional<platform::ProcessStatus> status = p.status();
  if (!status || status->ended()) return false;
  (void)p.signal(SIGSTOP);
  if (status->stopped()) {
    w.ran_again = w.loose = false;
  } else {
    w.loose = w.ran_again;
    w.ran_again = true;
  }
  // Whatever kept it from being held may have gone (a tracer that left).
  const std::optional<platform::HoldRefusal> refusal = hold().hold(p);
  if (!refusal) {
    w.held = true;
    w.ran_again = w.loose = false;
  }
  return true;
}

// Keeps each process of `trip` stopped; those that ended leave it.
void PauseWatcher::keep_trip_stopped(HeldTrip& trip) {
  const int64_t id = trip.notice.id;
  std::erase_if(trip.processes, [&](const platform::ProcessHandle& p) {
    if (keep_stopped(p, watched_.try_emplace(p.pid(), Watch{id}).first->second)) return false;
    unwatch(p.pid(), id);
    return true;
  });
}

// Trip `id` is done with `pid`: another undecided trip that paused it too
// watches it from now on.
void PauseWatcher::unwatch(uint32_t pid, int64_t id) {
  for (const auto& [other, trip] : trips_) {
    if (other == id) continue;
    for (const platform::ProcessHandle& p : trip.processes) {
      if (p.pid() != pid) continue;
      watched_[pid].trip = other;
      return;
    }
  }
  watched_.erase(pid);
}

// The trip's lists as its processes stand now, for its notice and for the
// service's status.
void PauseWatcher::publish(int64_t id, HeldTrip& trip) {
  RuntimeShared::PauseNow now;
  for (const platform::ProcessHandle& p : trip.processes) {
    const auto it = watched_.find(p.pid());
    (it != watched_.end() && it->second.loose ? now.running : now.paused).push_back(p.pid());
  }
  trip.notice.paused = now.paused;
  trip.notice.running = now.running;
  shared_->pauses.with_lock([&](auto& pauses) { pauses[id] = std::move(now); });
}

}  // namespace quellmark
