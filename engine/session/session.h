// The moving parts every session has, wired in the one order the runtime loop
// needs: the channels, the sensor with its reader, the scan for rebuildable
// folders, the host, then the loop on the calling thread. The watch session
// and the benchmark both run through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "engine/session/host.h"
#include "engine/session/runtime.h"

namespace quellmark {

struct SessionSetup {
  RunConfig config;  // its rebuildable folders are found by the scan
  std::optional<Sender<std::string>> snapshot_reasons{};
  std::shared_ptr<RuntimeShared> shared = std::make_shared<RuntimeShared>();
  std::vector<std::string> roots{};            // the existing protected folders, as the host shows them
  std::optional<std::string> config_error{};   // set when the config is the last working one, not the user's
  std::optional<std::string> data_error{};     // set when the timeline is in root's folder, not the user's
  std::vector<RefusedFolder> not_protected{};  // configured folders that are not protected, and why
  bool scan = true;                            // look for rebuildable folders before the loop
  Policy settings{};                           // as written, before `config` was resolved from them
};

struct ScanResult {
  std::vector<std::string> dirs;  // rebuildable folders, in the order found
  std::chrono::nanoseconds elapsed{0};
  uint64_t folders_scanned = 0;
  bool complete = true;  // false when the time budget ended the walk
};

// Walks the protected folders depth first for folders holding a rebuildable
// marker, without entering them, ".git" folders, symbolic links or folders
// out of scope, for at most `budget`.
ScanResult scan_rebuildable(const ResolvedPolicy& policy, std::chrono::nanoseconds budget = std::chrono::seconds(15));

// Runs the session until the loop ends and releases the sensor. An error is
// a failure before the loop started (the sensor, the host); how the loop
// itself ended is in the RunEnd.
Result<runtime::RunEnd> run_session(SessionSetup setup, SessionHost& host);

}  // namespace quellmark
