#include "platform/linux/eslogger/file_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include "platform/file_ops.h"

namespace quellmark::linux_sensor {

namespace {

// Folders are watched for what changes their entries; FAN_OPEN_EXEC names
// the program a process runs when /proc is gone before the sensor asks.
constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR | FAN_OPEN_EXEC;

// The largest event the mask can produce: a rename's two folder handles
// with their names and the object's own handle. A read that leaves more
// room than this unused found the queue empty.
constexpr size_t kLargestEvent =
    sizeof(fanotify_event_metadata) +
    3 * (sizeof(fanotify_event_info_fid) + sizeof(file_handle) + MAX_HANDLE_SZ + NAME_MAX + 1);
// A folder deeper than this below a protected root is left to the kernel.
constexpr size_t kMaxWalkDepth = 256;

constexpr std::array<std::string_view, 17> kLocalTypes = {"ext2", "ext3",     "ext4",    "xfs",      "btrfs", "f2fs",
                                                          "jfs",  "reiserfs", "tmpfs",   "vfat",     "msdos", "exfat",
                                                          "ntfs", "ntfs3",    "hfsplus", "bcachefs", "zfs"};
// Block devices holding images nobody can delete from.
constexpr std::array<std::string_view, 4> kReadOnlyImages = {"squashfs", "iso9660", "erofs", "cramfs"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      int v = 0;
      const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
      if (ec == std::errc() && end == s.data() + i + 4) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t end = std::min(line.find(' ', i), line.size());
    if (end > i) out.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

struct FidInfo {
  bool present = false;
  std::string handle;  // fsid, handle type and handle bytes: a key and enough to open it
  std::string name;
};

// The record layout: info header (4 bytes), fsid (8), struct file_handle
// (handle_bytes 4, handle_type 4, the bytes), then for the *_NAME kinds a
// NUL-terminated name.
constexpr size_t kFsidAt = 4, kHandleBytesAt = 12, kHandleTypeAt = 16, kHandleAt = 20;

void read_fid(const char* rec, size_t len, bool with_name, FidInfo& out) {
  if (len < kHandleAt) return;
  uint32_t bytes = 0;
  std::memcpy(&bytes, rec + kHandleBytesAt, sizeof bytes);
  if (bytes > len - kHandleAt) return;
  out.handle.assign(rec + kFsidAt, 8);
  out.handle.append(rec + kHandleTypeAt, 4);
  out.handle.append(rec + kHandleAt, bytes);
  if (with_name) {
    const char* name = rec + kHandleAt + bytes;
    const size_t room = len - kHandleAt - bytes;
    out.name.assign(name, strnlen(name, room));
    if (out.name.empty()) return;
  }
  out.present = true;
}

}  // namespace

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  std::vector<MountInfo> out;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    const std::vector<std::string_view> f = split_blanks(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    const std::string_view devno = f[2];
    const size_t colon = devno.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(devno.data(), devno.data() + colon, major).ec != std::errc() ||
        std::from_chars(devno.data() + colon + 1, devno.data() + devno.size(), minor).ec != std::errc()) {
      continue;
    }
    out.push_back(MountInfo{.dev = makedev(major, minor),
                            .root = unescape(f[3]),
                            .mount_point = unescape(f[4]),
                            .fstype = std::string(dash[1]),
                            .source = unescape(dash[2])});
  }
  return out;
}

std::vector<MountInfo> watched_filesystems(const std::vector<MountInfo>& mounts, dev_t temp_dev) {
  // A filesystem seen through several mounts takes one mark; its own root
  // mounted whole resolves every path, a bind mount of a sub-folder not.
  const auto better = [](const MountInfo& a, const MountInfo& b) {
    if ((a.root == "/") != (b.root == "/")) return a.root == "/";
    return a.mount_point.size() < b.mount_point.size();
  };
  std::map<dev_t, MountInfo> best;
  for (const MountInfo& m : mounts) {
    const bool local =
        one_of(kLocalTypes, m.fstype) || (m.source.starts_with("/dev/") && !one_of(kReadOnlyImages, m.fstype));
    if (!local && m.dev != temp_dev) continue;
    const auto [it, fresh] = best.try_emplace(m.dev, m);
    if (!fresh && better(m, it->second)) it->second = m;
  }
  std::vector<MountInfo> out;
  for (auto& [dev, m] : best) out.push_back(std::move(m));
  return out;
}

Result<void> decode_file_events(const char* buf, size_t len, std::vector<FileRecord>& out, bool& overflow) {
  size_t off = 0;
  while (len - off >= sizeof(fanotify_event_metadata)) {
    fanotify_event_metadata m;
    std::memcpy(&m, buf + off, sizeof m);
    if (m.vers != FANOTIFY_METADATA_VERSION) return fail("unexpected fanotify metadata version {}", m.vers);
    if (m.event_len < m.metadata_len || m.event_len > len - off) break;
    if (m.mask & FAN_Q_OVERFLOW) overflow = true;

    FidInfo dir, old_dir, new_dir, self;
    const size_t end = off + m.event_len;
    size_t p = off + m.metadata_len;
    while (end - p >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header h;
      std::memcpy(&h, buf + p, sizeof h);
      if (h.len < sizeof h || h.len > end - p) break;
      switch (h.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME: read_fid(buf + p, h.len, true, dir); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: read_fid(buf + p, h.len, true, old_dir); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: read_fid(buf + p, h.len, true, new_dir); break;
        case FAN_EVENT_INFO_TYPE_FID: read_fid(buf + p, h.len, false, self); break;
        default: break;
      }
      p += h.len;
    }

    const auto add = [&](FileKind kind, const FidInfo& at, const FidInfo* to) {
      FileRecord r;
      r.kind = kind;
      r.pid = m.pid > 0 ? static_cast<uint32_t>(m.pid) : 0;
      r.is_dir = (m.mask & FAN_ONDIR) != 0;
      r.at = DirEntry{at.handle, at.name};
      if (to) r.to = DirEntry{to->handle, to->name};
      if (self.present) r.self = self.handle;
      out.push_back(std::move(r));
    };
    // A merged event lists what one process did to one name, in the only
    // order that can happen: run it, create it, then delete it.
    if ((m.mask & FAN_OPEN_EXEC) && dir.present) add(FileKind::Exec, dir, nullptr);
    if ((m.mask & FAN_CREATE) && dir.present) add(FileKind::Create, dir, nullptr);
    if ((m.mask & FAN_RENAME) && old_dir.present && new_dir.present) add(FileKind::Rename, old_dir, &new_dir);
    if ((m.mask & FAN_DELETE) && dir.present) add(FileKind::Delete, dir, nullptr);
    off = end;
  }
  return {};
}

Result<FileWatch> FileWatch::open(const std::vector<MountInfo>& filesystems, dev_t temp_dev) {
  FileWatch w;
  w.fd_.reset(
      fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET,
                    O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!w.fd_) {
    const int err = errno;
    Error e = Error::os(err).context("cannot watch file events (fanotify_init)");
    if (err == EINVAL) e.context("this sensor needs Linux 5.17 or later");
    return fail(std::move(e));
  }
  bool temp_marked = false;
  for (const MountInfo& fs : filesystems) {
    UniqueFd root(::open(fs.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs st {};
    if (!root || fstatfs(root.get(), &st) != 0) {
      if (fs.dev == temp_dev) return fail(Error::last_os().context("cannot open {}", fs.mount_point));
      continue;
    }
    if (fanotify_mark(w.fd_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, fs.mount_point.c_str()) != 0) {
      const int err = errno;
      // Filesystems without file handles (or sharing another's id) cannot
      // be watched this way; a refused privilege stops everything.
      if (err == EPERM || err == EACCES || fs.dev == temp_dev) {
        return fail(Error::os(err).context("cannot watch the filesystem of {}", fs.mount_point));
      }
      continue;
    }
    uint64_t fsid = 0;
    static_assert(sizeof st.f_fsid == sizeof fsid);
    std::memcpy(&fsid, &st.f_fsid, sizeof fsid);
    w.mounts_.try_emplace(fsid, std::move(root));
    if (fs.dev == temp_dev) temp_marked = true;
  }
  if (!temp_marked) return fail("cannot find the filesystem of the temporary folder to watch it");
  w.buffer_.resize(kReadBytes);
  return w;
}

Result<bool> FileWatch::read(std::vector<FileRecord>& out) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return fail(Error::last_os().context("cannot read file events"));
    }
    bool overflow = false;
    if (Result<void> r = decode_file_events(buffer_.data(), static_cast<size_t>(n), out, overflow); !r) {
      return fail(std::move(r.error()));
    }
    // A lost event would leave a silent gap in a deletion count.
    if (overflow) return fail("event queue overflowed");
    return static_cast<size_t>(n) + kLargestEvent > buffer_.size();
  }
}

UniqueFd FileWatch::open_handle(const std::string& handle, int flags) const {
  if (handle.size() < 12) return UniqueFd();
  uint64_t fsid = 0;
  int type = 0;
  std::memcpy(&fsid, handle.data(), sizeof fsid);
  std::memcpy(&type, handle.data() + 8, sizeof type);
  const auto mount = mounts_.find(fsid);
  if (mount == mounts_.end()) return UniqueFd();

  const size_t bytes = handle.size() - 12;
  auto storage = std::make_unique<unsigned char[]>(sizeof(file_handle) + bytes);
  auto* fh = reinterpret_cast<file_handle*>(storage.get());
  fh->handle_bytes = static_cast<unsigned>(bytes);
  fh->handle_type = type;
  std::memcpy(fh->f_handle, handle.data() + 12, bytes);
  return UniqueFd(open_by_handle_at(mount->second.get(), fh, flags | O_CLOEXEC));
}

std::optional<std::string> FileWatch::handle_of(int fd) const {
  struct statfs st {};
  if (fstatfs(fd, &st) != 0) return std::nullopt;
  uint64_t fsid = 0;
  std::memcpy(&fsid, &st.f_fsid, sizeof fsid);
  if (!mounts_.contains(fsid)) return std::nullopt;
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(storage);
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return std::nullopt;
  // Laid out as decode_file_events keys a folder: fsid, type, bytes.
  std::string key(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  key.append(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
  key.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  return key;
}

std::optional<std::string> FileWatch::folder_handle(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return handle_of(fd.get());
}

size_t FileWatch::folders_below(const std::string& handle, const std::string& path, size_t limit,
                                const FolderSink& sink) {
  // Each level is held open and the next opened relative to it without
  // following links, so that no link swapped in along the way can make a
  // folder elsewhere pass for one below `path`.
  struct Level {
    std::unique_ptr<DIR, int (*)(DIR*)> dir;
    std::string path;
  };
  std::vector<Level> stack;
  const auto enter = [&](UniqueFd fd, std::string at) {
    DIR* dir = fdopendir(fd.get());
    if (!dir) return;
    fd.release();
    stack.push_back(Level{{dir, closedir}, std::move(at)});
  };
  enter(open_handle(handle, O_RDONLY | O_DIRECTORY), path);
  size_t found = 0;
  while (!stack.empty() && found < limit) {
    errno = 0;
    const dirent* entry = readdir(stack.back().dir.get());
    if (!entry) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
    UniqueFd fd(openat(dirfd(stack.back().dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    std::optional<std::string> key = handle_of(fd.get());
    if (!key) continue;
    std::string below = join_path(stack.back().path, name);
    sink(std::move(*key), below);
    ++found;
    if (stack.size() < kMaxWalkDepth) enter(std::move(fd), std::move(below));
  }
  return found;
}

std::optional<std::string> FileWatch::folder_path(const std::string& handle) {
  const UniqueFd fd = open_handle(handle, O_PATH);
  if (!fd) return std::nullopt;

  const std::string link = platform::path_through(fd.get());
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<size_t>(n));
  if (!path.starts_with('/')) return std::nullopt;
  // A folder deleted while something still holds it reads "<path> (deleted)";
  // only a folder really named so is still there under that name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    struct stat held {
    }, named{};
    if (fstat(fd.get(), &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      return std::nullopt;
    }
  }
  return path;
}

}  // namespace quellmark::linux_sensor
