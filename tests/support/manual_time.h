// A time source for tests where time is the subject: it stands still until
// somebody moves it. A sleep moves it on by the span slept, at once, so a
// watchdog run on the test's own thread goes through minutes of its periods
// in no time; `at` runs a step of the test when the time reaches it, in the
// middle of such a sleep if need be. Another thread may read it while the
// test moves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "base/guarded.h"
#include "base/time_source.h"

namespace quellmark::testing {

class ManualTime final : public TimeSource {
 public:
  using Span = Steady::duration;

  // The wall clock starts at `wall_start_ms`, the steady one at an
  // arbitrary point: only spans of it mean anything.
  explicit ManualTime(uint64_t wall_start_ms = 1'750'000'000'000) : wall_start_ms_(wall_start_ms) {}

  Steady::time_point now() override { return kStart + elapsed(); }
  uint64_t wall_ms() override {
    const Span since_start = state_.with_lock([](State& s) {
      ++s.wall_looks;
      return s.elapsed;
    });
    return wall_start_ms_ +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
  }
  void sleep_for(Span span) override { advance(span); }
  void sleep_until(Steady::time_point when) override {
    const Steady::time_point from = now();
    if (when > from) advance(when - from);
  }

  // How long since the start.
  Span elapsed() const {
    return state_.with_lock([](const State& s) { return s.elapsed; });
  }

  // Moves the time on by `span`, running on the way each step due by then,
  // each with the time standing at its own moment.
  void advance(Span span) {
    const Span until = elapsed() + span;
    while (std::optional<std::function<void()>> step = next_step_by(until)) (*step)();
    state_.with_lock([&](State& s) { move_to(s, until); });
  }

  // How often the wall clock was read since the time last moved. Once
  // another thread has read it, that thread has seen the new time: a loop
  // that reads it on each round of its timers has acted on it, or is
  // acting on it now, before it takes anything sent after.
  uint64_t wall_looks_since_moved() const {
    return state_.with_lock([](const State& s) { return s.wall_looks; });
  }

  // Runs `step` once the time reaches `since_start`.
  void at(Span since_start, std::function<void()> step) {
    state_.with_lock([&](State& s) { s.steps.emplace(since_start, std::move(step)); });
  }

 private:
  struct State {
    Span elapsed{0};
    std::multimap<Span, std::function<void()>> steps;  // by when they are due
    uint64_t wall_looks = 0;                           // since `elapsed` last changed
  };

  static void move_to(State& s, Span since_start) {
    if (since_start <= s.elapsed) return;
    s.elapsed = since_start;
    s.wall_looks = 0;
  }

  // The first step due by `until`, taken out with the time moved to it.
  std::optional<std::function<void()>> next_step_by(Span until) {
    return state_.with_lock([&](State& s) -> std::optional<std::function<void()>> {
      if (s.steps.empty() || s.steps.begin()->first > until) return std::nullopt;
      auto step = s.steps.extract(s.steps.begin());
      move_to(s, step.key());
      return std::move(step.mapped());
    });
  }

  static constexpr Steady::time_point kStart{std::chrono::hours(1)};

  const uint64_t wall_start_ms_;
  Guarded<State> state_;
};

}  // namespace quellmark::testing
