// macOS offers no hold that SIGCONT cannot lift to a program of ours: every
// process is refused, and the runtime stops it again whenever it runs.
#include "platform/process_hold.h"

namespace quellmark::platform {

ProcessHold& ProcessHold::instance() {
  static ProcessHold hold;
  return hold;
}

std::vector<std::optional<HoldRefusal>> ProcessHold::hold(std::span<const ProcessHandle* const> processes) {
  return std::vector<std::optional<HoldRefusal>>(processes.size(), HoldRefusal::Unsupported);
}

std::optional<HoldRefusal> ProcessHold::hold(const ProcessHandle&) { return HoldRefusal::Unsupported; }

bool ProcessHold::holds(const ProcessHandle&) const { return false; }

bool ProcessHold::held_by_an_engine(const ProcessHandle&) { return false; }

void ProcessHold::release(const ProcessHandle&) {}

}  // namespace quellmark::platform
