// Who is at the other end of a connection to the control socket: the user
// the system vouches for, and the file the peer process runs from, read in a
// way that cannot be fooled by the pid being reused meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace quellmark::platform {

// A file by its device and inode: what a path names at the moment it was
// looked at, whatever is later renamed over that path.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The uid of the process that connected the Unix-domain socket `fd`, as the
// kernel recorded it at connect time.
Result<uint32_t> peer_uid(int fd);

// The file the process at the other end of `fd` runs from. None when the
// process has ended, or its program cannot be read while it is known to be
// the very process that connected.
std::optional<FileIdentity> peer_program(int fd);

}  // namespace quellmark::platform
