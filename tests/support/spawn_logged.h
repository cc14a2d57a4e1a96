// Starts a program for a test or a benchmark that drives the built engine:
// standard input from the null device, both outputs appended to a log file
// (or left ours when there is none) or sent into a descriptor, and a process
// group of its own so that the engine never counts the caller among its own
// processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace quellmark::testing {

namespace detail {

// Starts `argv` in a group of its own with standard input from the null
// device; `outputs` adds what the program's outputs become.
template <typename Outputs>
pid_t spawn_grouped(const std::vector<std::string>& argv, const std::vector<std::string>& env, Outputs outputs) {
  if (argv.empty()) return -1;
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  outputs(actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace detail

// The new pid, or -1 when the program could not be started. `env` is the
// whole environment of the program, as "NAME=value" entries.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& log_path) {
  return detail::spawn_grouped(argv, env, [&](posix_spawn_file_actions_t& actions) {
    if (log_path.empty()) return;
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  });
}

// The same with both outputs into the descriptor `fd` (a pipe's end, say).
inline pid_t spawn_into(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd) {
  return detail::spawn_grouped(argv, env, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
  });
}

}  // namespace quellmark::testing
