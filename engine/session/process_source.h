// The process tree's lookups answered by the system's process table.
#pragma once

#include <memory>

#include "core/tree.h"
#include "platform/processes.h"

namespace quellmark {

class SystemProcSource : public ProcSource {
 public:
  explicit SystemProcSource(std::unique_ptr<platform::ProcessTable> table) : table_(std::move(table)) {}
  std::optional<ProcNode> lookup(uint32_t pid) override;

 private:
  std::unique_ptr<platform::ProcessTable> table_;
};

// The source over this system's process table.
std::unique_ptr<ProcSource> make_process_source();

}  // namespace quellmark
