// The sensor's place on the stop path. Every millisecond it waits behind
// other programs lets a fast `rm` delete dozens of files past the limit, so
// it asks for a real-time class at a low priority, which nothing the user
// runs preempts; what it starts (nothing, today) would not inherit it.
// Without the privilege it takes the most favourable nice value it may.
#pragma once

#include <string>

#include "platform/linux/eslogger/folder_paths.h"

namespace quellmark::linux_sensor {

struct Scheduling {
  enum class Kind { RealTime, Nice, Unchanged };
  Kind kind = Kind::Unchanged;
  int priority = 0;  // RealTime: its priority
  int nice = 0;      // Nice, Unchanged: the nice value in force
  int refused = 0;   // the error that refused the real-time class
};

// Sets the calling thread's scheduling, reset on fork in every case.
Scheduling take_stop_path_priority();

// One line for the verbose log: which class, and why not real time.
std::string describe(const Scheduling& s);

// A real-time thread that always finds work would hold its processor for
// 95% of every second (the kernel's throttling) and leave the rest one
// long wait; this keeps every other thread's wait short instead. The loop
// calls woke() when a wake-up begins and rest() after each step that left
// work waiting; rest() says how long to sleep before going on.
class WorkCap {
 public:
  static constexpr Clock::duration kBusy = std::chrono::milliseconds(10);
  static constexpr Clock::duration kRest = std::chrono::milliseconds(1);

  explicit WorkCap(bool enabled) : enabled_(enabled) {}
  void woke(Clock::time_point now) { since_ = now; }
  Clock::duration rest(Clock::time_point now);

 private:
  bool enabled_;
  Clock::time_point since_{};
};

}  // namespace quellmark::linux_sensor
