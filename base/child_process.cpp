#include "base/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/signals.h"
#include "base/unique_fd.h"

extern char** environ;

namespace quellmark::child {

namespace {

// The signals a terminal or a closed pipe sends: the child gets their usual
// reactions, whatever the engine set up for itself.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP};

// The descriptor the child gets for one standard stream, and for a capture the
// end the engine reads.
struct StreamEnds {
  UniqueFd owned;  // the child's end when we opened it
  int child = -1;
  UniqueFd parent;  // the read end of a capture
};

Result<StreamEnds> prepare(Stream s, int standard_fd) {
  StreamEnds ends;
  if (s == Stream::Inherit) {
    ends.child = standard_fd;
  } else if ((s == Stream::Capture || s == Stream::Pipe) && standard_fd != STDIN_FILENO) {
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

struct AllEnds {
  StreamEnds in, out, err;

  // Our copies of the child's ends must go once it runs, or a capture never
  // sees its end.
  void drop_child_ends() {
    in.owned.reset();
    out.owned.reset();
    err.owned.reset();
  }
};

Result<AllEnds> prepare_all(const Command& cmd) {
  auto in = prepare(cmd.in, STDIN_FILENO);
  if (!in) return fail(std::move(in.error()));
  auto out = prepare(cmd.out, STDOUT_FILENO);
  if (!out) return fail(std::move(out.error()));
  auto err = prepare(cmd.err, STDERR_FILENO);
  if (!err) return fail(std::move(err.error()));
  return AllEnds{std::move(*in), std::move(*out), std::move(*err)};
}

// Owns what posix_spawn is configured with, so every return path frees it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<pid_t> spawn_plain(char* const* argv, const int (&fds)[3], bool new_group) {
  SpawnSetup setup;
  for (int target = 0; target < 3; ++target) {
    if (fds[target] != target) posix_spawn_file_actions_adddup2(&setup.actions, fds[target], target);
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  const bool search_path = std::string_view(argv[0]).find('/') == std::string_view::npos;
  const int rc = search_path ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv, environ)
                             : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return fail(Error::os(rc));
  return pid;
}

// Setting the groups, then the group, then the user: each step needs the
// root rights the last one gives up.
int become_user(const UserIds& ids) noexcept {
  if (setgroups(ids.groups.size(), reinterpret_cast<const gid_t*>(ids.groups.data())) != 0) return errno;
  if (setgid(ids.gid) != 0) return errno;
  if (setuid(ids.uid) != 0) return errno;
  return 0;
}

// The forked child on its way to becoming the user: system calls only, since
// the engine may hold locks that no thread of this copy will ever release.
[[noreturn]] void exec_as(char* const* argv, const int (&fds)[3], const UserIds& ids, bool new_group, int status_fd) {
  int e = 0;
  for (int target = 0; target < 3 && e == 0; ++target) {
    if (fds[target] != target && dup2(fds[target], target) < 0) e = errno;
  }
  if (e == 0 && new_group && setpgid(0, 0) != 0) e = errno;
  if (e == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : kDefaultSignals) signal(sig, SIG_DFL);
    e = become_user(ids);
  }
  if (e == 0) {
    execve(argv[0], argv, environ);
    e = errno;
  }
  (void)!write(status_fd, &e, sizeof e);
  _exit(127);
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

Result<Process> Process::launch(const Command& cmd, const int (&fds)[3]) {
  if (cmd.argv.empty()) return fail("no program to run");
  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& arg : cmd.argv) {
    // The C argument list would end the word early and pass another one.
    if (arg.find('\0') != std::string::npos) return fail("argument holds a NUL byte");
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  if (!cmd.as_user) {
    auto pid = spawn_plain(argv.data(), fds, cmd.new_group);
    if (!pid) return fail(std::move(pid.error()));
    return Process(*pid);
  }

  // posix_spawn cannot change the user, so this path forks; a PATH search
  // there would not be system calls only.
  if (cmd.argv[0].find('/') == std::string::npos) return fail("a program run as a user needs its path");
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return fail(Error::last_os());
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  const pid_t pid = fork();
  if (pid < 0) return fail(Error::last_os());
  if (pid == 0) exec_as(argv.data(), fds, *cmd.as_user, cmd.new_group, status_pipe[1]);
  Process child(pid);
  status_write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A failure before the exec: the child is on its way out and is reaped here.
  if (got == static_cast<ssize_t>(sizeof child_errno)) return fail(Error::os(child_errno));
  return child;
}

Result<Process> Process::start(const Command& cmd) {
  const auto starting = [&] { return fmt::format("starting {}", cmd.argv.empty() ? "" : cmd.argv[0]); };
  if (cmd.out == Stream::Capture || cmd.err == Stream::Capture) {
    return fail(Error("a started process cannot have its output captured").context(starting()));
  }
  auto ends = prepare_all(cmd);
  if (!ends) return fail(std::move(ends.error()).context(starting()));
  auto process = launch(cmd, {ends->in.child, ends->out.child, ends->err.child});
  if (!process) return fail(std::move(process.error()).context(starting()));
  ends->drop_child_ends();
  process->out_ = std::move(ends->out.parent);
  process->err_ = std::move(ends->err.parent);
  return process;
}

Result<int> Process::wait() {
  if (pid_ < 0) return fail("the process has been reaped already");
  int status = 0;
  while (true) {
    if (waitpid(pid_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      // Not ours to wait for (any more): never signal that pid again.
      pid_ = -1;
      return fail(Error::last_os());
    }
    // A child this engine's pause holds reports its stops to every thread
    // of the engine; only its end ends the wait.
    if (!WIFSTOPPED(status)) break;
  }
  pid_ = -1;
  return status;
}

Result<bool> Process::has_exited() {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r < 0) {
    pid_ = -1;
    return fail(Error::last_os());
  }
  if (r == 0 || WIFSTOPPED(status)) return false;
  pid_ = -1;
  return true;
}

void Process::kill_and_reap() {
  if (pid_ < 0) return;
  // Not reaped yet, so the pid cannot belong to anyone else.
  (void)signal_own_child(static_cast<uint64_t>(pid_), SIGKILL);
  (void)wait();
}

Result<Outcome> run(const Command& cmd) {
  auto ends = prepare_all(cmd);
  if (!ends) return fail(std::move(ends.error()));
  auto process = Process::launch(cmd, {ends->in.child, ends->out.child, ends->err.child});
  if (!process) return fail(std::move(process.error()));
  ends->drop_child_ends();

  Outcome outcome;
  if (auto drained = drain(ends->out.parent, outcome.out, ends->err.parent, outcome.err); !drained) {
    return fail(std::move(drained.error()));
  }
  auto status = process->wait();
  if (!status) return fail(std::move(status.error()));
  if (WIFEXITED(*status)) outcome.exit_status = WEXITSTATUS(*status);
  return outcome;
}

}  // namespace quellmark::child
