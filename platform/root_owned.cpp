#include "platform/root_owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"

namespace quellmark::platform {

namespace {

// A folder is held open only to look below it: Linux names it without
// opening it, macOS opens it for search alone.
#ifdef O_PATH
constexpr int kSearchOnly = O_PATH;
#else
constexpr int kSearchOnly = O_SEARCH;
#endif

Error refused(const std::string& path, std::string_view why) {
  return Error(std::string(why)).context("the file {}", utf8_lossy(path));
}

// Root's, and closed to others' writes, or open to all but sticky.
bool root_keeps(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

// Each step is taken below the folder held from the step before, so a
// folder renamed meanwhile cannot swap what was looked at.
Result<FileIdentity> root_owned_file(const std::string& path) {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos)
    return fail(refused(path, "not an absolute path"));
  UniqueFd dir(::open("/", kSearchOnly | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return fail(Error::last_os());
  if (!root_keeps(st)) return fail(refused(path, "a folder above it is not root's alone"));

  size_t at = 1;
  while (true) {
    const size_t slash = path.find('/', at);
    const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const bool last = slash == std::string::npos;
    if (name.empty() || name == "." || name == "..") {
      if (last) return fail(refused(path, "not a file name"));
      at = slash + 1;
      continue;
    }
    if (last) {
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(Error::last_os().context("the file {}", utf8_lossy(path)));
      }
      if (!S_ISREG(st.st_mode)) return fail(refused(path, "not a regular file"));
      if (!root_keeps(st)) return fail(refused(path, "not root's alone"));
      return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), kSearchOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &st) != 0) return fail(Error::last_os().context("the file {}", utf8_lossy(path)));
    if (!root_keeps(st)) return fail(refused(path, "a folder above it is not root's alone"));
    dir = std::move(next);
    at = slash + 1;
  }
}

}  // namespace quellmark::platform
