// Loading config.toml for a session, and turning the configured protected
// folders into the folders that really exist.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/users/users.h"
#include "base/error.h"
#include "core/policy.h"

namespace quellmark {

// Reads the configuration at `path`, or at config.toml in `data_dir` when no
// path is given. A missing file at the default place means the built-in
// defaults; a missing given file is an error.
//
// With an `owner` (the engine runs as root for that user), the file is
// looked at, opened and read with the owner's rights, and only a file the
// user could have written or read is used: one that belongs to the owner, or
// one that belongs to root and that the owner may read by its mode bits.
// Otherwise the root engine would read, and quote in its errors, files the
// user has no access to. A link at the path that leads nowhere is an error
// naming the link, never the defaults.
Result<Policy> load_config(const std::optional<std::string>& path, const std::string& data_dir,
                           const std::optional<Owner>& owner = std::nullopt);

// The protected folders that exist and are folders (symbolic links
// followed), each replaced by its real path, in the given order and without
// repeats.
std::vector<std::string> existing_roots(const std::vector<std::string>& protected_roots);

}  // namespace quellmark
