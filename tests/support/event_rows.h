// Small builders for the records the store takes, shared by the tests that
// fill a database.
#pragma once

#include <cstdint>
#include <string>

#include "core/event.h"
#include "core/tree.h"

namespace quellmark::testing {

inline FileEvent file_event(uint64_t ts_ms, uint32_t pid, FileOp op, std::string path) {
  FileEvent e;
  e.ts_ms = ts_ms;
  e.process.pid = pid;
  e.process.exe = "/bin/rm";
  e.op = std::move(op);
  e.path = std::move(path);
  return e;
}

inline Actor agent(uint32_t pid, std::string label) {
  Actor a;
  a.pid = pid;
  a.label = std::move(label);
  a.exe = "/usr/local/bin/" + a.label;
  a.chain = {pid};
  a.kind = ActorKind::Agent;
  return a;
}

}  // namespace quellmark::testing
