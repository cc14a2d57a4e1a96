#include "platform/linux/proc_table.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include <string>

#include "base/unique_fd.h"
#include "base/words.h"

namespace quellmark::platform {

std::optional<std::string> read_small_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

namespace {

// A parent or group id as the kernel wrote it; 0 is a value (the kernel's
// own tasks, a parent outside our pid namespace).
std::optional<uint32_t> id(int64_t v) {
  if (v < 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;

  // After the name: state, ppid, pgrp, ...
  std::string_view rest = line.substr(close + 1);
  std::string_view state, ppid, pgrp;
  if (!words::next(rest, state) || !words::next(rest, ppid) || !words::next(rest, pgrp)) return std::nullopt;
  const std::optional<int64_t> parent = words::number<int64_t>(ppid);
  const std::optional<int64_t> group = words::number<int64_t>(pgrp);
  if (!parent || !group) return std::nullopt;
  ProcStat stat{
      .comm = std::string(line.substr(open + 1, close - open - 1)), .ppid = std::nullopt, .pgid = std::nullopt};
  // The kernel fills parent and group in only while it can still lock the
  // task's signal state; a task already being reaped reads the defaults,
  // parent 0 and group -1, which say nothing about it.
  if (*group == -1) return stat;
  stat.ppid = id(*parent);
  stat.pgid = id(*group);
  return stat;
}

std::optional<uint64_t> parse_start_time(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The start time is the 20th field after the name, the state being the first.
  constexpr int kStartTimeField = 20;
  std::string_view rest = line.substr(close + 1);
  std::string_view field;
  for (int i = 0; i < kStartTimeField; ++i) {
    if (!words::next(rest, field)) return std::nullopt;
  }
  return words::number<uint64_t>(field);
}

std::optional<std::string> cmdline_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) text += c == '\0' ? ' ' : c;
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::optional<ProcessRecord> ProcFsTable::lookup(uint32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::optional<std::string> stat_line = read_small_file(dir + "/stat");
  if (!stat_line) return std::nullopt;
  std::optional<ProcStat> stat = parse_proc_stat(*stat_line);
  if (!stat) return std::nullopt;

  ProcessRecord node{.exe = {}, .args = std::nullopt, .ppid = stat->ppid, .pgid = stat->pgid};
  char target[PATH_MAX];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string_view exe(target, static_cast<size_t>(n));
    // An executable replaced since the process started (an upgrade) still
    // names the program; the kernel's suffix would hide its name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    node.exe = exe;
  } else {
    node.exe = std::move(stat->comm);
  }
  if (const std::optional<std::string> raw = read_small_file(dir + "/cmdline")) node.args = cmdline_text(*raw);
  return node;
}

std::unique_ptr<ProcessTable> system_process_table() { return std::make_unique<ProcFsTable>(); }

}  // namespace quellmark::platform
