/*
 * Remembers per executable path whether only root can change it, so the probe is asked once per
 * path.
 */
#include "core/system_programs.h"

namespace quellmark {

bool SystemPrograms::contains(std::string_view exe) {
  if (const auto it = known_.find(exe); it != known_.end()) return it->second;
  // Reaching kMaxKnown empties the whole cache, not one entry, so every path gets asked again.
  if (known_.size() >= kMaxKnown) known_.clear();
  std::string path(exe);
  const bool system = files_->only_root_can_change(path);
  known_.emplace(std::move(path), system);
  return system;
}

}  // namespace quellmark
