// A helper process for tests that stop, resume and kill real processes: a
// program started in a process group of its own (so the engine never takes
// it for one of its own), killed and reaped when the guard ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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
  // Waits up to `ms` for the state to become `want`.
  bool wait_state(char want, int ms = 3000) const;
  // Waits up to `ms` for it to be paused: stopped by a signal ('T') or held
  // by a tracer ('t').
  bool wait_stopped(int ms = 3000) const;
  // Waits up to `ms` for it to have ended: a zombie, or gone already (a
  // holder in this very process reaps what it held).
  bool wait_ended(int ms = 3000) const;
  // Reaps the child when it has ended; true once reaped.
  bool reap(int ms = 3000);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace quellmark::testing
