#include "cli/snapshot/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/signals.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace quellmark::child {

namespace {

// Kills and reaps a child that is still ours when the guard ends.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (pid_ <= 0) return;
    (void)send_signal(static_cast<uint64_t>(pid_), SIGKILL);
    (void)wait();
  }

  // The child is someone else's to wait for now.
  void release() { pid_ = -1; }

  // Waits for the child; afterwards the guard has nothing left to do.
  Result<int> wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        pid_ = -1;
        return fail(Error::last_os());
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The descriptor the child gets for one standard stream, and for a capture the
// end the engine reads.
struct StreamEnds {
  UniqueFd owned;    // the child's end when we opened it
  int child = -1;
  UniqueFd parent;   // the read end of a capture
};

Result<StreamEnds> prepare(Stream s, int standard_fd) {
  StreamEnds ends;
  if (s == Stream::Inherit) {
    ends.child = standard_fd;
  } else if (s == Stream::Capture && standard_fd != STDIN_FILENO) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail(Error::last_os());
    ends.parent = UniqueFd(p[0]);
    ends.owned = UniqueFd(p[1]);
    ends.child = p[1];
  } else {
    const int fd = ::open("/dev/null", (standard_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_os().context("opening /dev/null"));
    ends.owned = UniqueFd(fd);
    ends.child = fd;
  }
  return ends;
}

Result<pid_t> spawn_plain(const char* path, char* const* argv, const int (&fds)[3]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    if (fds[target] != target) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::os(rc));
  return pid;
}

// posix_spawn cannot change the user, so this path forks. Between fork and exec
// the child makes system calls only: everything it needs is prepared before.
Result<pid_t> spawn_as(const char* path, char* const* argv, const int (&fds)[3],
                       const platform::UserIds& ids) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return fail(Error::last_os());
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  const pid_t pid = fork();
  if (pid < 0) return fail(Error::last_os());
  if (pid == 0) {
    for (int target = 0; target < 3; ++target) {
      if (fds[target] != target && dup2(fds[target], target) < 0) {
        const int e = errno;
        (void)!write(status_pipe[1], &e, sizeof e);
        _exit(127);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int e = platform::become_user(ids);
    if (e == 0) {
      execve(path, argv, environ);
      e = errno;
    }
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  Reaper reaper(pid);
  status_write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) return fail(Error::os(child_errno));
  // Exec succeeded: the guard must not kill the program we now hand back.
  reaper.release();
  return pid;
}

// Reads every captured stream to its end.
Result<void> drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buf[8192];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    UniqueFd* owners[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return {};
}

}  // namespace

Result<Outcome> run(const Spec& spec) {
  if (spec.argv.empty()) return fail("no program to run");
  for (const auto& arg : spec.argv) {
    if (arg.find('\0') != std::string::npos) {
      return fail(Error("argument holds a NUL byte").context(fmt::format("running {}", spec.argv[0])));
    }
  }
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto in = prepare(spec.in, STDIN_FILENO);
  if (!in) return fail(std::move(in.error()));
  auto out = prepare(spec.out, STDOUT_FILENO);
  if (!out) return fail(std::move(out.error()));
  auto err = prepare(spec.err, STDERR_FILENO);
  if (!err) return fail(std::move(err.error()));
  const int fds[3] = {in->child, out->child, err->child};

  auto pid = spec.as_user ? spawn_as(argv[0], argv.data(), fds, *spec.as_user)
                          : spawn_plain(argv[0], argv.data(), fds);
  if (!pid) return fail(std::move(pid.error()));
  Reaper reaper(*pid);
  // Our copies of the child's ends must go, or a capture never sees its end.
  in->owned.reset();
  out->owned.reset();
  err->owned.reset();

  Outcome outcome;
  if (auto drained = drain(out->parent, outcome.out, err->parent, outcome.err); !drained) {
    return fail(std::move(drained.error()));
  }
  auto status = reaper.wait();
  if (!status) return fail(std::move(status.error()));
  if (WIFEXITED(*status)) outcome.exit_status = WEXITSTATUS(*status);
  return outcome;
}

}  // namespace quellmark::child
