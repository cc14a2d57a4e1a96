#include "engine/recovery/snapshot_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "core/event.h"
#include "core/paths.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/files.h"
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

Result<UniqueFd> open_copies_folder(const std::string& copy_home, bool create) {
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

namespace {

// The newest copy of `root` whose mark says it is whole, taken no later
// than now: its unchanged files are taken over by the next one. A copy dated
// later (a clock set back) would lend files changed since it seems to have
// been taken.
const CopyEntry* previous_copy(const CopyIndex& index, std::string_view root, int64_t now_ms) {
  for (const CopyEntry* entry : index.of_root(root)) {
    if (entry->complete && entry->ts_ms <= now_ms) return entry;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<FolderCopy>> folder_snapshot(Store* store, const std::string& copy_home, const std::string& root,
                                                  const std::string& reason, const LeaveOut& leave_out,
                                                  RootReserve* reserve, const std::optional<Owner>& reader) {
  UniqueFd source;
  if (reader) {
    auto opened = open_protected_folder(root, *reader);
    if (!opened) return std::optional<FolderCopy>{};
    source = std::move(*opened);
  } else {
    const auto st = files::stat_of(root);
    if (!st || !S_ISDIR(st->st_mode)) return std::optional<FolderCopy>{};
    auto croot = files::c_path(root);
    if (!croot) return fail(std::move(croot.error()));
    // The root itself is followed when it is a link: it names the folder meant.
    source.reset(::open(*croot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source) return std::optional<FolderCopy>{};
  }

  const auto ts = static_cast<int64_t>(event::now_ms());
  const std::string name = fmt::format("{}-{}", ts, snapshot_safe_name(root));
  const std::string location = paths::join(paths::join(copy_home, kSnapshotCopies), name);
  auto copies = open_copies_folder(copy_home, /*create=*/true);
  if (!copies) return fail(std::move(copies.error()));
  // Marked before the first file goes in: a copy cut short by anything, a
  // crash included, still says whose it is and that it is not whole.
  CopyMark mark{.ts_ms = ts, .root = root, .complete = false};
  if (auto marked = write_copy_mark(copies->get(), name, mark); !marked) return fail(std::move(marked.error()));

  platform::TreeCopy how;
  how.workers = copy_workers();
  std::optional<UserIds> reader_ids;
  if (reader && reader->uid != ::geteuid()) {
    reader_ids = platform::user_ids(reader->uid, reader->gid);
    how.read_as = &*reader_ids;
  }
  UniqueFd earlier;
  const CopyIndex index = CopyIndex::read(copy_home);
  if (const CopyEntry* previous = previous_copy(index, root, ts)) {
    earlier.reset(::openat(copies->get(), previous->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    how.reuse_from = earlier.get();
    how.reuse_changed_before_ms = previous->ts_ms;
  }
  if (leave_out) {
    how.leave_out = [&](std::string_view relative) { return leave_out(paths::join(root, relative)); };
  }
  RootReserve system_reserve;
  RootReserve& room = reserve ? *reserve : system_reserve;
  how.room = [&room](int to_dir, uint64_t bytes) { return room.room_for(to_dir, bytes); };
  how.room_used = [&room](uint64_t bytes) { room.used(bytes); };
  auto copied = platform::copy_tree(source.get(), ".", copies->get(), name, how);
  struct stat made {};
  if (!copied || ::fstatat(copies->get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing was made: the mark would name no copy.
    (void)::unlinkat(copies->get(), mark_name(name).c_str(), 0);
  }
  if (!copied) return fail(std::move(copied.error()).context(fmt::format("copying {}", utf8_lossy(root))));
  if (copied->complete) {
    mark.complete = true;
    // A mark that cannot be rewritten leaves the copy unproven: it is kept,
    // and taken for incomplete.
    if (!write_copy_mark(copies->get(), name, mark)) copied->complete = false;
  }

  FolderCopy out;
  static_cast<SnapshotRow&>(out) = SnapshotRow{0, ts, utf8_lossy(root), utf8_lossy(location), reason, copied->complete};
  out.out_of_room = copied->out_of_room;
  if (!store) {
    out.unrecorded = Error("no database");
  } else if (auto id = store->insert_snapshot(ts, root, location, reason, copied->complete)) {
    out.id = *id;
  } else {
    out.unrecorded = std::move(id.error());
  }
  return std::optional<FolderCopy>(std::move(out));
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
  auto copies = open_copies_folder(copy_home, /*create=*/false);
  if (!copies) return fail(std::move(copies.error()));

  const std::string name(files::last_component(location));
  auto cname = files::c_path(name);
  if (!cname) return fail(std::move(cname.error()));
  struct stat st {};
  if (fstatat(copies->get(), *cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  if (!S_ISDIR(st.st_mode)) return fail(Error(fmt::format("not a snapshot copy: {}", utf8_lossy(location))));
  // The mark goes first: a copy whose removal stops halfway is then one
  // that no longer claims to be whole.
  if (::unlinkat(copies->get(), mark_name(name).c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os());
  return files::remove_tree_at(copies->get(), name);
}

}  // namespace quellmark
