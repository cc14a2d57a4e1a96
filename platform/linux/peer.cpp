// The peer's program is read through a pidfd of the very process that
// connected (SO_PEERPIDFD, Linux 6.5; before that a pidfd opened from the
// connect-time pid): /proc/<pid>/exe is looked at, and only then is the
// pidfd asked whether that process still lives. Had it ended, its pid could
// name another process by the time /proc was read; alive, the pid was its.
#include "platform/peer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "base/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quellmark::platform {

namespace {

UniqueFd peer_pidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return UniqueFd(pidfd);
  if (errno != ENOPROTOOPT && errno != EINVAL) return UniqueFd();
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The pid a pidfd stands for in our pid namespace; none once the process
// has been reaped (the kernel then shows -1).
std::optional<pid_t> pid_of(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (!line.starts_with("Pid:")) continue;
    size_t at = 4;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

bool alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

Result<uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::last_os());
  if (len != sizeof cred) return fail("no peer credentials");
  return static_cast<uint32_t>(cred.uid);
}

std::optional<FileIdentity> peer_program(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  const UniqueFd pidfd = peer_pidfd(fd, cred.pid);
  if (!pidfd) return std::nullopt;
  const std::optional<pid_t> pid = pid_of(pidfd.get());
  if (!pid) return std::nullopt;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(*pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  if (!alive(pidfd.get())) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace quellmark::platform
