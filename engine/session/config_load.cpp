#include "engine/session/config_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "core/paths.h"
#include "base/unique_fd.h"
#include "engine/session/file_probe.h"
#include "platform/fs_identity.h"

namespace quellmark {

namespace {

// Whether the owner may use a file with this status. Supplementary groups
// are not consulted: a root-owned file readable only through one of them is
// refused, which errs on the side of not reading it.
Result<void> check_owner(const struct stat& st, const Owner& owner, const std::string& path) {
  if (st.st_uid == owner.uid) return {};
  if (st.st_uid != 0) {
    return fail(Error(tr_format("configuration belongs to another user: {}",
                                "la configurazione appartiene a un altro utente: {}", path)));
  }
  const bool readable = (st.st_mode & S_IROTH) != 0 || ((st.st_mode & S_IRGRP) != 0 && st.st_gid == owner.gid);
  if (!readable) {
    return fail(Error(
        tr_format("configuration not readable by the user: {}", "configurazione non leggibile dall'utente: {}", path)));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Result<Policy> load_config(const std::optional<std::string>& path, const std::string& data_dir,
                           const std::optional<Owner>& owner) {
  const std::string file = path ? *path : paths::join(data_dir, "config.toml");

  // Working for a user, the file is looked at and read with that user's
  // rights: a link the user planted must not make root read, and quote in
  // its errors, a file the user could not open.
  std::optional<platform::FsIdentity> as_user;
  if (owner && owner->uid != ::geteuid()) {
    auto assumed = platform::FsIdentity::assume(platform::user_ids(owner->uid, owner->gid));
    if (!assumed) return fail(std::move(assumed.error()));
    as_user.emplace(std::move(*assumed));
  }

  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    // Only a file that is not there is missing; one the user may not look at
    // is an error, never a quiet switch to the defaults.
    if (errno != ENOENT && errno != ENOTDIR) return fail(Error::last_os());
    if (path) return fail(Error(tr_format("configuration not found: {}", "configurazione non trovata: {}", file)));
    return Policy::defaults();
  }
  if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(Error::last_os());
    return fail(Error(
        tr_format("configuration is a broken link: {}", "la configurazione è un collegamento interrotto: {}", file)));
  }

  // The ownership is checked on the opened descriptor, so the file read is
  // the file checked even if the name is swapped in between.
  // Opened without blocking and read only when it is a regular file: a FIFO
  // planted as config.toml must not hang the session (or the service) at
  // every start.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(Error::last_os());
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {  // a folder fails below with its own OS error
    return fail(Error(
        tr_format("configuration is not a regular file: {}", "la configurazione non è un file normale: {}", file)));
  }
  if (owner) {
    if (auto ok = check_owner(st, *owner, file); !ok) return fail(std::move(ok.error()));
  }
  auto text = read_all(fd.get());
  if (!text) return fail(std::move(text.error()));
  as_user.reset();
  if (!is_valid_utf8(*text)) return fail(Error("stream did not contain valid UTF-8"));

  auto policy = Policy::from_toml(*text);
  if (!policy) {
    return fail(std::move(policy.error())
                    .context(tr_format("invalid configuration: {}", "configurazione non valida: {}", file)));
  }
  return std::move(*policy);
}

std::vector<std::string> existing_roots(const std::vector<std::string>& protected_roots) {
  SystemFileProbe files;
  std::vector<std::string> roots;
  for (const auto& entry : protected_roots) {
    struct stat st {};
    if (entry.find('\0') != std::string::npos || ::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<std::string> canonical = files.real_path(entry);
    if (canonical && std::find(roots.begin(), roots.end(), *canonical) == roots.end()) {
      roots.push_back(std::move(*canonical));
    }
  }
  return roots;
}

}  // namespace quellmark
