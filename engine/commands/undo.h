// `undo`: undoes a recorded trip from the command line, or, as a dry run,
// tells what undoing it would do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/users/users.h"
#include "base/error.h"

namespace quellmark {

// Undoes trip `trip` of the database in `data_dir` with `owner`'s rights and
// prints the report in the current language.
Result<void> run_undo(const std::string& data_dir, std::optional<Owner> owner, int64_t trip, bool dry_run);

}  // namespace quellmark
