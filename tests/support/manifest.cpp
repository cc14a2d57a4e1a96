/*
 * Records a directory tree as a manifest keyed by path relative to its root, so tests can compare
 * a tree before and after and see any change. `walk` visits entries with lstat, never following
 * symbolic links, and describes each one by mode, owner and group, adding time, size, content hash
 * and link count for regular files, the target for symbolic links, and the extended attributes of
 * all. `left_out` prunes whole subtrees while walking; `without` drops entries and their
 * descendants from a manifest afterwards.
 */
#include "tests/support/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quellmark::testing {

namespace {

// XORs each byte in and then multiplies by a fixed odd constant, the FNV-1a scheme over 64 bits.
uint64_t content_hash(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A file that cannot be opened, a symbolic link included because of O_NOFOLLOW, hashes to 0; a
  // read error stops the loop and keeps the hash so far.
  if (fd < 0) return 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  }
  ::close(fd);
  return h;
}

std::string xattrs_of(const std::string& path) {
  // A call with no buffer asks only for the length of the NUL-separated name list; no attributes
  // or an error give an empty text.
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return "";
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  // The set sorts the entries, so the text does not depend on the order in which the filesystem
  // lists the names.
  std::set<std::string> shown;
  for (ssize_t at = 0; at < got;) {
    const std::string key(names.data() + at);
    at += static_cast<ssize_t>(key.size()) + 1;
    // A value longer than 4096 bytes, or one that cannot be read, is shown as empty.
    std::vector<char> value(4096);
    const ssize_t n = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    shown.insert(key + "=" + std::string(value.data(), n > 0 ? static_cast<size_t>(n) : 0));
  }
  std::string out;
  for (const auto& s : shown) out += " xattr:" + s;
  return out;
}

void walk(const std::string& root, const std::string& rel, const std::set<std::string>& left_out, Manifest& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // All names are read and the directory is closed before anything is visited, so open handles do
  // not pile up with depth.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    // `left_out` matches exact relative paths, and a directory left out is never entered, so its
    // whole subtree is skipped.
    if (left_out.contains(child_rel)) continue;
    const std::string path = root + "/" + child_rel;
    struct stat st {};
    // An entry removed between readdir and lstat is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The mode includes the type bits, so a regular file with permissions 644 prints as 100644.
    std::string desc = fmt::format("mode={:o} uid={} gid={}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISREG(st.st_mode)) {
      desc += fmt::format(" mtime={}.{:09} size={} hash={:x} nlink={}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          st.st_size, content_hash(path), st.st_nlink);
    } else if (S_ISLNK(st.st_mode)) {
      // For a symbolic link `st_size` is the target's length; one more byte leaves room in case
      // the target grew.
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      desc += fmt::format(" mtime={}.{:09} target={}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          std::string(target.data(), n > 0 ? static_cast<size_t>(n) : 0));
    }
    desc += xattrs_of(path);
    out[child_rel] = desc;
    // lstat reports a link to a directory as a link, so only real directories are entered.
    if (S_ISDIR(st.st_mode)) walk(root, child_rel, left_out, out);
  }
}

}  // namespace

Manifest manifest_of(const std::string& root, const std::set<std::string>& left_out) {
  Manifest out;
  walk(root, "", left_out, out);
  return out;
}

// A path drops itself and everything below it: "a" drops "a" and "a/b" but keeps "ab".
Manifest without(Manifest m, const std::set<std::string>& paths) {
  for (auto it = m.begin(); it != m.end();) {
    bool drop = false;
    for (const auto& p : paths) drop = drop || it->first == p || it->first.starts_with(p + "/");
    it = drop ? m.erase(it) : std::next(it);
  }
  return m;
}

}  // namespace quellmark::testing
