// `undo`: undoes a recorded trip from the command line, or, as a dry run,
// tells what undoing it would do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/users/users.h"

namespace quellmark {

// Undoes trip `trip` of `user` with the owner's rights and prints the report
// in the current language. What to reverse comes from root's own journal of
// the trip when it has one (a trip whose undo did not run or could not
// finish), else from the database in `data_dir`; either way nothing is put
// back outside the protected folders, and nothing comes from a copy that
// root's own folder of copies does not hold.
Result<void> run_undo(const UserHome& user, const std::string& data_dir, int64_t trip, bool dry_run);

}  // namespace quellmark
