/*
 * Answers the detection core's questions about files with direct system calls on this host. Paths
 * are resolved with realpath, and with a descriptor walk from "/" only when realpath reports
 * ENAMETOOLONG. Reads and listings open with O_NONBLOCK and then check the kind of what was
 * actually opened, so a special file found under the name is never waited on. Every answer is
 * optional or boolean, and any failing call gives the empty answer rather than an error.
 */
#include "engine/session/file_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "core/paths.h"
#include "platform/root_owned.h"

namespace quellmark {

namespace {

// Links followed in one resolution; the 41st returns nullopt, so a cycle such as a -> b -> a ends
// instead of spinning forever.
constexpr int kMaxLinks = 40;

// An O_PATH descriptor serves only as the base for openat and fstatat; nothing is read through it.
int open_root() { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// realpath for a path beyond PATH_MAX: walks from "/" with descriptors, so
// no call ever sees more than one component.
std::optional<std::string> real_path_by_components(const std::string& path) {
  std::string input = path;
  // A relative path is joined onto the working directory so the walk always starts at "/"; failing
  // getcwd gives nullopt.
  if (!input.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::nullopt;
    input = paths::join(cwd.get(), input);
  }
  // Components still to walk; a link's target is pushed onto the front of this queue.
  std::deque<std::string> pending;
  for (auto c : paths::components(input)) {
    if (c != "/") pending.emplace_back(c);
  }
  // A trailing slash makes the last component need to be a folder as well.
  const bool must_be_folder = input.ends_with('/');

  UniqueFd dir(open_root());
  if (!dir) return std::nullopt;
  std::vector<std::string> resolved;
  int links = 0;
  // Invariant: `dir` is open on the folder that `resolved` names.
  while (!pending.empty()) {
    const std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    // ".." pops a name and reopens the parent so `dir` and `resolved` stay matched; at "/" both
    // stay at root.
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return std::nullopt;
      continue;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW shows a link as a link, so it is expanded here and its name never enters
    // `resolved`.
    if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      // One byte beyond st_size (or PATH_MAX when a file system reports 0) lets the check below
      // catch a target that grew: n equal to the buffer size means it was truncated.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.get(), c.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      const auto parts = paths::components(target);
      // Pushed in reverse so they run in order: walking /a/l/b with l -> x/y leaves pending as x,
      // y, b.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (*it != "/") pending.emplace_front(*it);
      }
      // An absolute target restarts at root; a relative one resolves from `dir`, still the link's
      // folder.
      if (target.starts_with('/')) {
        resolved.clear();
        dir.reset(open_root());
        if (!dir) return std::nullopt;
      }
      continue;
    }
    // Only a component with more after it (or a final one before a trailing slash) must be a
    // folder and is entered; the last one only has to exist.
    if (!pending.empty() || must_be_folder) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      dir.reset(::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) return std::nullopt;
    }
    resolved.push_back(c);
  }
  std::string out;
  for (const auto& c : resolved) out += "/" + c;
  // Nothing resolved, as for "/" or "/..", gives "/".
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::optional<std::string> SystemFileProbe::real_path(const std::string& path) {
  // An embedded NUL would make c_str() name a shorter path, so it is refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::string(real.get());
  // errno is read right after realpath fails; other failures, such as a missing file, give
  // nullopt.
  if (errno == ENAMETOOLONG) return real_path_by_components(path);
  return std::nullopt;
}

bool SystemFileProbe::is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file is checked to be regular both before and after opening: a FIFO or
// device put under that name between the two must neither block the engine
// nor be read for its side effects.
std::optional<std::string> SystemFileProbe::read_head(const std::string& path, std::size_t size) {
  if (!is_regular_file(path)) return std::nullopt;
  // O_NOCTTY keeps a terminal from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(size, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it loops, retrying on EINTR; end of file stops
  // early, so size 512 on a 100-byte file gives 100 bytes.
  while (got < size) {
    const ssize_t n = ::read(fd.get(), head.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Opened without following a final link, and without waiting on a FIFO
// planted under the name; an entry's kind comes from the folder listing
// itself where the file system gives it, so a plain file costs no call.
std::optional<std::vector<FileProbe::FolderEntry>> SystemFileProbe::list_folder(const std::string& path,
                                                                                std::size_t max) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat folder {};
  // The folder's device is kept to compare each entry against.
  if (!fd || ::fstat(fd.get(), &folder) != 0) return std::nullopt;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
  if (!dir) return std::nullopt;
  (void)fd.release();  // the listing owns it now
  std::vector<FolderEntry> out;
  // At most `max` entries, not counting "." and "..".
  while (out.size() < max) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    // Even DT_DIR is checked again: an entry is a folder only if, unfollowed, it is a directory on
    // the listed folder's device, so links and mount points count as plain entries.
    if (is_folder || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                  st.st_dev == folder.st_dev;
    }
    out.push_back({std::string(name), is_folder});
  }
  return out;
}

bool SystemFileProbe::only_root_can_change(const std::string& path) {
  return platform::root_owned_file(path).has_value();
}

}  // namespace quellmark
