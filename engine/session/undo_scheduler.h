// The undos a session's decisions chose, from the choice to the status they
// end with.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "engine/recovery/trip_record.h"
#include "engine/session/runtime.h"
#include "engine/store/store.h"
#include "engine/store/timeline_writer.h"

namespace quellmark {

// Each undo waits until the processes its decision killed are surely gone,
// then runs on a thread of its own, so that neither its copies nor a
// database that fails hold up the loop. It works from root's own record of
// the trip, not from the timeline: the database is the user's file, and its
// rows may be gone or rewritten by now. The queue belongs to the runtime
// loop's thread; the undos' threads answer through a channel and
// RuntimeShared's undo counters and results.
class UndoScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // Undos use the session's database, copies, protected folders and time
  // as `config` names them, and report through `say`, which any undo's thread
  // may call, also after the scheduler is gone.
  UndoScheduler(const RunConfig& config, std::shared_ptr<RuntimeShared> shared,
                std::function<void(std::string_view)> say);
  UndoScheduler(const UndoScheduler&) = delete;
  UndoScheduler& operator=(const UndoScheduler&) = delete;

  // The undo of trip `id` is chosen: it starts once its delay is over, and
  // counts as outstanding (RuntimeShared::undos_queued) until it ends.
  void queue(int64_t id);

  // Starts the first undo of the queue if it is due, with the record
  // `records` holds of its trip. At most one per call, so that a queue of
  // many never holds up the loop in one go.
  void start_due(TripRecords& records);

  // Starts every undo in the queue, each as it falls due: whoever chose one
  // was told it is under way, and a restart must not drop it.
  void start_all(TripRecords& records);

  // The trips whose undo was queued but not started; the queue is emptied
  // and they no longer count as outstanding.
  std::vector<int64_t> drop_queued();

  // Waits a while for undos already running (and not waiting for room on
  // the disk) to end: stopped halfway, one would leave the folder half
  // restored.
  void wait_for_running();

  // The status each undo that ended gave its trip, sent through `writer`,
  // in order after the trip's own rows.
  void take_outcomes(TimelineWriter& writer);

 private:
  // How an undo ended, for the trip's status.
  struct Outcome {
    int64_t id = 0;
    TripStatus status = TripStatus::Undone;
  };
  // What an undo's thread is given.
  struct Job {
    int64_t id = 0;
    std::shared_ptr<const TripRecord> record;  // none: the timeline is all there is
    std::string db_path;
    LinkPolicy links = LinkPolicy::Follow;
    std::string copy_home;
    std::vector<std::string> roots;  // the session's, for a trip without a record
    std::optional<Owner> owner;
    Sender<Outcome> outcomes;
    std::function<void(std::string_view)> say;
  };

  static void run(const Job& job, RuntimeShared& shared);

  std::string db_path_;
  LinkPolicy links_;
  std::string copy_home_;
  std::vector<std::string> roots_;
  std::optional<Owner> owner_;
  TimeSource& time_;  // of the delay before an undo starts
  std::shared_ptr<RuntimeShared> shared_;
  std::function<void(std::string_view)> say_;

  std::deque<std::pair<int64_t, Clock::time_point>> queue_;  // trip id and when its undo is due
  std::pair<Sender<Outcome>, Receiver<Outcome>> outcomes_ = make_channel<Outcome>();
};

}  // namespace quellmark
