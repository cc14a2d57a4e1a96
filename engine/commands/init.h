// `init`: writes the default configuration to config.toml in the data folder.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/users/users.h"

namespace quellmark {

// Writes the built-in defaults in their TOML form and prints where. An
// existing file is kept unless `force` is set. With an owner (the engine runs
// as root for a user) the data folder and the file go to that owner, and the
// file is replaced through a fresh file of its own: the folder is writable by
// the user and the agent being watched, and a link planted at config.toml must
// not turn root's write onto some other file.
Result<void> run_init(const std::string& data_dir, std::optional<Owner> owner, bool force);

}  // namespace quellmark
