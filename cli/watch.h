// A protection session: configuration, data folder and database, banners,
// the snapshot thread, the sensor, the scan for rebuildable folders, then the
// runtime loop on the calling thread until it is told to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/users.h"
#include "core/error.h"
#include "core/policy.h"

namespace quellmark {

class DaemonShared;

struct WatchFlags {
  bool observe = false;
  bool no_snapshots = false;
  bool verbose = false;
};

// Blocks for the whole session. `service` present: the session runs under
// the background service and publishes itself there; absent: a terminal
// session with the Ctrl-C handler and the prompt.
Result<void> watch_session(const UserHome& user, const std::string& data_dir,
                           const std::optional<std::string>& config_path, WatchFlags flags,
                           std::shared_ptr<DaemonShared> service);

struct ScanResult {
  std::vector<std::string> dirs;  // rebuildable folders, in the order found
  std::chrono::nanoseconds elapsed{0};
  uint64_t folders_scanned = 0;
  bool complete = true;  // false when the time budget ended the walk
};

// Walks the protected folders depth first for folders holding a rebuildable
// marker, without entering them, ".git" folders, symbolic links or folders
// out of scope, for at most `budget`.
ScanResult scan_rebuildable(const ResolvedPolicy& policy,
                            std::chrono::nanoseconds budget = std::chrono::seconds(15));

}  // namespace quellmark
