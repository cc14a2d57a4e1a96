#include "platform/file_ops.h"
#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "platform/fs_identity.h"

namespace quellmark::platform {

namespace {

// The bytes of `in` from its offset to its end into `out`: through the kernel
// where it can, through a buffer where the file systems do not allow that.
bool copy_bytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) return true;  // the file shrank meanwhile: what there was is copied
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
    break;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

Result<UniqueFd> open_folder_without_links(const char* path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(static_cast<int>(fd));
}

std::string path_through(int dir_fd) { return "/proc/self/fd/" + std::to_string(dir_fd); }

Result<void> rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
  // A file system without the flag: test, then rename.
  struct stat st {};
  if (::lstat(to, &st) == 0) return fail(Error::os(EEXIST));
  if (::rename(from, to) != 0) return fail(Error::last_os());
  return {};
}

namespace {

// A file status change less than this before the earlier copy began may have
// happened while it ran: the change clock is coarse.
constexpr int64_t kChangeClockSlackMs = 100;
// Entries of a folder looked at (and with a reader opened) in one stretch:
// few enough that their descriptors stay far below the process's limit.
constexpr size_t kShare = 64;

struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey&) const = default;
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const { return std::hash<uint64_t>{}(k.ino * 1000003u ^ k.dev); }
};

int64_t ms_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; }

class TreeCopier {
 public:
  explicit TreeCopier(const TreeCopy& how) : how_(how) {}

  Result<TreeCopyCounts> run(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
    struct stat st {};
    if (fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
    top_dir_ = to_dir;
    top_name_ = to_name;
    std::string rel;
    if (auto made = entry(from_dir, from_name.c_str(), st, to_dir, to_name.c_str(), how_.reuse_from, rel, true);
        !made) {
      return fail(std::move(made.error()));
    }
    return TreeCopyCounts{copied_.load(), reused_.load(), complete_.load(), out_of_room_.load()};
  }

 private:
  // The rights of `ids` while the guard lives; nothing changes without ids.
  static Result<std::optional<FsIdentity>> rights_of(const UserIds* ids) {
    std::optional<FsIdentity> guard;
    if (!ids) return guard;
    auto assumed = FsIdentity::assume(*ids);
    if (!assumed) return fail(std::move(assumed.error()));
    guard.emplace(std::move(*assumed));
    return guard;
  }

  // Runs `call` with the rights of `ids`; its errno is kept across the switch back.
  template <typename Call>
  static int with_rights(const UserIds* ids, Call call) {
    auto guard = rights_of(ids);
    if (!guard) {
      errno = EPERM;
      return -1;
    }
    const int r = call();
    const int saved = errno;
    guard->reset();
    errno = saved;
    return r;
  }

  // Runs `make` with the creator's rights.
  template <typename Make>
  int created(Make make) const {
    return with_rights(how_.create_as, make);
  }

  // True when `err` says the reader may not reach an entry: it is left out,
  // as if it were not there.
  bool refused_to_reader(int err) const { return how_.read_as && (err == EACCES || err == EPERM); }

  void missed() { complete_ = false; }

  // Room for one entry of `bytes` in `to_dir`, held while the entry is
  // written. Once refused, nothing more is written, so the copy ends as soon
  // as each worker sees it.
  class Room {
   public:
    Room(TreeCopier& copier, int to_dir, uint64_t bytes) : copier_(copier), bytes_(bytes) {
      if (copier.out_of_room_.load(std::memory_order_relaxed)) return;
      granted_ = !copier.how_.room || copier.how_.room(to_dir, bytes);
      if (granted_) return;
      copier.out_of_room_ = true;
      copier.missed();
    }
    ~Room() {
      if (granted_ && copier_.how_.room && copier_.how_.room_used) copier_.how_.room_used(bytes_);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    explicit operator bool() const { return granted_; }

   private:
    TreeCopier& copier_;
    uint64_t bytes_;
    bool granted_ = false;
  };

  // Shares of the work, numbered 0 to `count`, shared out among the workers:
  // each takes the next one until none is left. A worker that cannot start
  // leaves its part to the others; this thread is always one of them.
  template <typename One>
  void in_parallel(size_t count, const One& one) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
      std::string rel;
      for (size_t i; (i = next.fetch_add(1)) < count;) one(i, rel);
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < how_.workers; ++i) {
      if (auto started = start_thread("copy", work)) helpers.push_back(std::move(*started));
    }
    work();
    for (auto& t : helpers) t.join();
  }

  // An entry of a folder being copied, as the copy found it.
  struct Child {
    std::string name;
    struct stat st {};
    UniqueFd opened;  // a regular file opened with the reader's rights (only with a reader)
  };

  // Each entry `names[first, end)` of the open folder `in` with its status,
  // and with a reader the regular files among them opened with its rights,
  // all in one stretch: a switch of rights costs several system calls, too
  // many to pay for each file. The file opened is the file copied, so no
  // name swapped in between a check and the copy can bring in a file the
  // reader could not open. What is gone meanwhile, or what the reader may
  // not reach, is left out.
  std::vector<Child> look_at(int in, const std::vector<std::string>& names, size_t first, size_t end) {
    std::vector<Child> out;
    out.reserve(end - first);
    auto reading = rights_of(how_.read_as);
    if (!reading) {
      missed();
      return out;
    }
    const auto lost = [&](int err) {
      if (err != ENOENT && !refused_to_reader(err)) missed();
    };
    for (size_t i = first; i < end; ++i) {
      Child child{.name = names[i], .st = {}, .opened = {}};
      if (fstatat(in, child.name.c_str(), &child.st, AT_SYMLINK_NOFOLLOW) != 0) {
        lost(errno);
        continue;
      }
      if (how_.read_as && S_ISREG(child.st.st_mode)) {
        // Non-blocking, so that a named pipe swapped in meanwhile is refused, not waited on.
        child.opened.reset(openat(in, child.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!child.opened) {
          lost(errno);
          continue;
        }
        if (fstat(child.opened.get(), &child.st) != 0 || !S_ISREG(child.st.st_mode)) {
          missed();
          continue;
        }
      }
      out.push_back(std::move(child));
    }
    return out;
  }

  // One entry of any kind. Only the top's failure to appear is an error; below
  // it a failed entry makes the copy incomplete and the walk goes on.
  // `opened`: a regular file already opened with the reader's rights.
  Result<void> entry(int from_dir, const char* name, const struct stat& st, int to_dir, const char* to_name,
                     int reuse_dir, std::string& rel, bool top, UniqueFd opened = {}) {
    if (out_of_room_.load(std::memory_order_relaxed)) return {};
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR: return folder(from_dir, name, st, to_dir, to_name, reuse_dir, rel, top);
      case S_IFREG: return file(from_dir, name, st, to_dir, to_name, reuse_dir, rel, std::move(opened));
      case S_IFLNK: return link(from_dir, name, st, to_dir, to_name);
      case S_IFSOCK: return {};  // a socket means nothing without its server
      default: return special(st, to_dir, to_name);
    }
  }

  Result<void> folder(int from_dir, const char* name, const struct stat& st, int to_dir, const char* to_name,
                      int reuse_dir, std::string& rel, bool top) {
    UniqueFd in(with_rights(how_.read_as,
                            [&] { return openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!in) {
      if (!top && refused_to_reader(errno)) return {};
      return fail(Error::last_os());
    }
    {
      const Room room(*this, to_dir, 0);
      if (!room) return {};
      if (created([&] { return mkdirat(to_dir, to_name, 0700); }) != 0) return fail(Error::last_os());
    }
    UniqueFd out(created([&] { return openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!out) return fail(Error::last_os());
    ++copied_;
    UniqueFd reuse;
    if (reuse_dir >= 0) {
      reuse.reset(top ? fcntl(reuse_dir, F_DUPFD_CLOEXEC, 0)
                      : openat(reuse_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    UniqueFd listed(fcntl(in.get(), F_DUPFD_CLOEXEC, 0));
    DIR* listing = listed ? fdopendir(listed.get()) : nullptr;
    if (listing) (void)listed.release();  // the listing owns it now
    if (!listing) {
      missed();
    } else {
      std::vector<std::string> names;
      while (const dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      closedir(listing);
      // One entry below this folder, `rel_of` being this folder's relative path.
      const auto one = [&](Child& child, std::string& rel_of) {
        const size_t rel_size = rel_of.size();
        if (!rel_of.empty()) rel_of += '/';
        rel_of += child.name;
        const bool skip = S_ISDIR(child.st.st_mode) && how_.leave_out && how_.leave_out(rel_of);
        if (!skip) {
          const char* cname = child.name.c_str();
          if (auto r = entry(in.get(), cname, child.st, out.get(), cname, reuse.get(), rel_of, false,
                             std::move(child.opened));
              !r) {
            missed();
          }
        }
        rel_of.resize(rel_size);
      };
      // The entries a share at a time: the files first, whose descriptors
      // are closed before the walk goes deeper, then the folders.
      const auto share = [&](size_t first, size_t end, std::string& rel_of) {
        std::vector<Child> children = look_at(in.get(), names, first, end);
        for (Child& child : children) {
          if (!S_ISDIR(child.st.st_mode)) one(child, rel_of);
        }
        for (Child& child : children) {
          if (S_ISDIR(child.st.st_mode)) one(child, rel_of);
        }
      };
      if (top && how_.workers > 1 && !how_.create_as) {
        // One entry per share: the folders at the top are the parts the
        // workers take side by side.
        in_parallel(names.size(), [&](size_t i, std::string& rel_of) { share(i, i + 1, rel_of); });
      } else {
        for (size_t first = 0; first < names.size(); first += kShare) {
          share(first, std::min(first + kShare, names.size()), rel);
        }
      }
    }
    finish(in.get(), out.get(), st);
    return {};
  }

  // Unchanged since the earlier copy began: a change of contents, size,
  // times, mode, owner, links or extended attributes would have moved the
  // change time past that moment, so the earlier (complete) copy holds this
  // very file at the same path. No look at the earlier copy's file is needed;
  // should it not be there, the link fails and the file is copied.
  bool reusable(int reuse_dir, const struct stat& st) const {
    return reuse_dir >= 0 && ms_of(st.st_ctim) + kChangeClockSlackMs < how_.reuse_changed_before_ms;
  }

  // The first name of a file with several names that this copy meets is
  // copied and recorded; every later name becomes a hard link to it. Workers
  // that meet a name while another is still copying the first wait for it.
  class FirstName {
   public:
    FirstName(TreeCopier& copier, const InodeKey& key) : copier_(copier), key_(key) {}
    FirstName(const FirstName&) = delete;
    FirstName& operator=(const FirstName&) = delete;
    // Abandoned when the copy failed: another name may try.
    ~FirstName() {
      if (!held_) return;
      std::lock_guard lock(copier_.hard_links_mutex_);
      copier_.hard_links_.erase(key_);
      copier_.hard_links_ready_.notify_all();
    }
    // The path of the first name to link to, or none when this name is the
    // first and the caller copies it (then call done()).
    std::optional<std::string> claim(const std::string& path) {
      std::unique_lock lock(copier_.hard_links_mutex_);
      for (;;) {
        const auto [it, fresh] = copier_.hard_links_.try_emplace(key_, HardLink{path, false});
        if (fresh) {
          held_ = true;
          return std::nullopt;
        }
        if (it->second.ready) return it->second.path;
        copier_.hard_links_ready_.wait(lock);
      }
    }
    void done() {
      if (!held_) return;
      std::lock_guard lock(copier_.hard_links_mutex_);
      copier_.hard_links_[key_].ready = true;
      copier_.hard_links_ready_.notify_all();
      held_ = false;
    }

   private:
    TreeCopier& copier_;
    InodeKey key_;
    bool held_ = false;
  };

  Result<void> file(int from_dir, const char* name, const struct stat& st, int to_dir, const char* to_name,
                    int reuse_dir, const std::string& rel, UniqueFd opened) {
    FirstName first_name(*this, InodeKey{st.st_dev, st.st_ino});
    if (st.st_nlink > 1) {
      // Relative to the top's parent, where linkat starts.
      if (const auto first = first_name.claim(rel.empty() ? top_name_ : top_name_ + "/" + rel)) {
        const int r = created([&] { return linkat(top_dir_, first->c_str(), to_dir, to_name, 0); });
        if (r == 0) return {};
        // The first name cannot take a link (the top is a file): this one is
        // copied on its own.
      }
    }
    if (reusable(reuse_dir, st) && linkat(reuse_dir, name, to_dir, to_name, 0) == 0) {
      ++reused_;
      first_name.done();
      return {};
    }
    // Non-blocking, so that a named pipe swapped in meanwhile is refused, not waited on.
    UniqueFd in =
        opened ? std::move(opened) : UniqueFd(openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail(Error::last_os());
    struct stat now {};
    if (fstat(in.get(), &now) != 0) return fail(Error::last_os());
    if (!S_ISREG(now.st_mode) || now.st_ino != st.st_ino) return fail(Error::os(EAGAIN).context("replaced meanwhile"));
    const Room room(*this, to_dir, static_cast<uint64_t>(now.st_size));
    if (!room) return {};
    UniqueFd out(
        created([&] { return openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!out) return fail(Error::last_os());
    ++copied_;
    if (ioctl(out.get(), FICLONE, in.get()) != 0 && !copy_bytes(in.get(), out.get(), now.st_size)) missed();
    finish(in.get(), out.get(), now);
    if (!out.close()) missed();
    first_name.done();
    return {};
  }

  Result<void> link(int from_dir, const char* name, const struct stat& st, int to_dir, const char* to_name) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    const ssize_t n = readlinkat(from_dir, name, target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return fail(Error::last_os());
    target[static_cast<size_t>(n)] = '\0';
    {
      const Room room(*this, to_dir, 0);
      if (!room) return {};
      if (created([&] { return symlinkat(target.data(), to_dir, to_name); }) != 0) return fail(Error::last_os());
    }
    ++copied_;
    // A link of another owner is given that owner only by a copy made with
    // the thread's own rights: with the creator's, it stays theirs.
    if (!how_.create_as) (void)fchownat(to_dir, to_name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)created([&] { return utimensat(to_dir, to_name, times, AT_SYMLINK_NOFOLLOW); });
    return {};
  }

  // Named pipes and device files: made anew, never opened.
  Result<void> special(const struct stat& st, int to_dir, const char* to_name) {
    const mode_t type = st.st_mode & S_IFMT;
    if (how_.create_as && type != S_IFIFO) {
      missed();  // a user cannot make device files; the copy says it is not whole
      return {};
    }
    {
      const Room room(*this, to_dir, 0);
      if (!room) return {};
      if (created([&] { return mknodat(to_dir, to_name, type | (st.st_mode & 07777), st.st_rdev); }) != 0) {
        return fail(Error::last_os());
      }
    }
    ++copied_;
    if (!how_.create_as) (void)fchownat(to_dir, to_name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    (void)created([&] { return fchmodat(to_dir, to_name, st.st_mode & 07777, 0); });
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)created([&] { return utimensat(to_dir, to_name, times, AT_SYMLINK_NOFOLLOW); });
    return {};
  }

  // Extended attributes with the creator's rights (a user may set only what
  // the system lets them), then owner, mode and times.
  void finish(int in, int out, const struct stat& st) {
    copy_xattrs(in, out);
    mode_t mode = st.st_mode & 07777;
    struct stat made {};
    if (fstat(out, &made) == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
        fchown(out, st.st_uid, st.st_gid) != 0) {
      // As cp -p: the set-id bits only stay with their owner.
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      if (!how_.create_as) missed();
    }
    if (how_.create_as && S_ISREG(st.st_mode)) mode &= ~foreign_set_id_bits(st);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchmod(out, mode) != 0 || futimens(out, times) != 0) missed();
  }

  // Set-id bits of a file that goes to someone other than the user the copy
  // is made for. A copy made with a user's rights puts files where the user
  // asked (for undo, where the user's database said): a program running as
  // another user, root above all, must not appear there because of it.
  mode_t foreign_set_id_bits(const struct stat& st) const {
    const UserIds& ids = *how_.create_as;
    mode_t bits = 0;
    if (st.st_uid != ids.uid) bits |= S_ISUID;
    if (std::find(ids.groups.begin(), ids.groups.end(), st.st_gid) == ids.groups.end() && st.st_gid != ids.gid) {
      bits |= S_ISGID;
    }
    return bits;
  }

  void copy_xattrs(int in, int out) {
    const ssize_t size = flistxattr(in, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    const ssize_t got = flistxattr(in, names.data(), names.size());
    if (got <= 0) return;
    std::vector<char> value;
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const char* key = names.data() + at;
      at += std::strlen(key) + 1;
      const ssize_t vsize = fgetxattr(in, key, nullptr, 0);
      if (vsize < 0) continue;
      value.resize(static_cast<size_t>(vsize));
      const ssize_t vgot = fgetxattr(in, key, value.data(), value.size());
      if (vgot < 0) continue;
      const bool user_space = std::strncmp(key, "user.", 5) == 0;
      const int r = created([&] { return fsetxattr(out, key, value.data(), static_cast<size_t>(vgot), 0); });
      // Attributes of the system's own name spaces are kept where the rights
      // allow; a user's own must always come through.
      if (r != 0 && user_space) missed();
    }
  }

  const TreeCopy& how_;
  // Shared by the workers of a parallel copy.
  std::atomic<uint64_t> copied_{0};
  std::atomic<uint64_t> reused_{0};
  std::atomic<bool> complete_{true};
  std::atomic<bool> out_of_room_{false};
  std::mutex hard_links_mutex_;
  int top_dir_ = -1;
  std::string top_name_;
  struct HardLink {
    std::string path;    // of the first name in the copy
    bool ready = false;  // false while it is being copied
  };
  std::unordered_map<InodeKey, HardLink, InodeKeyHash> hard_links_;
  std::condition_variable hard_links_ready_;
};

}  // namespace

Result<TreeCopyCounts> copy_tree(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                                 const TreeCopy& how) {
  return TreeCopier(how).run(from_dir, from_name, to_dir, to_name);
}

}  // namespace quellmark::platform
