// The scheduling of the threads on the stop path (the sensor's reader and
// the runtime loop). Measured on a busy machine, the files lost past the
// limit came from stalls of those threads waiting for a core, not from
// their own cost; a real-time class removes the waits.
#pragma once

#include <string>
#include <utility>

namespace quellmark::platform {

class StopPathPriority {
 public:
  enum class Kind { RealTime, Nice, Unchanged };

  // Raises the calling thread: a real-time class at a low priority, where
  // the system grants it, else the most favourable nice value this process
  // may set. Whatever the thread starts (cp, ps, ...) runs at normal
  // priority. The guard gives the thread its old scheduling back when it
  // ends, so it must end on the thread that made it.
  static StopPathPriority raise_calling_thread();

  // A moved-from guard gives nothing back.
  StopPathPriority(StopPathPriority&& other) noexcept
      : kind_(std::exchange(other.kind_, Kind::Unchanged)),
        description_(std::move(other.description_)),
        old_policy_(other.old_policy_),
        old_priority_(other.old_priority_),
        old_nice_(other.old_nice_) {}
  StopPathPriority& operator=(StopPathPriority&&) = delete;
  StopPathPriority(const StopPathPriority&) = delete;
  StopPathPriority& operator=(const StopPathPriority&) = delete;
  ~StopPathPriority();

  Kind kind() const { return kind_; }
  // What the thread got, for a verbose line: "real-time (SCHED_FIFO 1, reset
  // on fork)", "nice -20 (real-time refused: ...)", "unchanged (...)".
  const std::string& description() const { return description_; }

 private:
  StopPathPriority() = default;

  Kind kind_ = Kind::Unchanged;
  std::string description_;
  // What to give back: the thread's policy, real-time priority and nice
  // value before the raise (the system's own encodings).
  int old_policy_ = 0;
  int old_priority_ = 0;
  int old_nice_ = 0;
};

}  // namespace quellmark::platform
