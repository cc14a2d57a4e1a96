// Names of APFS local snapshots as Time Machine gives them:
// "com.apple.TimeMachine." + YYYY-MM-DD-HHMMSS + ".local".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellmark {

inline constexpr std::string_view kApfsNamePrefix = "com.apple.TimeMachine.";
inline constexpr std::string_view kApfsNameSuffix = ".local";

inline std::string apfs_snapshot_name(std::string_view date) {
  return std::string(kApfsNamePrefix) + std::string(date) + std::string(kApfsNameSuffix);
}

// The date of a snapshot name, only in the exact shape YYYY-MM-DD-HHMMSS:
// names come from the database, and the date becomes part of paths and
// arguments that root creates, mounts on and removes.
inline std::optional<std::string> apfs_snapshot_date(std::string_view name) {
  if (name.size() < kApfsNamePrefix.size() + kApfsNameSuffix.size() || !name.starts_with(kApfsNamePrefix) ||
      !name.ends_with(kApfsNameSuffix)) {
    return std::nullopt;
  }
  const std::string_view date =
      name.substr(kApfsNamePrefix.size(), name.size() - kApfsNamePrefix.size() - kApfsNameSuffix.size());
  constexpr std::string_view shape = "dddd-dd-dd-dddddd";
  if (date.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = date[i] >= '0' && date[i] <= '9';
    if (shape[i] == 'd' ? !digit : date[i] != '-') return std::nullopt;
  }
  return std::string(date);
}

}  // namespace quellmark
