// Whether this machine lets root take a real-time class: a container may
// withhold the privilege, or give its group no real-time budget.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quellmark::linux_sensor {

// Asked in a child, so that the test process keeps its own class.
inline bool real_time_allowed() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const sched_param rt{.sched_priority = 1};
    _exit(sched_setscheduler(0, SCHED_RR, &rt) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quellmark::linux_sensor
