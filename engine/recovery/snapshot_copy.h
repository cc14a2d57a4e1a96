// Folder snapshots: a protected folder that no APFS local snapshot covers is
// copied into "snapshots-cp" of the user's copy home, a folder only root can
// enter, and recorded as a row of `snapshots`. A copy leaves out what the
// engine never records, and takes every file unchanged since the previous
// copy from that copy as a hard link, so its cost follows what changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/recovery/root_reserve.h"
#include "engine/store/store.h"
#include "engine/users/users.h"
#include "platform/fs_identity.h"

namespace quellmark {

// The folder of the copy home that holds every copy.
inline constexpr std::string_view kSnapshotCopies = "snapshots-cp";

// The folder whose "snapshots-cp" holds the copies made for `owner` (the
// engine's own user without one): a folder named by the uid in the platform's
// snapshot store, both made by root when missing, owned by root and closed to
// everyone else. The agent runs with the user's rights, so it can neither
// delete the copies undo relies on nor plant a link among them. Refused when
// either folder is a link, not root's own, or open to others' writes.
Result<std::string> copy_home_for(const std::optional<Owner>& owner);
// The same path, neither made nor checked: for reading, where a folder that
// is missing or not root's simply holds no copy that counts.
std::string copy_home_path(const std::optional<Owner>& owner);

// Asked for each folder below a root with its full path: true leaves it out of
// the copy (what the engine never records, and so undo never restores).
using LeaveOut = std::function<bool(std::string_view folder)>;

// The root made safe as a file name: UTF-8 (invalid bytes replaced), every
// character other than an ASCII letter, digit or "-" turned into one "_",
// "_" trimmed at both ends, and only the last 80 bytes kept. Always ASCII.
std::string snapshot_safe_name(std::string_view root);

// A copy made by folder_snapshot: its row, and how the making went.
struct FolderCopy : SnapshotRow {
  // Stopped before the disk's last free space, which is kept for root: the
  // copy stays, marked incomplete.
  bool out_of_room = false;
  // Why the database holds no row of it (`id` is then 0). The copy is made
  // and marked all the same: the database is only its record for listings.
  std::optional<Error> unrecorded;
};

// Copies `root` to "snapshots-cp/<time>-<safe name>" in `copy_home`, marks it
// (complete only once every file is there) and records it in `store` when
// there is one. Root makes the copy into a folder held open without
// following links. With a `reader`, the user root protects the folder for,
// it reads only what that user may read: the root is opened as
// open_protected_folder does (a root resolved beforehand, reached without a
// link), and every folder and file below it with the user's rights, leaving
// out what the user may not read; otherwise every file is backed up whoever
// owns it. The newest complete copy of the same root lends its unchanged
// files. The copy stops where another file would reach into the space kept
// for root (`reserve`, the system's own figures without one). None, with no
// row, when the root is not a folder (links followed without a reader),
// cannot be examined, or is not one the reader may have protected.
Result<std::optional<FolderCopy>> folder_snapshot(Store* store, const std::string& copy_home, const std::string& root,
                                                  const std::string& reason, const LeaveOut& leave_out = {},
                                                  RootReserve* reserve = nullptr,
                                                  const std::optional<Owner>& reader = std::nullopt);
inline Result<std::optional<FolderCopy>> folder_snapshot(Store& store, const std::string& copy_home,
                                                         const std::string& root, const std::string& reason,
                                                         const LeaveOut& leave_out = {}, RootReserve* reserve = nullptr,
                                                         const std::optional<Owner>& reader = std::nullopt) {
  return folder_snapshot(&store, copy_home, root, reason, leave_out, reserve, reader);
}

// "snapshots-cp" of the copy home, opened without following a link there;
// made first when missing if `create`.
Result<UniqueFd> open_copies_folder(const std::string& copy_home, bool create);

// True when `location` names a direct child of the copy home's
// "snapshots-cp", component by component. Rows live in a database the user
// can write: only such locations are read from or removed.
bool is_copy_location(std::string_view copy_home, std::string_view location);

// Removes a folder copy with everything in it, and its mark. Anything but a
// folder that is a direct child of "snapshots-cp" is refused, and no
// symbolic link is followed, neither at "snapshots-cp" nor below it.
Result<void> remove_folder_copy(const std::string& copy_home, const std::string& location);

}  // namespace quellmark
