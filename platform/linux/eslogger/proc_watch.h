// Process events from the kernel's process-event connector (netlink):
// fork, exec and exit of every process on the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/linux/eslogger/pipeline.h"

namespace quellmark::linux_sensor {

// Turns one connector datagram into records: forks of processes (not
// threads), execs, and exits of whole processes.
void decode_proc_messages(const char* buf, size_t len, std::vector<ProcRecord>& out);

class ProcWatch {
 public:
  static Result<ProcWatch> open();

  int fd() const { return fd_.get(); }

  // Reads what is queued, at most `limit` datagrams; true when it stopped
  // at the limit. A full receive buffer (the kernel dropped events) adds to
  // `overruns` and is not an error.
  Result<bool> drain(std::vector<ProcRecord>& out, uint64_t& overruns, size_t limit);

 private:
  ProcWatch() = default;

  UniqueFd fd_;
  std::vector<char> buffer_;
};

}  // namespace quellmark::linux_sensor
