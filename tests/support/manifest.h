// The state of a folder as undo must give it back, to compare before and
// after: for every entry below the folder its kind, mode, owner, modification
// time, content hash, link target, extended attributes and link count.
#pragma once

#include <map>
#include <set>
#include <string>

namespace quellmark::testing {

// Relative path (bytes, "/" between components) -> description of the entry.
using Manifest = std::map<std::string, std::string>;

// Every entry below `root`, none of those below the relative paths in
// `left_out`. Folder times are not described: anything done inside a folder
// moves its time, undo's own writes as well.
Manifest manifest_of(const std::string& root, const std::set<std::string>& left_out = {});

// The entries of `m` without `paths` (and what lies below them).
Manifest without(Manifest m, const std::set<std::string>& paths);

}  // namespace quellmark::testing
