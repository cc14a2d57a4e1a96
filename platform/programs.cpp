/*
 * Resolves a Program to its table entry's path; in test builds, a non-empty environment variable
 * named by the entry takes precedence.
 */
#include "platform/programs.h"

#include <cstdlib>

#include "platform/program_entry.h"

namespace quellmark::platform {

std::string program_path(Program p) {
  const ProgramEntry e = program_entry(p);
#ifdef QUELLMARK_TEST_BUILD
  if (e.test_override) {
    if (const char* v = std::getenv(e.test_override); v && *v) return v;
  }
#endif
  return e.path;
}

}  // namespace quellmark::platform
