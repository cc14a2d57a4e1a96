// File-system calls of snapshots and undo on paths the engine does not trust:
// paths from the database, and folders that the watched agent can write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellmark::files {

// The path as a C string for a system call. A NUL byte inside would make the
// call act on a shorter path than the one asked for, so it is refused.
Result<const char*> c_path(const std::string& path);

// The status of the path itself, a final symbolic link not followed; none when
// it cannot be examined (missing, NUL inside, no access).
std::optional<struct stat> lstat_of(const std::string& path);
// The same with every link followed.
std::optional<struct stat> stat_of(const std::string& path);

inline bool exists_nofollow(const std::string& path) { return lstat_of(path).has_value(); }

// Removes `name` inside the open folder `dir_fd` with everything below it.
// No symbolic link is followed at any depth: a link is removed as a link, and
// every folder is opened relative to its parent, so a link swapped in while
// the removal runs cannot lead it out of the tree.
Result<void> remove_tree_at(int dir_fd, const std::string& name);

// The same for a path: its parent is opened following links (it is the
// caller's own folder), the last component is not.
Result<void> remove_tree(const std::string& path);

// The contents of `name` in the open folder `dir_fd`, at most `limit` bytes,
// when it is a plain file of this engine's own user with no other name:
// what root writes for itself (marks, journals) is read only so, since no
// one else can have made or changed such a file. No link is followed and no
// pipe waited on. None otherwise.
std::optional<std::string> read_own_file(int dir_fd, const std::string& name, uint64_t limit);

// platform::rename_noreplace for paths that may hold a NUL byte, which it
// refuses.
Result<void> rename_noreplace(const std::string& from, const std::string& to);

// The parent of a path by components and its last component: "/a/b/" gives
// "/a" and "b", "/a" gives "/" and "a".
std::string parent_of(std::string_view path);
std::string_view last_component(std::string_view path);

// True for an absolute path without ".." components: component tests take ".."
// as an ordinary name, the file system climbs out with it.
bool is_plain_absolute(std::string_view path);

}  // namespace quellmark::files
