// A helper process for tests that stop, resume and kill real processes: a
// program started in a process group of its own (so the engine never takes
// it for one of its own), killed and reaped when the guard ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace quellmark::testing {

class Child {
 public:
  // Starts `argv` (argv[0] is the program's path) as the leader of a new group.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The state letter of /proc/PID/stat ('S', 'T', 'Z', ...), or '?' when gone.
  char state() const;
  // Waits for the state to become `want`.
  ::testing::AssertionResult wait_state(char want, std::chrono::milliseconds limit = kPatience) const;
  // Waits for it to be paused: stopped by a signal ('T') or held by a
  // tracer ('t').
  ::testing::AssertionResult wait_stopped(std::chrono::milliseconds limit = kPatience) const;
  // Waits for it to have ended: a zombie, or gone already (a holder in this
  // very process reaps what it held).
  ::testing::AssertionResult wait_ended(std::chrono::milliseconds limit = kPatience) const;
  // Waits for the child to end and reaps it.
  ::testing::AssertionResult reap(std::chrono::milliseconds limit = kPatience);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quellmark::testing
