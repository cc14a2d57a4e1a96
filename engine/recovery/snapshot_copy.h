// Folder snapshots: a protected folder that no APFS local snapshot covers is
// copied whole into "snapshots-cp" of the data folder, asking cp for a
// copy-on-write clone first, and recorded as a row of `snapshots`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/store/store.h"
#include "engine/users/users.h"
#include "base/error.h"
#include "platform/fs_identity.h"

namespace quellmark {

// The folder of the data folder that holds every copy.
inline constexpr std::string_view kSnapshotCopies = "snapshots-cp";

// The root made safe as a file name: UTF-8 (invalid bytes replaced), every
// character other than an ASCII letter, digit or "-" turned into one "_",
// "_" trimmed at both ends, and only the last 80 bytes kept. Always ASCII.
std::string snapshot_safe_name(std::string_view root);

// Copies `source` to `dest` (which should not exist yet): first as a clone,
// then, when the clone left nothing behind, as a plain copy. True when the
// copy is complete, false when what exists is incomplete; an error when cp
// could not be started. With `as_user`, cp runs as that user.
Result<bool> clone_copy(const std::string& source, const std::string& dest,
                        const UserIds* as_user = nullptr);

// Copies `root` to "snapshots-cp/<time>-<safe name>" in `data_dir` and records
// it. None, with no row, when the root is not a folder (links followed) or
// cannot be examined. The folders created above the copy go to `owner`.
Result<std::optional<SnapshotRow>> folder_snapshot(Store& store, const std::string& data_dir,
                                                   const std::string& root, const std::string& reason,
                                                   const std::optional<Owner>& owner);

// True when `location` names a direct child of the data folder's
// "snapshots-cp", component by component. Rows live in a database the user
// can write: only such locations are read from or removed.
bool is_copy_location(std::string_view data_dir, std::string_view location);

// Removes a folder copy with everything in it. Anything but a folder that is a
// direct child of "snapshots-cp" is refused, and no symbolic link is followed,
// neither at "snapshots-cp" nor below it.
Result<void> remove_folder_copy(const std::string& data_dir, const std::string& location);

}  // namespace quellmark
