// The client side of the control socket for tests and benchmarks that drive
// the built service: a connection, a process that takes another user's ids,
// and such a process keeping a crowd of connections open, as an agent
// running as the console user could.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quellmark::testing {

// A connection to the Unix-domain socket at `socket`; -1 when refused.
inline int connect_to(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the user `uid` with the group of the same number and no others, as
// a forked child of root does before it plays that user.
inline bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// A process of the user `uid` that keeps `count` connections to `socket`
// open, opening a new one for each the service closes, until it is killed
// (the caller kills and reaps it). Returns once all were made; -1 when the
// process could not make them.
inline pid_t hold_connections(const std::string& socket, uid_t uid, int count) {
  std::vector<pollfd> fds;  // made before the fork
  fds.reserve(static_cast<size_t>(count));
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, count + 64));
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || !become(uid)) _exit(2);
    for (int i = 0; i < count; ++i) fds.push_back({connect_to(socket), POLLRDHUP, 0});
    (void)!::write(ready[1], "x", 1);
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) _exit(3);
      for (auto& p : fds) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = connect_to(socket);
      }
    }
  }
  ::close(ready[1]);
  char byte;
  const bool made = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (made) return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

}  // namespace quellmark::testing
