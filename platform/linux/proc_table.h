// The Linux process table: /proc read directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace quellmark::platform {

// The fields of /proc/<pid>/stat that a lookup needs.
struct ProcStat {
  std::string comm;  // the name between the parentheses
  // Both absent for a task being reaped, whose stat line no longer knows
  // them; otherwise as read, 0 included.
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;
};

// The whole of a small /proc file; absent when it cannot be opened (the
// process has gone).
std::optional<std::string> read_small_file(const std::string& path);

// Reads one stat line. The name may hold anything, ") (" included, so the
// fields are taken after the last ")". Absent when the line is malformed.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The time the process started, in clock ticks since boot (the 22nd field),
// which together with the pid tells the process from a later one that reuses
// its number. Absent when the line is malformed.
std::optional<uint64_t> parse_start_time(std::string_view line);

// /proc/<pid>/cmdline with its NUL separators turned into single blanks;
// absent when it holds nothing but separators and blanks.
std::optional<std::string> cmdline_text(std::string_view raw);

class ProcFsTable : public ProcessTable {
 public:
  // The executable is the target of the "exe" link, or the stat name when
  // the link cannot be read (kernel threads, processes of other users when
  // not root).
  std::optional<ProcessRecord> lookup(uint32_t pid) override;
};

}  // namespace quellmark::platform
