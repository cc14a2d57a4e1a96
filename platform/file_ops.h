// File operations whose safe form differs between macOS and Linux. Paths are
// C strings that the caller has already refused when they held a NUL byte.
#pragma once

#include "base/error.h"

namespace quellmark::platform {

// Copies the regular file `source` to `dest`, which must not exist, the way
// "cp -p" does (a clone where the file system can, else the bytes; then owner,
// mode and times) inside this process, so that restoring thousands of single
// files does not cost a process each. Neither path's last component is
// followed if it is a link. True when complete; false when `dest` was made
// but the copy stopped part of the way; an error when nothing was made.
Result<bool> copy_file(const char* source, const char* dest);

// Renames `from` to `to` unless something exists at `to`, which gives the
// error EEXIST; test and rename are one step where the file system allows it.
Result<void> rename_noreplace(const char* from, const char* to);

}  // namespace quellmark::platform
