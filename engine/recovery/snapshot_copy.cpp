#include "engine/recovery/snapshot_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/recovery/files.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/event.h"
#include "core/paths.h"
#include "platform/file_ops.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

constexpr size_t kSafeNameMax = 80;
// A copy of an unchanged tree is one hard link per file, which the file
// system takes much faster side by side, up to about one thread per core.
constexpr unsigned kCopyWorkersMax = 8;

unsigned copy_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kCopyWorkersMax); }

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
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

std::string copy_home_path(const std::optional<Owner>& owner) {
  const uint32_t uid = owner ? owner->uid : static_cast<uint32_t>(::geteuid());
  return paths::join(platform::program_path(platform::Program::SnapshotStore), std::to_string(uid));
}

Result<std::string> copy_home_for(const std::optional<Owner>& owner) {
  const std::string store = platform::program_path(platform::Program::SnapshotStore);
  const std::string home = copy_home_path(owner);
  // The store may be seen by all (it names user ids only); a user's folder
  // by root alone.
  for (const auto& [folder, mode] : {std::pair{store, mode_t{0755}}, std::pair{home, mode_t{0700}}}) {
    auto c = files::c_path(folder);
    if (!c) return fail(std::move(c.error()));
    if (::mkdir(*c, mode) != 0 && errno != EEXIST) {
      return fail(Error::last_os().context(fmt::format("creating {}", utf8_lossy(folder))));
    }
    const auto st = files::lstat_of(folder);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 022) != 0) {
      return fail(Error(fmt::format("{} is not a folder of this engine's own", utf8_lossy(folder))));
    }
  }
  return home;
}

namespace {

// "snapshots-cp" of the copy home, made when missing if `create`, never
// through a link.
Result<UniqueFd> open_copies(const std::string& copy_home, bool create) {
  auto dir = files::c_path(copy_home);
  if (!dir) return fail(std::move(dir.error()));
  UniqueFd home(::open(*dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(copy_home))));
  const std::string name(kSnapshotCopies);
  if (create && ::mkdirat(home.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context(fmt::format("creating {}", kSnapshotCopies)));
  }
  UniqueFd copies(::openat(home.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copies) return fail(Error::last_os().context(fmt::format("opening {}", kSnapshotCopies)));
  return copies;
}

// The time at the head of a copy's folder name, none for another name.
std::optional<int64_t> copy_time(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19) return std::nullopt;
  int64_t ts = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    ts = ts * 10 + (c - '0');
  }
  return ts;
}

// The newest complete copy of `root` that still lies where a copy may: its
// unchanged files are taken over by the next one.
std::optional<SnapshotRow> previous_copy(Store& store, const std::string& copy_home, std::string_view root) {
  auto rows = store.list_snapshots();
  if (!rows) return std::nullopt;
  const std::string text = utf8_lossy(root);
  for (auto& row : *rows) {
    if (row.complete && paths::equal(row.root, text) && is_copy_location(copy_home, row.location)) {
      return std::move(row);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SnapshotRow>> folder_snapshot(Store& store, const std::string& copy_home,
                                                   const std::string& root, const std::string& reason,
                                                   const LeaveOut& leave_out) {
  const auto st = files::stat_of(root);
  if (!st || !S_ISDIR(st->st_mode)) return std::optional<SnapshotRow>{};
  auto croot = files::c_path(root);
  if (!croot) return fail(std::move(croot.error()));
  // The root itself is followed when it is a link: it names the folder meant.
  UniqueFd source(::open(*croot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) return std::optional<SnapshotRow>{};

  const auto ts = static_cast<int64_t>(event::now_ms());
  const std::string name = fmt::format("{}-{}", ts, snapshot_safe_name(root));
  const std::string location = paths::join(paths::join(copy_home, kSnapshotCopies), name);
  auto copies = open_copies(copy_home, /*create=*/true);
  if (!copies) return fail(std::move(copies.error()));

  platform::TreeCopy how;
  how.workers = copy_workers();
  UniqueFd earlier;
  if (auto previous = previous_copy(store, copy_home, root)) {
    const std::string earlier_name(files::last_component(previous->location));
    earlier.reset(::openat(copies->get(), earlier_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    how.reuse_from = earlier.get();
    how.reuse_changed_before_ms = previous->ts_ms;
  }
  if (leave_out) {
    how.leave_out = [&](std::string_view relative) {
      return leave_out(paths::join(root, relative));
    };
  }
  auto copied = platform::copy_tree(source.get(), ".", copies->get(), name, how);
  if (!copied) return fail(std::move(copied.error()).context(fmt::format("copying {}", utf8_lossy(root))));

  auto id = store.insert_snapshot(ts, root, location, reason, copied->complete);
  if (!id) return fail(std::move(id.error()));
  return SnapshotRow{*id, ts, utf8_lossy(root), utf8_lossy(location), reason, copied->complete};
}

std::vector<CopyFolder> copy_folders_of(const std::string& copy_home, std::string_view root) {
  std::vector<CopyFolder> out;
  const std::string copies = paths::join(copy_home, kSnapshotCopies);
  auto c = files::c_path(copies);
  if (!c) return out;
  DIR* dir = ::opendir(*c);
  if (!dir) return out;
  const std::string suffix = "-" + snapshot_safe_name(root);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const auto ts = copy_time(name);
    if (ts && name.substr(name.find('-')) == suffix) out.push_back({*ts, paths::join(copies, name)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const CopyFolder& a, const CopyFolder& b) { return a.ts_ms > b.ts_ms; });
  return out;
}

bool is_copy_location(std::string_view copy_home, std::string_view location) {
  // Locations are stored as UTF-8 with replacements; compare like with like.
  const std::string base = utf8_lossy(copy_home);
  const auto want = paths::components(base);
  const auto have = paths::components(location);
  if (want.empty() || have.size() != want.size() + 2) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != have[i]) return false;
  }
  const std::string_view name = have.back();
  return have[want.size()] == kSnapshotCopies && name != "." && name != "..";
}

Result<void> remove_folder_copy(const std::string& copy_home, const std::string& location) {
  if (!is_copy_location(copy_home, location)) {
    return fail(Error(fmt::format("not a snapshot copy: {}", utf8_lossy(location))));
  }
  auto copies = open_copies(copy_home, /*create=*/false);
  if (!copies) return fail(std::move(copies.error()));

  const std::string name(files::last_component(location));
  auto cname = files::c_path(name);
  if (!cname) return fail(std::move(cname.error()));
  struct stat st {};
  if (fstatat(copies->get(), *cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail(Error(fmt::format("not a snapshot copy: {}", utf8_lossy(location))));
  return files::remove_tree_at(copies->get(), name);
}

}  // namespace quellmark
