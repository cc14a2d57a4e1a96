#include "engine/session/config_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/paths.h"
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

Error too_large(const std::string& path) {
  return Error(tr_format("configuration is larger than 1 MiB: {}", "la configurazione supera 1 MiB: {}", path));
}

// The whole file, or an error once it holds more than kMaxConfigBytes: its
// size was looked at before, but it may grow while it is read.
Result<std::string> read_capped(int fd, const std::string& path) {
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return fail(too_large(path));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr const char* kLastWorking = "last-working-config.toml";

// `file` is the path that reaches the configuration, `shown` the one its
// errors name; `given` when the user named it.
Result<LoadedConfig> read_config(const std::string& file, const std::string& shown, bool given,
                                 const std::optional<Owner>& owner) {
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
    if (given) return fail(Error(tr_format("configuration not found: {}", "configurazione non trovata: {}", shown)));
    return LoadedConfig{Policy::defaults(), std::nullopt};
  }
  if (S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(Error::last_os());
    return fail(Error(
        tr_format("configuration is a broken link: {}", "la configurazione è un collegamento interrotto: {}", shown)));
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
        tr_format("configuration is not a regular file: {}", "la configurazione non è un file normale: {}", shown)));
  }
  if (owner) {
    if (auto ok = check_owner(st, *owner, shown); !ok) return fail(std::move(ok.error()));
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return fail(too_large(shown));
  auto text = read_capped(fd.get(), shown);
  if (!text) return fail(std::move(text.error()));
  as_user.reset();
  if (!is_valid_utf8(*text)) return fail(Error("stream did not contain valid UTF-8"));

  auto policy = Policy::from_toml(*text);
  if (!policy) {
    return fail(std::move(policy.error())
                    .context(tr_format("invalid configuration: {}", "configurazione non valida: {}", shown)));
  }
  return LoadedConfig{std::move(*policy), std::move(*text)};
}

}  // namespace

Result<Policy> load_config(const std::optional<std::string>& path, const std::string& data_dir,
                           const std::optional<Owner>& owner) {
  const std::string file = path ? *path : paths::join(data_dir, "config.toml");
  auto loaded = read_config(file, file, path.has_value(), owner);
  if (!loaded) return fail(std::move(loaded.error()));
  return std::move(loaded->policy);
}

Result<LoadedConfig> load_config_in(const DataFolder& data, const std::string& data_dir,
                                    const std::optional<Owner>& owner) {
  return read_config(data.reach("config.toml"), paths::join(data_dir, "config.toml"), false, owner);
}

std::optional<std::string> last_working_config(const std::string& home) {
  if (home.find('\0') != std::string::npos) return std::nullopt;
  const UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  const UniqueFd fd(::openat(dir.get(), kLastWorking, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Only what this engine wrote there counts.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return std::nullopt;
  }
  auto text = read_capped(fd.get(), kLastWorking);
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> keep_working_config(const std::string& home, const std::string& text) {
  if (last_working_config(home) == text) return {};
  if (home.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  const UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(home))));
  // Written beside it and renamed over it, so that a crash never leaves half
  // a configuration to fall back on.
  const std::string part = fmt::format("{}.{}", kLastWorking, ::getpid());
  UniqueFd fd(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().context(fmt::format("writing {}", part)));
  auto written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = fail(Error::last_os());
  fd = UniqueFd();
  if (written && ::renameat(dir.get(), part.c_str(), dir.get(), kLastWorking) != 0) written = fail(Error::last_os());
  if (!written) {
    (void)::unlinkat(dir.get(), part.c_str(), 0);
    return fail(std::move(written.error()).context(fmt::format("keeping {}", kLastWorking)));
  }
  return {};
}

std::vector<std::string> existing_roots(const std::vector<std::string>& protected_roots) {
  return protected_folders(protected_roots, std::nullopt).roots;
}

ProtectedFolders protected_folders(const std::vector<std::string>& entries, const std::optional<Owner>& owner) {
  std::optional<UserIds> as_user;
  if (owner && owner->uid != ::geteuid()) as_user = platform::user_ids(owner->uid, owner->gid);
  const std::string cannot_reach = tr("you may not read and list it", "non hai il permesso di leggerla");
  SystemFileProbe files;
  ProtectedFolders out;
  for (const auto& entry : entries) {
    if (entry.find('\0') != std::string::npos) continue;
    std::optional<std::string> canonical;
    int err = 0;
    {
      std::optional<platform::FsIdentity> rights;
      if (as_user) {
        auto assumed = platform::FsIdentity::assume(*as_user);
        if (!assumed) {
          out.refused.push_back({entry, assumed.error().alternate()});
          continue;
        }
        rights.emplace(std::move(*assumed));
      }
      struct stat st {};
      if (::stat(entry.c_str(), &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        canonical = files.real_path(entry);
      }
    }
    // Only a folder that is not there is missing: one the user may not even
    // look at is refused, and said so.
    if (err == EACCES || err == EPERM) out.refused.push_back({entry, cannot_reach});
    if (!canonical || std::find(out.roots.begin(), out.roots.end(), *canonical) != out.roots.end()) continue;
    if (owner) {
      auto opened = open_protected_folder(*canonical, *owner);
      if (!opened) {
        const int code = opened.error().os_code();
        if (code != ENOENT && code != ENOTDIR) out.refused.push_back({entry, opened.error().message()});
        continue;
      }
    }
    out.roots.push_back(std::move(*canonical));
  }
  return out;
}

}  // namespace quellmark
