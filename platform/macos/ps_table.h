// The process table read through the system's `ps`, as on macOS. Portable
// code: it builds and is tested on every system, and is the system's table
// where the build is for macOS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace quellmark::platform {

// Asks `ps` twice per lookup: once for parent, group and executable, once for
// the command line. Holds no state; the caller keeps what it learns. Never
// reports an error: whatever fails leaves the answer or a field absent.
class PsTable : public ProcessTable {
 public:
  std::optional<ProcessRecord> lookup(uint32_t pid) override;
};

namespace ps {

// The record described by the output of `ps -o ppid= -o pgid= -o comm=`:
// absent when the output is empty or its first word is not a parent pid.
// `args` is left absent.
std::optional<ProcessRecord> parse_columns(std::string_view out);

// The command line in the output of `ps -o command=`: absent when blank.
std::optional<std::string> parse_command(std::string_view out);

}  // namespace ps

}  // namespace quellmark::platform
