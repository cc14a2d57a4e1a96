#include "cli/commands/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "cli/signals.h"

extern char** environ;

namespace quellmark {

namespace {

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

}  // namespace

Result<SpawnedProcess> SpawnedProcess::start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("no program to run");
  const auto starting = [&] { return fmt::format("starting {}", argv[0]); };
  std::vector<char*> args;
  for (const auto& arg : argv) {
    // The C argument list would end the word early and pass another one.
    if (arg.find('\0') != std::string::npos) return fail(Error("argument holds a NUL byte").context(starting()));
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  if (options.discard_output) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with nothing blocked and the usual reactions to the
  // signals a terminal or a closed pipe sends, whatever the engine set up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = -1;
  const bool search_path = argv[0].find('/') == std::string::npos;
  const int rc = search_path ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)
                             : posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(Error::os(rc).context(starting()));
  return SpawnedProcess(pid);
}

Result<int> SpawnedProcess::wait() {
  if (pid_ < 0) return fail("the process has been reaped already");
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      // Not ours to wait for (any more): never signal that pid again.
      pid_ = -1;
      return fail(Error::last_os());
    }
  }
  pid_ = -1;
  return status;
}

Result<bool> SpawnedProcess::has_exited() {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r < 0) {
    pid_ = -1;
    return fail(Error::last_os());
  }
  if (r == 0) return false;
  pid_ = -1;
  return true;
}

void SpawnedProcess::kill_and_reap() {
  if (pid_ < 0) return;
  // Not reaped yet, so the pid cannot belong to anyone else.
  (void)send_signal(static_cast<uint64_t>(pid_), SIGKILL);
  (void)wait();
  pid_ = -1;
}

}  // namespace quellmark
