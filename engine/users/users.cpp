#include "engine/users/users.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// getpwnam_r/getpwuid_r with a buffer that grows until the entry fits.
template <typename Lookup>
std::optional<UserHome> passwd_entry(Lookup lookup) {
  std::vector<char> buf(1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserHome{utf8_lossy(pw.pw_dir ? pw.pw_dir : ""), Owner{pw.pw_uid, pw.pw_gid}};
  }
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent folder by components: trailing slashes do not count, the root
// has none, and neither has a single relative name.
std::optional<std::string> parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;  // "/" or ""
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::nullopt;
  const size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return std::string("/");
  return path.substr(0, keep + 1);
}

}  // namespace

std::optional<UserHome> user_by_name(const std::string& name) {
  if (has_nul(name)) return std::nullopt;
  return passwd_entry([&](passwd* pw, char* buf, size_t len, passwd** found) {
    return getpwnam_r(name.c_str(), pw, buf, len, found);
  });
}

std::optional<UserHome> console_user() {
  if (const char* named = std::getenv("QUELLMARK_USER"); named && is_valid_utf8(named)) {
    return user_by_name(named);
  }
  const std::string console = platform::program_path(platform::Program::Console);
  struct stat st {};
  if (::stat(console.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  const uid_t uid = st.st_uid;
  return passwd_entry([uid](passwd* pw, char* buf, size_t len, passwd** found) {
    return getpwuid_r(uid, pw, buf, len, found);
  });
}

void chown_to_owner(const std::string& path, const std::optional<Owner>& owner) {
  if (!owner || has_nul(path)) return;
  (void)::fchownat(AT_FDCWD, path.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
}

Result<void> create_dir_all_owned(const std::string& path, const std::optional<Owner>& owner) {
  if (has_nul(path)) return fail("path contains a NUL byte: {}", utf8_lossy(path.substr(0, path.find('\0'))));

  // Deepest first, stopping at the first folder that exists.
  std::vector<std::string> missing;
  for (std::optional<std::string> p = path; p && !p->empty(); p = parent_of(*p)) {
    struct stat st {};
    if (::stat(p->c_str(), &st) == 0) break;
    missing.push_back(*p);
  }

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    // Someone else may have made it meanwhile; only a folder is good enough.
    const int err = errno;
    if (err == EEXIST && is_dir(*it)) continue;
    return fail(Error::os(err));
  }

  for (const auto& created : missing) chown_to_owner(created, owner);
  return {};
}

std::optional<ExeIdentity> exe_identity() {
  const std::optional<std::string> path = platform::own_executable();
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
  return ExeIdentity{static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace quellmark
