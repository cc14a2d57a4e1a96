#include "engine/users/users.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/lang.h"
#include "base/text.h"
#include "platform/file_ops.h"
#include "platform/fs_identity.h"
#include "platform/login.h"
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
  return passwd_entry(
      [&](passwd* pw, char* buf, size_t len, passwd** found) { return getpwnam_r(name.c_str(), pw, buf, len, found); });
}

std::optional<UserHome> console_user() {
  if (const char* named = std::getenv("QUELLMARK_USER"); named && is_valid_utf8(named)) {
    return user_by_name(named);
  }
  const auto by_uid = [](uid_t uid) {
    return passwd_entry(
        [uid](passwd* pw, char* buf, size_t len, passwd** found) { return getpwuid_r(uid, pw, buf, len, found); });
  };
  // Where a login manager keeps the screen's seat its word is final: the
  // console device belongs to root there whoever is logged in.
  if (const auto sessions = platform::login_sessions()) {
    std::vector<const platform::LoginSession*> users;
    for (const platform::LoginSession& s : *sessions) {
      if (s.seat != platform::kScreenSeat || s.session_class != "user") continue;
      if (s.active) return by_uid(s.uid);
      users.push_back(&s);
    }
    // A lock screen that runs as a greeter of its own, or a switch to a text
    // console, puts no user session in front; the one user whose session
    // waits behind it still has programs running and stays protected.
    if (users.size() == 1) return by_uid(users.front()->uid);
    return std::nullopt;
  }
  const std::string console = platform::program_path(platform::Program::Console);
  struct stat st {};
  if (::stat(console.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return by_uid(st.st_uid);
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

Result<UniqueFd> open_protected_folder(const std::string& path, const Owner& owner) {
  if (has_nul(path)) return fail("path contains a NUL byte: {}", utf8_lossy(path.substr(0, path.find('\0'))));
  std::optional<platform::FsIdentity> as_owner;
  if (owner.uid != ::geteuid()) {
    auto assumed = platform::FsIdentity::assume(platform::user_ids(owner.uid, owner.gid));
    if (!assumed) return fail(std::move(assumed.error()));
    as_owner.emplace(std::move(*assumed));
  }
  const auto may_not_read = [](int err) {
    return Error::os(err).context(tr("you may not read and list it", "non hai il permesso di leggerla"));
  };
  auto fd = platform::open_folder_without_links(path.c_str());
  if (!fd) {
    const int err = fd.error().os_code();
    if (err == EACCES || err == EPERM) return fail(may_not_read(err));
    return fail(std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  if (st.st_uid != owner.uid) return fail(Error(tr("it belongs to another user", "appartiene a un altro utente")));
  // Opening took the right to read it; listing what is inside takes the
  // right to search it too.
  if (::faccessat(fd->get(), ".", R_OK | X_OK, AT_EACCESS) != 0) return fail(may_not_read(errno));
  return std::move(*fd);
}

Result<DataFolder> DataFolder::open(const std::string& path, const std::optional<Owner>& owner, bool create) {
  if (has_nul(path)) return fail("path contains a NUL byte: {}", utf8_lossy(path.substr(0, path.find('\0'))));
  const uint32_t uid = owner ? owner->uid : static_cast<uint32_t>(::geteuid());
  if (create) {
    std::optional<platform::FsIdentity> as_owner;
    if (uid != ::geteuid()) {
      auto assumed = platform::FsIdentity::assume(platform::user_ids(owner->uid, owner->gid));
      if (!assumed) return fail(std::move(assumed.error()));
      as_owner.emplace(std::move(*assumed));
    }
    if (auto made = create_dir_all_owned(path, std::nullopt); !made) {
      return fail(std::move(made.error()).context(fmt::format("creating {}", utf8_lossy(path))));
    }
  }
  // The folders above are followed: a home reached through a link is common,
  // and only the user's own last component is theirs to swap.
  const std::string parent = parent_of(path).value_or(".");
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return fail("not a data folder: {}", utf8_lossy(path));
  const size_t slash = path.rfind('/', end);
  const size_t from = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(from, end + 1 - from);
  UniqueFd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(parent))));
  UniqueFd fd(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return fail(Error(tr_format("{} is not a folder (a symbolic link?): refusing to use it",
                                  "{} non è una cartella (un collegamento simbolico?): non la uso", utf8_lossy(path))));
    }
    return fail(Error::os(err).context(fmt::format("opening {}", utf8_lossy(path))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (st.st_uid != uid) {
    return fail(Error(tr_format("{} does not belong to the user it is for: refusing to use it",
                                "{} non appartiene al suo utente: non la uso", utf8_lossy(path))));
  }
  // Root could use a folder its user may not, but the user's own settings
  // and timeline would then be out of the user's reach.
  if (uid != ::geteuid()) {
    auto as_owner = platform::FsIdentity::assume(platform::user_ids(owner->uid, owner->gid));
    if (!as_owner) return fail(std::move(as_owner.error()));
    if (::faccessat(fd.get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
      return fail(Error(tr_format("{} cannot be read or written by its user: refusing to use it",
                                  "{} non è leggibile o scrivibile dal suo utente: non la uso", utf8_lossy(path))));
    }
  }
  return DataFolder(std::move(fd), owner);
}

std::string DataFolder::reach(std::string_view name) const {
  return platform::path_through(fd_.get()) + "/" + std::string(name);
}

void DataFolder::hand_over(std::string_view name) const {
  if (!owner_) return;
  const std::string n(name);
  if (has_nul(n)) return;
  (void)::fchownat(fd_.get(), n.c_str(), owner_->uid, owner_->gid, AT_SYMLINK_NOFOLLOW);
}

std::optional<ExeIdentity> exe_identity() {
  const std::optional<std::string> path = platform::own_executable();
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return std::nullopt;
  return ExeIdentity{static_cast<int32_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace quellmark
