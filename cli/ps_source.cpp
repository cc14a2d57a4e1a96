/*
 * Looks up one process by running `ps` as a child with input and errors sent to the null device,
 * and reading its standard output through a pipe. Each lookup makes two runs: one for parent,
 * group and executable, parsed by `parse_columns`, and one for the command line, parsed by
 * `parse_command`. `make_process_source` picks this source only where /proc is not used.
 */
#include "cli/ps_source.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/text.h"
#include "core/words.h"
#include "platform/programs.h"

#ifdef __linux__
#include "platform/linux/proc_source.h"
#include "platform/unique_fd.h"
#endif

extern char** environ;

namespace quellmark {

namespace {

// Runs `argv` with empty input and returns what it wrote on standard output;
// absent when it could not be started. Its errors and exit status do not
// matter to a lookup.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the read end out of the child; the write end reaches it only through the
  // dup2 onto standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t child = -1;
  const int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must close before reading, or the pipe keeps a writer and read never
  // returns end of file.
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  // The child is reaped so it does not linger; its status is not used.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// A pid as `ps` prints it: decimal, one optional "+", at most 4294967295.
std::optional<uint32_t> parse_pid(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the value never overflows: "4294967296" fails on its last
    // digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

namespace ps {

std::optional<ProcNode> parse_columns(std::string_view out) {
  // The output is made valid UTF-8 before it is split into words.
  const std::string text = utf8_lossy(out);
  std::string_view rest = text;
  std::string_view word;
  if (!words::next(rest, word)) return std::nullopt;
  const std::optional<uint32_t> ppid = parse_pid(word);
  if (!ppid) return std::nullopt;

  ProcNode node;
  node.ppid = ppid;
  // A missing or unreadable group still yields a node, with `pgid` absent.
  if (words::next(rest, word)) node.pgid = parse_pid(word);
  // The executable's path may hold blanks; its pieces are joined again with
  // one blank each, which is as near as `ps` output allows.
  while (words::next(rest, word)) {
    if (!node.exe.empty()) node.exe += ' ';
    node.exe += word;
  }
  return node;
}

std::optional<std::string> parse_command(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::string_view rest = text;
  std::string_view word;
  if (!words::next(rest, word)) return std::nullopt;
  // The result runs from the first word's start to the last word's end, so inner spacing is kept:
  // "  sh  -c x\n" gives "sh  -c x".
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  while (words::next(rest, word)) end = word.data() + word.size();
  return std::string(begin, end);
}

}  // namespace ps

std::optional<ProcNode> PsSource::lookup(uint32_t pid) {
  const std::string ps_path = platform::program_path(platform::Program::Ps);
  const std::string id = std::to_string(pid);
  // The trailing "=" suppresses headers and "-ww" lifts the width limit, so only values come back.
  const std::optional<std::string> columns =
      capture({ps_path, "-ww", "-o", "ppid=", "-o", "pgid=", "-o", "comm=", "-p", id});
  if (!columns) return std::nullopt;
  std::optional<ProcNode> node = ps::parse_columns(*columns);
  if (!node) return std::nullopt;
  // If this second run fails, the node is still returned, with `args` absent.
  if (const std::optional<std::string> command = capture({ps_path, "-ww", "-o", "command=", "-p", id})) {
    node->args = ps::parse_command(*command);
  }
  return node;
}

std::unique_ptr<ProcSource> make_process_source() {
#ifdef __linux__
  return std::make_unique<platform::ProcFsSource>();
#else
  return std::make_unique<PsSource>();
#endif
}

}  // namespace quellmark
