/*
 * Splits paths into components and compares them component by component, with a byte-only fast
 * path when both sides are already in component form. ComponentWalker is the one tokenizer that
 * equal, starts_with, plain and components all drive. is_plain decides whether a byte comparison
 * would give the same answer, and plain_starts_with is that byte comparison. join builds a path as
 * text alone and produces no particular form.
 */
#include "core/paths.h"

namespace quellmark::paths {

bool ComponentWalker::next(std::string_view& out) {
  const std::size_t n = path_.size();
  // The root is reported once, only as the very first component; after it `pos_` starts past the
  // slash, so "/./x" yields "/" and then "x".
  if (first_ && n > 0 && path_[0] == '/') {
    first_ = false;
    pos_ = 1;
    out = path_.substr(0, 1);
    return true;
  }
  while (pos_ < n) {
    while (pos_ < n && path_[pos_] == '/') ++pos_;
    if (pos_ == n) break;
    const std::size_t start = pos_;
    while (pos_ < n && path_[pos_] != '/') ++pos_;
    const std::string_view piece = path_.substr(start, pos_ - start);
    first_ = false;
    // "./x" keeps its leading "." so that a relative path never turns into
    // the empty one, which would be a prefix of every path.
    if (piece == "." && start != 0) continue;
    out = piece;
    return true;
  }
  first_ = false;
  return false;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) out.push_back(c);
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  // Two plain paths are equal by components exactly when their bytes are equal, so no walk is
  // needed.
  if (is_plain(a) && is_plain(b)) return a == b;
  ComponentWalker wa(a);
  ComponentWalker wb(b);
  std::string_view ca;
  std::string_view cb;
  while (true) {
    const bool ha = wa.next(ca);
    const bool hb = wb.next(cb);
    if (ha != hb) return false;
    if (!ha) return true;
    if (ca != cb) return false;
  }
}

bool starts_with(std::string_view path, std::string_view prefix) {
  if (is_plain(path) && is_plain(prefix)) return plain_starts_with(path, prefix);
  ComponentWalker wp(path);
  ComponentWalker wr(prefix);
  std::string_view cp;
  std::string_view cr;
  // Only the prefix's components drive the loop, so extra components left in `path` are allowed
  // and an empty prefix returns true at once.
  while (wr.next(cr)) {
    if (!wp.next(cp) || cp != cr) return false;
  }
  return true;
}

bool is_plain(std::string_view path) {
  if (path.empty() || path == "/") return true;
  if (path.back() == '/') return false;
  const bool absolute = path.front() == '/';
  std::size_t i = absolute ? 1 : 0;
  while (true) {
    const std::size_t slash = path.find('/', i);
    const std::string_view piece = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (piece.empty()) return false;
    // A "." is plain only as the first piece of a relative path, matching what the walker keeps:
    // "./a" is plain, "a/." and "/./a" are not.
    if (piece == "." && (absolute || i != 0)) return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

std::string plain(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) {
    // No slash is added after the root, so "/" then "a" gives "/a" rather than "//a".
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(c);
  }
  return out;
}

bool plain_starts_with(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix == "/") return path.starts_with('/');
  // The byte after the prefix must end a component: "/a/Codes" does not start with "/a/Code", but
  // "/a/Code" and "/a/Code/x" do.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  std::string out;
  out.reserve(base.size() + rest.size() + 1);
  out.append(base);
  if (!base.empty() && base.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

}  // namespace quellmark::paths
