// File operations whose safe form differs between macOS and Linux. Paths are
// C strings that the caller has already refused when they held a NUL byte.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quellmark::platform {

// The folder at the absolute `path`, opened for reading without following a
// symbolic link at any component: what a path resolved beforehand names
// now, or an error (ELOOP where a link stands). Root opens folders the user
// named, and a link swapped in after the path was resolved must not lead it
// elsewhere.
Result<UniqueFd> open_folder_without_links(const char* path);

// A path that reaches the open folder `dir_fd` itself, whatever happens to
// the names that led to it, for callers that can only take a path (SQLite).
std::string path_through(int dir_fd);

// Renames `from` to `to` unless something exists at `to`, which gives the
// error EEXIST; test and rename are one step where the file system allows it.
Result<void> rename_noreplace(const char* from, const char* to);

}  // namespace quellmark::platform

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/user_ids.h"

namespace quellmark::platform {

// How copy_tree copies.
struct TreeCopy {
  // Asked for every folder below the top with its path relative to the top
  // ("a/b"); true leaves it out with everything in it.
  std::function<bool(std::string_view relative)> leave_out;
  // An open folder holding an earlier complete copy of the same tree, or -1.
  // A regular file unchanged since that copy began is linked from there
  // instead of copied (the way rsync's --link-dest reuses files), so a copy
  // of an unchanged tree costs a walk.
  int reuse_from = -1;
  // Only files whose status last changed before this time (Unix ms) are taken
  // from the earlier copy: pass the time that copy began. A change of
  // contents, mode, owner, links or extended attributes moves a file's
  // change time, which no user can set back, so a file older than the earlier
  // copy is the same file the earlier copy holds.
  int64_t reuse_changed_before_ms = 0;
  // With ids, every folder and file of the source is opened with those ids'
  // rights (what they may not open is left out, as if it were not there,
  // and the copy stays whole without it), and everything else is done with
  // the thread's own. A copy made by root for a user then holds nothing
  // that user could not have read. Links are copied as links in any case.
  const UserIds* read_as = nullptr;
  // With ids, every entry is created with those ids' rights (the files then
  // get the source's owner where it differs, set through the descriptor the
  // copy made). Without, with the thread's own.
  const UserIds* create_as = nullptr;
  // Threads that share out the folders directly below the top (a copy made
  // with the thread's own rights only): linking costs the file system a
  // journal entry per file, and separate folders take them side by side.
  unsigned workers = 1;
  // Asked before each entry is written anew, with the open folder it goes
  // into and the bytes of contents it brings (0 for a folder, a link or a
  // special file). False stops the whole copy there: what is written stays,
  // nothing more is, and the counts say the copy is neither complete nor
  // whole for lack of room. Without it, the file system alone says no.
  std::function<bool(int to_dir, uint64_t bytes)> room;
  // Told, with the same bytes, once an entry `room` let through is written
  // or given up: until then the space it takes may not show in the file
  // system's figures, and workers writing side by side must count it.
  std::function<void(uint64_t bytes)> room_used;
};

struct TreeCopyCounts {
  uint64_t copied = 0;  // entries written anew (files, folders, links)
  uint64_t reused = 0;  // files linked from the earlier copy
  bool complete = true;
  bool out_of_room = false;  // `room` said no: the copy stopped there
};

// Copies entry `from_name` of the open folder `from_dir` to the new entry
// `to_name` of the open folder `to_dir`, keeping everything the file system
// holds: contents (cloned where it can), modes, owners, times, extended
// attributes, links as links, and hard links inside the tree as hard links.
// No symbolic link is followed at any depth, on either side: every entry is
// opened relative to its parent, so a link swapped in while the copy runs can
// lead it nowhere. An error when the top could not be made; otherwise counts
// whose `complete` is false when some entry could not be copied.
Result<TreeCopyCounts> copy_tree(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                                 const TreeCopy& how);

}  // namespace quellmark::platform
