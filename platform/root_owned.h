// Files only root can change: the programs whose names exempt their work
// from counting. The watched user owns their home and writes what they like
// there, so a name proves nothing; a place that only root can change does.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quellmark::platform {

// A file by its device and inode: what a path named at the moment it was
// looked at, whatever is later renamed over that path.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file at the absolute `path`, when it is a regular file and it and
// every folder above it belong to root and nobody else may change them (a
// folder open to all is allowed when sticky: there nobody may rename or
// remove what is root's). No symbolic link is followed on the way.
Result<FileIdentity> root_owned_file(const std::string& path);

}  // namespace quellmark::platform
