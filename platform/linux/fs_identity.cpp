// Linux keeps credentials per thread in the kernel; glibc only makes them look
// process-wide by repeating setuid-style calls on every thread. The raw system
// calls below therefore change the calling thread alone, which is what a
// scoped switch on one thread of a multi-threaded engine needs. The file-system
// ids (fsuid, fsgid) govern only permission checks of file calls, and moving
// the fsuid away from 0 also drops the capabilities that bypass those checks.
#include "platform/fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quellmark::platform {

static_assert(sizeof(gid_t) == sizeof(uint32_t) && sizeof(uid_t) == sizeof(uint32_t));

namespace {

long raw_setgroups(const std::vector<uint32_t>& groups) { return syscall(SYS_setgroups, groups.size(), groups.data()); }

// setfsuid and setfsgid report no error; the value now in force tells.
bool set_fsuid(uint32_t uid) {
  syscall(SYS_setfsuid, uid);
  return static_cast<uint32_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}

bool set_fsgid(uint32_t gid) {
  syscall(SYS_setfsgid, gid);
  return static_cast<uint32_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

std::vector<uint32_t> thread_groups() {
  const int n = getgroups(0, nullptr);
  if (n <= 0) return {};
  std::vector<uint32_t> out(static_cast<size_t>(n));
  const int got = getgroups(n, reinterpret_cast<gid_t*>(out.data()));
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

}  // namespace

UserIds user_ids(uint32_t uid, uint32_t gid) {
  UserIds ids{uid, gid, {gid}};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || !found) return ids;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return ids;
  }
  ids.groups.assign(groups.begin(), groups.begin() + count);
  return ids;
}

Result<FsIdentity> FsIdentity::assume(const UserIds& ids) {
  FsIdentity guard;
  guard.old_uid_ = static_cast<uint32_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  guard.old_gid_ = static_cast<uint32_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  guard.old_groups_ = thread_groups();
  if (raw_setgroups(ids.groups) != 0) {
    return fail(Error::last_os().context(fmt::format("acting as user {}", ids.uid)));
  }
  guard.active_ = true;  // from here on the destructor puts everything back
  if (!set_fsgid(ids.gid) || !set_fsuid(ids.uid)) {
    return fail(Error::os(EPERM).context(fmt::format("acting as user {}", ids.uid)));
  }
  return guard;
}

FsIdentity::FsIdentity(FsIdentity&& other) noexcept
    : active_(other.active_),
      old_uid_(other.old_uid_),
      old_gid_(other.old_gid_),
      old_groups_(std::move(other.old_groups_)) {
  other.active_ = false;
}

FsIdentity::~FsIdentity() {
  if (!active_) return;
  // A thread left with the user's ids would do the engine's own later work
  // (the database, snapshots) with the wrong rights; that cannot be allowed
  // to go on quietly.
  if (!set_fsuid(old_uid_) || !set_fsgid(old_gid_) || raw_setgroups(old_groups_) != 0) {
    std::fputs("fatal: could not restore the engine's file-system ids\n", stderr);
    std::abort();
  }
}

}  // namespace quellmark::platform
