#include "engine/recovery/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/child_process.h"
#include "engine/recovery/files.h"
#include "base/text.h"
#include "core/event.h"
#include "core/paths.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

constexpr size_t kSafeNameMax = 80;

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// cp's flags for one attempt. On Linux the clone is asked for with
// "--reflink=auto", which GNU cp takes in place of macOS's "-c"; never
// "--reflink=always", which on a file system without clones fails after
// creating empty files and would leave them as the copy.
std::vector<std::string> cp_argv(bool clone, bool folder, const std::string& source, const std::string& dest) {
  std::vector<std::string> argv{platform::program_path(platform::Program::Cp)};
  if (clone && platform::cp_clone_is_reflink()) {
    argv.emplace_back("--reflink=auto");
    argv.emplace_back(folder ? "-Rp" : "-p");
  } else if (clone) {
    argv.emplace_back(folder ? "-cRp" : "-cp");
  } else {
    argv.emplace_back(folder ? "-Rp" : "-p");
  }
  // A path that begins with "-" is a path, not an option.
  argv.emplace_back("--");
  argv.push_back(source);
  argv.push_back(dest);
  return argv;
}

}  // namespace

std::string snapshot_safe_name(std::string_view root) {
  const std::string text = utf8_lossy(root);
  std::string name;
  name.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    name.push_back(is_safe_char(c) ? static_cast<char>(c) : '_');
  }
  const size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of('_') - first + 1);
  if (name.size() > kSafeNameMax) name.erase(0, name.size() - kSafeNameMax);
  return name;
}

Result<bool> clone_copy(const std::string& source, const std::string& dest, const UserIds* as_user) {
  const auto st = files::stat_of(source);
  const bool folder = st && S_ISDIR(st->st_mode);

  child::Command clone{cp_argv(true, folder, source, dest)};
  clone.as_user = as_user;
  auto first = child::run(clone);
  if (!first) return fail(std::move(first.error()).context("running cp"));
  if (first->succeeded()) return true;
  if (files::exists_nofollow(dest)) return false;

  child::Command plain{cp_argv(false, folder, source, dest)};
  plain.in = plain.out = plain.err = child::Stream::Inherit;
  plain.as_user = as_user;
  auto second = child::run(plain);
  if (!second) return fail(std::move(second.error()).context("running cp"));
  return second->succeeded();
}

Result<std::optional<SnapshotRow>> folder_snapshot(Store& store, const std::string& data_dir,
                                                   const std::string& root, const std::string& reason,
                                                   const std::optional<Owner>& owner) {
  const auto st = files::stat_of(root);
  if (!st || !S_ISDIR(st->st_mode)) return std::optional<SnapshotRow>{};

  const auto ts = static_cast<int64_t>(event::now_ms());
  const std::string copies = paths::join(data_dir, kSnapshotCopies);
  const std::string location = paths::join(copies, fmt::format("{}-{}", ts, snapshot_safe_name(root)));
  if (auto made = create_dir_all_owned(copies, owner); !made) return fail(std::move(made.error()));

  // cp copies a link named on its command line as a link when it copies
  // recursively; a root that is a link to a folder is meant to be followed.
  std::string source = root;
  if (const auto own = files::lstat_of(root); own && S_ISLNK(own->st_mode)) {
    if (char* real = ::realpath(root.c_str(), nullptr)) {
      source = real;
      std::free(real);
    }
  }
  // The data folder is the user's, and so may be a link planted in it by the
  // agent: with an owner, cp writes with the owner's rights, so the copy can
  // land only where the user could have put it.
  std::optional<UserIds> ids;
  if (owner) ids = platform::user_ids(owner->uid, owner->gid);
  auto complete = clone_copy(source, location, ids ? &*ids : nullptr);
  if (!complete) return fail(std::move(complete.error()));

  auto id = store.insert_snapshot(ts, root, location, reason, *complete);
  if (!id) return fail(std::move(id.error()));
  return SnapshotRow{*id, ts, utf8_lossy(root), utf8_lossy(location), reason, *complete};
}

bool is_copy_location(std::string_view data_dir, std::string_view location) {
  // Locations are stored as UTF-8 with replacements; compare like with like.
  const std::string base = utf8_lossy(data_dir);
  const auto want = paths::components(base);
  const auto have = paths::components(location);
  if (want.empty() || have.size() != want.size() + 2) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != have[i]) return false;
  }
  const std::string_view name = have.back();
  return have[want.size()] == kSnapshotCopies && name != "." && name != "..";
}

Result<void> remove_folder_copy(const std::string& data_dir, const std::string& location) {
  if (!is_copy_location(data_dir, location)) {
    return fail(Error(fmt::format("not a snapshot copy: {}", utf8_lossy(location))));
  }
  auto dir = files::c_path(data_dir);
  if (!dir) return fail(std::move(dir.error()));
  const int data_fd = ::open(*dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data_fd < 0) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(data_dir))));
  const int copies_fd =
      ::openat(data_fd, std::string(kSnapshotCopies).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int open_errno = errno;
  ::close(data_fd);
  if (copies_fd < 0) return fail(Error::os(open_errno).context(fmt::format("opening {}", kSnapshotCopies)));

  const std::string name(files::last_component(location));
  auto cname = files::c_path(name);
  struct stat st {};
  Result<void> result;
  if (!cname) {
    result = fail(std::move(cname.error()));
  } else if (fstatat(copies_fd, *cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = fail(Error::last_os());
  } else if (!S_ISDIR(st.st_mode)) {
    result = fail(Error(fmt::format("not a snapshot copy: {}", utf8_lossy(location))));
  } else {
    result = files::remove_tree_at(copies_fd, name);
  }
  ::close(copies_fd);
  return result;
}

}  // namespace quellmark
