// macOS names the peer's pid (LOCAL_PEEREPID) and its credentials
// (LOCAL_PEERCRED); with no process descriptors, the pid is asked for its
// path, and then asked again for it after the file was looked at: a pid
// reused in between would show another start time.
#include "platform/peer.h"

#include <libproc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>

namespace quellmark::platform {

namespace {

std::optional<timeval> start_time(pid_t pid) {
  kinfo_proc info{};
  size_t size = sizeof info;
  int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return info.kp_proc.p_starttime;
}

}  // namespace

Result<uint32_t> peer_uid(int fd) {
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) return fail(Error::last_os());
  if (cred.cr_version != XUCRED_VERSION) return fail("no peer credentials");
  return static_cast<uint32_t>(cred.cr_uid);
}

std::optional<FileIdentity> peer_program(int fd) {
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEEREPID, &pid, &len) != 0 || pid <= 0) return std::nullopt;
  const auto started = start_time(pid);
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (!started || ::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  const auto again = start_time(pid);
  if (!again || again->tv_sec != started->tv_sec || again->tv_usec != started->tv_usec) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace quellmark::platform
