/*
 * Gives TimeSource its real implementation: an unnamed SystemTime forwards to the steady clock,
 * the system clock and real thread sleeps, and system() hands out one shared instance of it.
 */
#include "base/time_source.h"

#include <thread>

namespace quellmark {

namespace {

class SystemTime final : public TimeSource {
 public:
  Steady::time_point now() override { return Steady::now(); }
  uint64_t wall_ms() override { return wall_clock_ms(); }
  void sleep_for(Steady::duration span) override { std::this_thread::sleep_for(span); }
  void sleep_until(Steady::time_point when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives a negative count, which becomes 0 instead of
  // wrapping to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TimeSource& TimeSource::system() {
  // Built on the first call; the language makes that first construction thread-safe.
  static SystemTime time;
  return time;
}

}  // namespace quellmark
