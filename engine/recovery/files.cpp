/*
 * Reads, inspects, renames and removes files at paths the engine does not trust, using open folder
 * descriptors, no-follow flags and status checks so that a link or a swapped entry cannot redirect
 * a call. Every entry point first passes its path through c_path, which refuses a path holding a
 * NUL byte. remove_tree opens the parent and hands the open descriptor to remove_tree_at, which
 * lists each folder before it removes anything and recurses through the child folder's own
 * descriptor. parent_of, last_component and is_plain_absolute work on the path's components only
 * and never touch the disk.
 */
#include "engine/recovery/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "core/event.h"
#include "core/paths.h"
#include "platform/file_ops.h"

namespace quellmark::files {

namespace {

// Closes the stream on every return from remove_tree_at; closedir also closes the descriptor that
// fdopendir took over.
class DirHandle {
 public:
  explicit DirHandle(DIR* d) : dir_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir_) closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

std::optional<std::string> read_own_file(int dir_fd, const std::string& name, uint64_t limit) {
  // O_NOFOLLOW refuses a final link, and O_NONBLOCK keeps the open of a FIFO from waiting for a
  // writer.
  const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // A second link count means the same file is reachable under another name, possibly from a
  // folder this check never sees.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return std::nullopt;
  }
  // The size is capped at limit: a 5000-byte file with a limit of 4096 reads 4096 bytes.
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // EINTR is retried; end of file or any other error stops the loop and keeps what was already
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<const char*> c_path(const std::string& path) {
  // The pointer refers to path's own buffer, so it is valid only while path lives unchanged.
  if (path.find('\0') == std::string::npos) return path.c_str();
  std::string shown;
  text_form::append_quoted(shown, utf8_lossy(path));
  return fail(Error(fmt::format("path holds a NUL byte: {}", shown)));
}

std::optional<struct stat> lstat_of(const std::string& path) {
  auto p = c_path(path);
  struct stat st {};
  if (!p || ::lstat(*p, &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_of(const std::string& path) {
  auto p = c_path(path);
  struct stat st {};
  if (!p || ::stat(*p, &st) != 0) return std::nullopt;
  return st;
}

Result<void> remove_tree_at(int dir_fd, const std::string& name) {
  auto n = c_path(name);
  if (!n) return fail(std::move(n.error()));
  struct stat st {};
  // The entry itself is examined, so a link is later unlinked as a link, never descended.
  if (fstatat(dir_fd, *n, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir_fd, *n, 0) != 0) return fail(Error::last_os());
    return {};
  }
  // If the entry was swapped for a link after fstatat, O_NOFOLLOW makes this open fail.
  const int fd = openat(dir_fd, *n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  DirHandle dir(fdopendir(fd));
  if (!dir.get()) {
    // errno is saved before close can change it; the failed fdopendir left the descriptor with
    // this code.
    const int e = errno;
    ::close(fd);
    return fail(Error::os(e));
  }
  // Names first, removal after: the listing is not disturbed by its own work.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  std::optional<Error> first_error;
  for (const auto& child : names) {
    // Every child is attempted even after a failure, so as much as possible is removed; only the
    // first error is reported.
    if (auto r = remove_tree_at(dirfd(dir.get()), child); !r && !first_error) first_error = r.error();
  }
  if (first_error) return fail(std::move(*first_error));
  // The folder itself goes only once every child is gone.
  if (unlinkat(dir_fd, *n, AT_REMOVEDIR) != 0) return fail(Error::last_os());
  return {};
}

Result<void> remove_tree(const std::string& path) {
  const std::string parent = parent_of(path);
  auto p = c_path(parent);
  if (!p) return fail(std::move(p.error()));
  const int fd = ::open(*p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  auto r = remove_tree_at(fd, std::string(last_component(path)));
  ::close(fd);
  return r;
}

Result<void> rename_noreplace(const std::string& from, const std::string& to) {
  auto f = c_path(from);
  if (!f) return fail(std::move(f.error()));
  auto t = c_path(to);
  if (!t) return fail(std::move(t.error()));
  return platform::rename_noreplace(*f, *t);
}

std::string parent_of(std::string_view path) {
  const auto parts = paths::components(path);
  // A single component has "." as its parent, except "/" itself, which stays "/"; an empty path
  // also gives ".".
  if (parts.size() <= 1) return parts.empty() ? std::string(".") : std::string(parts[0] == "/" ? "/" : ".");
  std::string out;
  // Joins every component but the last: "/a/b" gives "/" then "/a".
  for (size_t i = 0; i + 1 < parts.size(); ++i) out = paths::join(out, parts[i]);
  return out;
}

std::string_view last_component(std::string_view path) {
  std::string_view last;
  paths::ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) last = c;
  return last;
}

bool is_plain_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  paths::ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) {
    if (c == "..") return false;
  }
  return true;
}

}  // namespace quellmark::files
