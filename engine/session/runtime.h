// The heart of a watch session: one loop on one thread that takes every
// sensor event, keeps the process tree current, attributes and judges every
// file event, writes the timeline, pauses the processes of a trip and carries
// out the decisions that come back from the prompt, the service or the
// benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/time_source.h"
#include "core/engine.h"
#include "core/policy.h"
#include "engine/recovery/trip_record.h"
#include "engine/sensor/events.h"
#include "engine/store/timeline_writer.h"
#include "engine/users/users.h"
#include "platform/process_handle.h"

namespace quellmark {

// A process named for the user: its pid and the name of its command.
struct NamedPid {
  uint32_t pid = 0;
  std::string command;
  bool operator==(const NamedPid&) const = default;
};

struct TripNotice {
  Trip trip;
  // Stopped or held when the notice went out, in the order they were stopped.
  std::vector<uint32_t> paused;
  int64_t id = 0;         // the trips row
  bool enforced = false;  // protect mode: a decision is awaited
  // Of the processes paused for the trip, those that ran again and could not
  // be stopped: they are not paused, whatever the trip's status says.
  std::vector<uint32_t> running = {};
  // Observe mode: what protect mode would have paused, in the same order.
  std::vector<NamedPid> would_pause = {};
};

// A trip whose processes were still stopped when a loop ended, held so that
// the next session can take it over instead of forgetting them: its notice
// (`paused` lists those still stopped) and the processes themselves, in
// pause order, held by descriptor so that none is mistaken for a process
// that reused its pid. While the engine runs, the processes stay held (see
// platform/process_hold.h) from one session to the next.
struct HeldTrip {
  TripNotice notice;
  std::vector<platform::ProcessHandle> processes;
  // Root's record of what the trip's undo must reverse, as far as the loop
  // that held it got; the next loop goes on adding to it.
  std::shared_ptr<const TripRecord> record = nullptr;
};

// The trip with only those of its processes that still exist and are
// stopped or held, its notice's `paused` to match; none when none is left.
// A trip must never offer a decision about processes that run, or that are
// gone.
std::optional<HeldTrip> still_stopped(HeldTrip trip);

// For trips nobody will decide in this engine (it is about to end): each
// process is stopped with SIGSTOP and let go of the hold, which ends with
// the engine, so that it stays stopped until somebody continues it.
void leave_stopped(const std::vector<HeldTrip>& trips);

struct RunConfig {
  ResolvedPolicy policy;
  std::string db_path;
  std::vector<std::string> rebuildable;  // found by the scan before the session
  std::optional<Owner> owner;            // who owns what undo re-creates
  std::string copy_home;                 // where undo finds the folder copies
  // Trips an earlier loop left paused. Those whose processes are still there
  // and still stopped await a decision here as if they had tripped in this
  // loop: their notices go out again at the start. Trip ids go on above them.
  std::vector<HeldTrip> adopt = {};
  bool verbose = false;  // says which scheduling the loop's thread got
  // File events below it prove the sensor works (the benchmark's folder).
  std::optional<std::string> probe = {};
  // The sensor's process: what it and its children do is the engine's own.
  std::optional<uint32_t> sensor_pid = {};
  // What the loop's timers and the undos' delay go by; outlives the loop.
  TimeSource* time = &TimeSource::system();
};

// Shared by the loop with the service's status answer and the snapshot
// thread. Only the loop writes the counters.
struct RuntimeShared {
  struct UndoResult {
    uint64_t restored = 0;
    uint64_t not_restored = 0;
  };

  Guarded<std::map<int64_t, UndoResult>> undo_results;  // by trip id

  std::atomic<uint64_t> events{0};    // file events received
  std::atomic<uint64_t> recorded{0};  // file events recorded or tripping
  // Undos chosen but not yet done (queued, running, or waiting for room on
  // the disk). The service does not restart for an update while one is
  // outstanding: it would be dropped.
  std::atomic<uint64_t> undos_queued{0};
  // Of those, the ones waiting for room to try again: a session that ends
  // does not wait for them.
  std::atomic<uint64_t> undos_waiting_for_room{0};

  std::atomic<bool> sensor_ok{false};  // a file event below RunConfig::probe came

  // The processes of each trip awaiting a decision as the loop last saw
  // them: stopped or held, or running again although they were stopped. A
  // trip's notice tells only its first moment; the service's status answers
  // from here. Taken inside the service's state lock, like undo_results.
  struct PauseNow {
    std::vector<uint32_t> paused;
    std::vector<uint32_t> running;
    bool operator==(const PauseNow&) const = default;
  };
  Guarded<std::map<int64_t, PauseNow>> pauses;  // by trip id

  // Whether the timeline keeps up: a database locked, damaged or full never
  // stops the loop, but the user must hear that the timeline has gaps.
  TimelineHealth timeline;
};

enum class Choice : uint8_t { Resume, Kill, Undo, Leave };

// "resume", "kill", "undo", "leave": the words of the control socket.
std::string_view choice_word(Choice c);
std::optional<Choice> choice_from_word(std::string_view word);

struct Decide {
  int64_t trip = 0;
  Choice choice = Choice::Leave;
};
struct PinAgent {
  uint32_t pid = 0;
  std::string label;
};
using Control = std::variant<Decide, PinAgent>;

namespace runtime {

// How the loop ended. `paused` lists the pids still stopped (trips in
// ascending id, each in pause order) whether or not it ended with an error,
// so the caller can always warn about them, and `held` the same trips whole,
// for a later session to adopt; `pending_undos` the trips whose undo was
// chosen but had not run (only when the loop failed: a loop that is stopped
// first carries out the decisions it was sent and runs the undos they queued).
struct RunEnd {
  std::vector<uint32_t> paused;
  std::vector<HeldTrip> held;
  std::vector<int64_t> pending_undos;
  std::optional<Error> error;
};

RunEnd run(RunConfig config, Receiver<SensorEvent> events, Receiver<Control> decisions, Sender<TripNotice> trips,
           std::shared_ptr<std::atomic<bool>> stop, std::optional<Sender<std::string>> snapshot_reasons,
           std::shared_ptr<RuntimeShared> shared);

}  // namespace runtime

}  // namespace quellmark
