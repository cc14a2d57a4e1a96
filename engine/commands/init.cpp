#include "engine/commands/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/unique_fd.h"
#include "core/policy.h"

namespace quellmark {

namespace {

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_file(const std::string& path, int flags, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(Error::last_os());
  if (auto written = write_all(fd.get(), text); !written) return written;
  if (!fd.close()) return fail(Error::last_os());
  return {};
}

// Writes a new file beside `path` and renames it over `path`: a symbolic or
// hard link planted at `path` is replaced, never written through.
Result<void> replace_file(const std::string& path, std::string_view text, const std::optional<Owner>& owner) {
  std::filesystem::path target(path);
  std::string fresh =
      (target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), ::getpid())).string();
  // O_EXCL: a name planted in the meantime is refused rather than followed.
  if (auto written = write_file(fresh, O_EXCL | O_NOFOLLOW, text); !written) {
    ::unlink(fresh.c_str());
    return written;
  }
  chown_to_owner(fresh, owner);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    Error error = Error::last_os();
    ::unlink(fresh.c_str());
    return fail(std::move(error));
  }
  return {};
}

}  // namespace

Result<void> run_init(const std::string& data_dir, std::optional<Owner> owner, bool force) {
  std::string path = (std::filesystem::path(data_dir) / "config.toml").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !force) {
    return fail(Error(tr_format("{} already exists (use --force to overwrite it)",
                                "{} esiste già (usa --force per sovrascriverla)", path)));
  }
  // The file is written through the data folder held open, never by its path.
  auto data = DataFolder::open(data_dir, owner, /*create=*/true);
  if (!data) return fail(std::move(data.error()));
  const std::string inside = data->reach("config.toml");

  std::string text = Policy::defaults().to_toml();
  if (text.empty()) return fail("the default configuration could not be written as TOML");
  auto written = owner ? replace_file(inside, text, owner) : write_file(inside, O_TRUNC, text);
  if (!written) return written;

  std::string done = tr_format("Configuration written to {}", "Configurazione scritta in {}", path);
  std::fputs(done.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quellmark
