#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>

namespace quellmark::paths {

bool ComponentWalker::next(std::string_view& out) {
  const std::size_t n = path_.size();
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
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(c);
  }
  return out;
}

bool plain_starts_with(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix == "/") return path.starts_with('/');
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

namespace {

class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }
  void replace(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

constexpr int kMaxLinks = 40;

// realpath for a path beyond PATH_MAX: walks from "/" with descriptors, so
// no call ever sees more than one component.
std::optional<std::string> real_path_by_components(const std::string& path) {
  std::string input = path;
  if (!input.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::nullopt;
    input = join(cwd.get(), input);
  }
  std::deque<std::string> pending;
  for (auto c : components(input)) {
    if (c != "/") pending.emplace_back(c);
  }
  const bool must_be_folder = input.ends_with('/');

  DirFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    const std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!resolved.empty()) resolved.pop_back();
      dir.replace(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return std::nullopt;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.get(), c.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      const auto parts = components(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (*it != "/") pending.emplace_front(*it);
      }
      if (target.starts_with('/')) {
        resolved.clear();
        dir.replace(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return std::nullopt;
      }
      continue;
    }
    if (!pending.empty() || must_be_folder) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      dir.replace(::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return std::nullopt;
    }
    resolved.push_back(c);
  }
  std::string out;
  for (const auto& c : resolved) out += "/" + c;
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real) return std::string(real.get());
  if (errno == ENAMETOOLONG) return real_path_by_components(path);
  return std::nullopt;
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
