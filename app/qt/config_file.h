// Writes the protected-folder list into the engine's config.toml: the edit
// itself is app/core's; this replaces the file atomically, so the engine
// never reads half a file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quellmark::app::ConfigFile {

// Sets `scope.protected` of config.toml in ".quellmark" of `home` to
// `folders` and keeps every other byte. The file keeps its mode; when it is
// a symbolic link, its target is what gets replaced. A file that cannot be
// read as UTF-8 is never replaced.
Result<void> setProtected(const std::vector<std::string>& folders, const std::string& home);

}  // namespace quellmark::app::ConfigFile
