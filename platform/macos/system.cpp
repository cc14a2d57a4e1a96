/*
 * Gives macOS builds the process table that is read through ps.
 */
#include "platform/macos/ps_table.h"

namespace quellmark::platform {

std::unique_ptr<ProcessTable> system_process_table() { return std::make_unique<PsTable>(); }

}  // namespace quellmark::platform
