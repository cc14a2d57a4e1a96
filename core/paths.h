// Paths are byte strings compared by their components, never through the
// file system: repeated and trailing slashes and interior "." pieces do not
// count, ".." is an ordinary piece, and case matters. These helpers sit on
// the hot path of every file event, so they walk the bytes in place and
// allocate nothing (except `components`, meant for tests and cold paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark::paths {

// Walks the components of a path: "/" first when the path is absolute, then
// the pieces between slashes, dropping empty pieces and every "." piece but
// the first piece of a relative path. The views point into the walked text.
class ComponentWalker {
 public:
  explicit ComponentWalker(std::string_view path) : path_(path) {}

  // Stores the next component in `out`; false once there is none left.
  bool next(std::string_view& out);

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

// The component list of `path` (views into `path`).
std::vector<std::string_view> components(std::string_view path);

// True when both paths have the same component list (/a/b and /a//b/ are equal).
bool equal(std::string_view a, std::string_view b);

// True when `prefix`'s components are a prefix of `path`'s own, so
// /Users/a/Code/x starts with /Users/a/Code but /Users/a/Codes/x does not.
// Every path starts with the empty path (whose list is empty); callers that
// must not match everything with an empty entry check for it themselves.
bool starts_with(std::string_view path, std::string_view prefix);

// True when `path` is already written in its component form (no repeated or
// trailing slash, no "." piece but a relative path's first), so that byte
// comparisons with other such paths agree with component comparisons.
// Paths from the event source almost always are.
bool is_plain(std::string_view path);

// The component form of `path`: its components joined by "/" ("/" alone for
// the root, empty for the empty path).
std::string plain(std::string_view path);

// starts_with for two paths that are both plain: a byte comparison.
bool plain_starts_with(std::string_view path, std::string_view prefix);

// `base` with `rest` appended the way a path is extended: a `rest` that is
// absolute replaces `base`; otherwise a "/" goes between the two unless
// `base` is empty or already ends with one (so an empty `rest` leaves `base`
// with a trailing "/").
std::string join(std::string_view base, std::string_view rest);

}  // namespace quellmark::paths
