// The watch kept over every process a trip paused, from the pause until the
// trip is decided: a stop by signal alone is undone by anybody's SIGCONT,
// and a paused process may start others before the stop reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/sensor/events.h"
#include "engine/session/runtime.h"
#include "platform/process_hold.h"
#include "platform/processes.h"

namespace quellmark {

// The users whose processes a pause may stop: the user of the protected
// folders, and the user of the process that made the tripping change. A
// process of anybody else (a system service, another user's session) that
// happens to share the chain or the family is left running.
class PauseUsers {
 public:
  PauseUsers(uint32_t protected_uid, std::span<const uint32_t> offender_chain)
      : protected_uid_(protected_uid), offender_chain_(offender_chain) {}

  // Whether a pause may stop the process in `status`. The offender is looked
  // up on the first question that needs it, and only then.
  bool allowed(const platform::ProcessStatus& status);

 private:
  std::optional<platform::ProcessStatus> find_offender() const;

  uint32_t protected_uid_;
  std::span<const uint32_t> offender_chain_;
  std::optional<std::optional<platform::ProcessStatus>> offender_;
};

// Holds each of `processes`, just stopped by the caller; the answers in their
// order, nothing for one held.
std::vector<std::optional<platform::HoldRefusal>> hold_all(const std::vector<platform::ProcessHandle>& processes);

// The trips awaiting a decision and the watch over their processes. Each
// process is held where the system allows; one that cannot be held is
// stopped again whenever it is found running, and named running once it
// runs at two looks in a row. A process started by a paused one joins its
// trip. A process two undecided trips paused stays paused until both are
// decided. Belongs to the runtime loop's thread; other threads see only
// what it publishes to RuntimeShared::pauses.
class PauseWatcher {
 public:
  // `protected_uid` is the user of the protected folders, whose processes a
  // joining child may belong to; `verbose` lets `say` name the processes
  // that cannot be held.
  PauseWatcher(uint32_t protected_uid, bool verbose, std::shared_ptr<RuntimeShared> shared,
               std::function<void(std::string_view)> say);
  PauseWatcher(const PauseWatcher&) = delete;
  PauseWatcher& operator=(const PauseWatcher&) = delete;

  // A trip just paused, whose processes' holds went as `holds` says. They
  // are looked at once before its lists are published, so that the notice
  // the caller sends says what holds now: one continued before it could be
  // held, and not holdable, has just been stopped again.
  const HeldTrip& start(HeldTrip trip, const std::vector<std::optional<platform::HoldRefusal>>& holds);

  // A trip an earlier loop left paused. Still undecided: a process of its
  // that is not held (it could not be, and somebody may have continued it
  // in between) is stopped again, and held where it can be now; those that
  // have ended leave it. Null when none is left: nothing is paused any
  // more, so there is nothing to decide.
  const HeldTrip* adopt(HeldTrip trip);

  // Trip `id` is decided: it leaves the watch, with only the processes no
  // other undecided trip paused too, which stay paused for that one. None
  // for a trip that is not (or no longer) awaiting a decision.
  std::optional<HeldTrip> take(int64_t id);

  // Every trip still undecided, for a later loop; what was published of them
  // goes with them.
  std::map<int64_t, HeldTrip> take_all();

  // Looks at every process of the undecided trips: those that ended leave
  // their trip, the held are held anew (a thread one gained meanwhile is
  // held too), the others are stopped again. The lists are published, and
  // processes found running that could not be stopped are named.
  void keep_all_stopped();

  // A file event of `pid`, which may be one of the paused that runs, or ran
  // a moment ago: stopped again at once; the next look holds it where it can.
  void stop_if_paused(uint32_t pid);

  // A process started by one of the paused joins the pause of its parent's
  // trip (see join).
  void join_family(const SpawnEvent& s);

  // A file event of a process not watched: if a process above it on its
  // chain is paused for a trip, it and those between join that trip.
  void join_by_chain(const std::vector<uint32_t>& chain);

  // Cheap questions the loop asks of every event, so they stay inline.
  bool any_trips() const { return !trips_.empty(); }
  bool any_watched() const { return !watched_.empty(); }
  bool watches(uint32_t pid) const { return watched_.contains(pid); }

 private:
  // What the watcher knows of one process of a trip awaiting a decision.
  struct Watch {
    int64_t trip = 0;
    bool held = false;       // the hold has it: no signal lets it run
    bool ran_again = false;  // found running at the last look, and stopped again
    bool loose = false;      // found running at two looks in a row: not paused
  };

  void watch(int64_t id, const HeldTrip& trip, const std::vector<std::optional<platform::HoldRefusal>>& holds);
  void tell_unheld(uint32_t pid, platform::HoldRefusal why);
  std::optional<int64_t> trip_joined_through(uint32_t parent) const;
  bool join(uint32_t pid, uint32_t parent);
  bool keep_stopped(const platform::ProcessHandle& p, Watch& w);
  void keep_trip_stopped(HeldTrip& trip);
  void unwatch(uint32_t pid, int64_t id);
  void publish(int64_t id, HeldTrip& trip);

  uint32_t protected_uid_;
  bool verbose_;
  std::shared_ptr<RuntimeShared> shared_;
  std::function<void(std::string_view)> say_;

  std::map<int64_t, HeldTrip> trips_;            // awaiting a decision; notices as sent
  std::unordered_map<uint32_t, Watch> watched_;  // the processes of trips_, by pid
  std::unordered_set<uint32_t> told_unheld_;     // pids the verbose log said could not be held
};

}  // namespace quellmark
