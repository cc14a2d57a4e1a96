#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace quellmark::platform {

namespace {

// Low: above every normal thread, below the kernel's own real-time threads
// (interrupt handlers run at 50) and anything an administrator raised.
constexpr int kRealTimePriority = 1;
constexpr int kMostFavourableNice = -20;

// Linux schedules threads, and these calls with 0 (or the thread id) act on
// the calling thread alone, not on the whole engine.
int set_policy(int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(0, policy, &param) == 0 ? 0 : errno;
}

int set_nice(int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0 ? 0 : errno; }

// The most favourable nice value RLIMIT_NICE lets an unprivileged thread set.
int nice_floor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostFavourableNice;
  const long floor = 20 - static_cast<long>(limit.rlim_cur);
  return static_cast<int>(floor < kMostFavourableNice ? kMostFavourableNice : floor);
}

// The error's name, not its text: the sensor prints the description, and
// the engine reads "not permitted" in the sensor's last words as a refused
// privilege.
std::string error_name(int err) {
  switch (err) {
    case EPERM: return "EPERM";
    case EINVAL: return "EINVAL";
    case EBUSY: return "EBUSY";
    default: return fmt::format("error {}", err);
  }
}

}  // namespace

StopPathPriority StopPathPriority::raise_calling_thread() {
  StopPathPriority out;
  out.old_policy_ = sched_getscheduler(0);
  sched_param param{};
  sched_getparam(0, &param);
  out.old_priority_ = param.sched_priority;
  errno = 0;
  out.old_nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));

  // Reset on fork: children leave with SCHED_OTHER and nice 0, whatever
  // this thread runs at.
  const int rt = set_policy(SCHED_FIFO | SCHED_RESET_ON_FORK, kRealTimePriority);
  if (rt == 0) {
    out.kind_ = Kind::RealTime;
    out.description_ = fmt::format("real-time (SCHED_FIFO {}, reset on fork)", kRealTimePriority);
    return out;
  }
  const std::string refused = error_name(rt);
  // Setting the flag alone needs no privilege: a better nice value stays
  // with this thread too.
  (void)set_policy(SCHED_OTHER | SCHED_RESET_ON_FORK, 0);
  for (int nice = std::max(kMostFavourableNice, nice_floor()); nice < out.old_nice_; ++nice) {
    if (set_nice(nice) == 0) {
      out.kind_ = Kind::Nice;
      out.description_ = fmt::format("nice {} (real-time refused: {})", nice, refused);
      return out;
    }
  }
  out.description_ = fmt::format("unchanged (real-time refused: {}; no better nice value allowed)", refused);
  return out;
}

StopPathPriority::~StopPathPriority() {
  if (kind_ == Kind::Unchanged) return;
  sched_param param{};
  param.sched_priority = old_priority_;
  (void)sched_setscheduler(0, old_policy_, &param);
  (void)set_nice(old_nice_);
}

}  // namespace quellmark::platform
