// `snapshot`: copies every existing protected folder into the data folder now.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "engine/users/users.h"

namespace quellmark {

// Takes a folder copy of each protected folder of the configuration (the
// given file, or config.toml in `data_dir`), creating the data folder and the
// database when missing, and prints one line per copy. Folders under "/Users"
// are copied too: this command never takes an APFS snapshot.
Result<void> run_snapshot(const UserHome& user, const std::string& data_dir, const std::optional<std::string>& config);

}  // namespace quellmark
