// Files only root can change: the installed app that may decide about a
// trip, and the programs whose names exempt their work from counting. The
// watched user owns their home and writes what they like there, so a name
// proves nothing; a place that only root can change does.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/peer.h"

namespace quellmark::platform {

// The file at the absolute `path`, when it is a regular file and it and
// every folder above it belong to root and nobody else may change them (a
// folder open to all is allowed when sticky: there nobody may rename or
// remove what is root's). No symbolic link is followed on the way.
Result<FileIdentity> root_owned_file(const std::string& path);

}  // namespace quellmark::platform
