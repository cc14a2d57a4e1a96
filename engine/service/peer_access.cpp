#include "engine/service/peer_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

Error refused(const std::string& path, std::string_view why) {
  return Error(std::string(why)).context("the app at {}", utf8_lossy(path));
}

// Root's, and closed to others' writes, or open to all but sticky.
bool root_keeps(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::optional<Access> access_of(uint32_t peer_uid, std::optional<uint32_t> console_uid,
                                const std::optional<platform::FileIdentity>& program,
                                const Result<platform::FileIdentity>& app) {
  if (peer_uid == 0) return Access::Full;
  if (!console_uid || peer_uid != *console_uid) return std::nullopt;
  if (program && app && *program == *app) return Access::Full;
  return Access::StatusOnly;
}

Result<platform::FileIdentity> root_owned_file(const std::string& path) {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return fail(refused(path, "not an absolute path"));
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    if (!next) return fail(Error::last_os().context("the app at {}", utf8_lossy(path)));
    if (::fstat(next.get(), &st) != 0) return fail(Error::last_os());
    if (last) {
      if (!S_ISREG(st.st_mode)) return fail(refused(path, "not a regular file"));
      if (!root_keeps(st)) return fail(refused(path, "not root's alone"));
      return platform::FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    if (!root_keeps(st)) return fail(refused(path, "a folder above it is not root's alone"));
    dir = std::move(next);
    at = slash + 1;
  }
}

Result<platform::FileIdentity> installed_app() {
  std::string path = platform::program_path(platform::Program::App);
  if (!path.starts_with('/')) {
    const std::optional<std::string> engine = platform::own_executable();
    if (!engine) return fail("the engine's own path is unknown");
    path = engine->substr(0, engine->rfind('/') + 1) + path;
  }
  return root_owned_file(path);
}

}  // namespace quellmark
