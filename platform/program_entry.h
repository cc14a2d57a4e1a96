// One row of the program table, given by the folder of the system the build
// is for. Only programs.cpp reads it.
#pragma once

#include "platform/programs.h"

namespace quellmark::platform {

struct ProgramEntry {
  const char* path;
  const char* test_override;  // environment variable read only in test builds
};

ProgramEntry program_entry(Program p);

}  // namespace quellmark::platform
