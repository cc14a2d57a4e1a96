// Process lookup through the system's `ps`: what the runtime hands to the
// process tree for processes it has not seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tree.h"

namespace quellmark {

// Asks `ps` twice per lookup: once for parent, group and executable, once for
// the command line. Holds no state; the tree keeps what it learns. Never
// reports an error: whatever fails leaves the answer or a field absent.
class PsSource : public ProcSource {
 public:
  std::optional<ProcNode> lookup(uint32_t pid) override;
};

namespace ps {

// The node described by the output of `ps -o ppid= -o pgid= -o comm=`:
// absent when the output is empty or its first word is not a parent pid.
// `args` is left absent.
std::optional<ProcNode> parse_columns(std::string_view out);

// The command line in the output of `ps -o command=`: absent when blank.
std::optional<std::string> parse_command(std::string_view out);

}  // namespace ps

// The process source of this platform: /proc where the system has it (its
// `ps` prints only a truncated name, not the executable's path), `ps`
// elsewhere.
std::unique_ptr<ProcSource> make_process_source();

}  // namespace quellmark
