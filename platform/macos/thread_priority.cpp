#include "platform/thread_priority.h"

#include <pthread.h>
#include <pthread/qos.h>

namespace quellmark::platform {

// A stand-in: macOS grants real-time threads through the Mach time-constraint
// policy, which needs a period and a computation budget measured on the
// hardware. The highest quality-of-service class is what a thread may ask
// for without them; threads started from it do not inherit it through exec.
StopPathPriority StopPathPriority::raise_calling_thread() {
  StopPathPriority out;
  qos_class_t old_class = QOS_CLASS_UNSPECIFIED;
  int old_relative = 0;
  pthread_get_qos_class_np(pthread_self(), &old_class, &old_relative);
  out.old_policy_ = static_cast<int>(old_class);
  out.old_priority_ = old_relative;
  if (pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) == 0) {
    out.kind_ = Kind::Nice;
    out.description_ = "quality of service user-interactive (real-time not used)";
  } else {
    out.description_ = "unchanged (quality of service refused)";
  }
  return out;
}

StopPathPriority::~StopPathPriority() {
  if (kind_ == Kind::Unchanged) return;
  (void)pthread_set_qos_class_self_np(static_cast<qos_class_t>(old_policy_), old_priority_);
}

}  // namespace quellmark::platform
