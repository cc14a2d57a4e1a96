// What the system's process table says about one process, as a plain record:
// the engine adapts it to the process tree's lookups, the Linux sensor keeps
// it in its own cache, and neither side's types leak into the other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quellmark::platform {

struct ProcessRecord {
  std::string exe;                  // the executable's path, else the best name known
  std::optional<std::string> args;  // the command line, when readable
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;
  bool operator==(const ProcessRecord&) const = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Absent when the process does not exist (or has gone by the time it is read).
  virtual std::optional<ProcessRecord> lookup(uint32_t pid) = 0;
};

// The table of the system the build is for: /proc on Linux (whose `ps`
// prints a 15-character name where the tree needs the executable's path),
// `ps` on macOS.
std::unique_ptr<ProcessTable> system_process_table();

}  // namespace quellmark::platform
