// The time that a watchdog's period or a session's timers go by, handed in
// where time is the subject, so that a test can move it on at will instead
// of sleeping through it. Everywhere else, and by default, it is
// `TimeSource::system()`: the steady clock, the system's wall clock and
// real sleeps.
#pragma once

#include <chrono>
#include <cstdint>

namespace quellmark {

class TimeSource {
 public:
  using Steady = std::chrono::steady_clock;

  virtual ~TimeSource() = default;

  // For periods, waits and deadlines: never goes back.
  virtual Steady::time_point now() = 0;
  // Milliseconds since the epoch, the measure of event times.
  virtual uint64_t wall_ms() = 0;
  virtual void sleep_for(Steady::duration span) = 0;
  virtual void sleep_until(Steady::time_point when) = 0;

  // The real one, shared by everyone who is handed no other.
  static TimeSource& system();
};

// The system's wall clock in milliseconds since the epoch (0 before it).
uint64_t wall_clock_ms();

}  // namespace quellmark
