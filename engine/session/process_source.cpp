/*
 * Adapts the system process table to the tree's ProcSource interface.
 */
#include "engine/session/process_source.h"

namespace quellmark {

std::optional<ProcNode> SystemProcSource::lookup(uint32_t pid) {
  std::optional<platform::ProcessRecord> record = table_->lookup(pid);
  if (!record) return std::nullopt;
  // The record's fields are moved into the node; an unknown pid gives nullopt.
  return ProcNode{std::move(record->exe), std::move(record->args), record->ppid, record->pgid};
}

std::unique_ptr<ProcSource> make_process_source() {
  return std::make_unique<SystemProcSource>(platform::system_process_table());
}

}  // namespace quellmark
