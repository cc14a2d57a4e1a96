#include "platform/linux/eslogger/scheduling.h"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include <fmt/format.h>

namespace quellmark::linux_sensor {

namespace {

// The lowest real-time priority: above every normal thread, below any
// real-time work the system itself runs.
constexpr int kRealTimePriority = 1;

// The error's name, not its text: the engine reads "not permitted" in the
// sensor's last words as a refused privilege.
std::string error_name(int err) {
  switch (err) {
    case EPERM: return "EPERM";
    case EINVAL: return "EINVAL";
    case EBUSY: return "EBUSY";
    default: return fmt::format("error {}", err);
  }
}

// The nice value RLIMIT_NICE lets an unprivileged thread reach (the limit
// is 20 minus the value); 20 when it allows nothing.
int lowest_allowed_nice() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NICE, &lim) != 0) return 20;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 40) return -20;
  return 20 - static_cast<int>(lim.rlim_cur);
}

int current_nice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}

}  // namespace

Scheduling take_stop_path_priority() {
  const sched_param rt{.sched_priority = kRealTimePriority};
  if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &rt) == 0) {
    return Scheduling{.kind = Scheduling::Kind::RealTime, .priority = kRealTimePriority, .nice = 0, .refused = 0};
  }
  // Taken before current_nice, which clears errno.
  const int refused = errno;
  Scheduling s{.kind = Scheduling::Kind::Unchanged, .priority = 0, .nice = current_nice(), .refused = refused};
  // Setting the flag alone needs no privilege: a lower nice value stays
  // with the sensor too.
  const sched_param normal{.sched_priority = 0};
  sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  for (const int nice : {-20, lowest_allowed_nice()}) {
    if (nice >= s.nice) continue;
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) {
      s.kind = Scheduling::Kind::Nice;
      s.nice = nice;
      break;
    }
  }
  return s;
}

std::string describe(const Scheduling& s) {
  switch (s.kind) {
    case Scheduling::Kind::RealTime:
      return fmt::format("scheduling: real-time, round-robin at priority {}, not inherited by children", s.priority);
    case Scheduling::Kind::Nice:
      return fmt::format("scheduling: normal at nice {} (real-time refused: {})", s.nice, error_name(s.refused));
    case Scheduling::Kind::Unchanged:
      return fmt::format("scheduling: normal at nice {} (real-time refused: {}; no lower nice value allowed)", s.nice,
                         error_name(s.refused));
  }
  return {};
}

Clock::duration WorkCap::rest(Clock::time_point now) {
  if (!enabled_ || now - since_ < kBusy) return Clock::duration::zero();
  since_ = now + kRest;
  return kRest;
}

}  // namespace quellmark::linux_sensor
