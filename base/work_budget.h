// Keeps a thread that runs at a real-time priority from holding its core:
// nothing of normal priority runs there until it blocks. After `burst` of
// work without once running out of it, the thread sleeps for `pause` and
// whatever waits for that core runs. The kernel's own throttling of
// real-time threads stays on as the last line; this keeps the thread's share
// well below it, so a storm of events can never starve the machine. The
// sensor, the engine's reader and its runtime loop all pace themselves
// with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace quellmark {

class WorkBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The defaults leave a reader or loop of events about nine tenths of its
  // core while it works through a backlog. The clock is read once every
  // `pieces_per_look` pieces: a line or an event costs a few microseconds,
  // and a look at the clock for each would cost a noticeable share of it;
  // a thread whose pieces are long (a whole read of the kernel's queues)
  // looks every time.
  explicit WorkBudget(Clock::duration burst = std::chrono::milliseconds(4),
                      Clock::duration pause = std::chrono::microseconds(400), uint32_t pieces_per_look = 16)
      : burst_(burst), pause_(pause), pieces_per_look_(pieces_per_look == 0 ? 1 : pieces_per_look) {}

  // The thread ran out of work and is about to wait: a new burst begins.
  void idle() { in_burst_ = false; }

  // One piece of work is about to be done; sleeps first when the burst is
  // spent.
  void spend() {
    if (!in_burst_) {
      in_burst_ = true;
      started_ = Clock::now();
      pieces_ = 0;
      return;
    }
    if (++pieces_ % pieces_per_look_ != 0) return;
    if (Clock::now() - started_ < burst_) return;
    std::this_thread::sleep_for(pause_);
    ++pauses_;
    started_ = Clock::now();
  }

  // How often the thread had to pause, for tests and verbose lines.
  uint64_t pauses() const { return pauses_; }

 private:
  Clock::duration burst_;
  Clock::duration pause_;
  uint32_t pieces_per_look_;
  Clock::time_point started_{};
  uint32_t pieces_ = 0;
  bool in_burst_ = false;
  uint64_t pauses_ = 0;
};

}  // namespace quellmark
