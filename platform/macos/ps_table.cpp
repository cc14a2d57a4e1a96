#include "platform/macos/ps_table.h"

#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/text.h"
#include "base/words.h"
#include "platform/programs.h"

namespace quellmark::platform {

namespace {

// What `argv` wrote on standard output, with empty input; absent when it
// could not be started. Its errors and exit status do not matter to a lookup.
std::optional<std::string> capture(std::vector<std::string> argv) {
  auto outcome = child::run({.argv = std::move(argv), .out = child::Stream::Capture});
  if (!outcome) return std::nullopt;
  return std::move(outcome->out);
}

// A pid as `ps` prints it: decimal, one optional "+", at most 4294967295.
std::optional<uint32_t> parse_pid(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

namespace ps {

std::optional<ProcessRecord> parse_columns(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::string_view rest = text;
  std::string_view word;
  if (!words::next(rest, word)) return std::nullopt;
  const std::optional<uint32_t> ppid = parse_pid(word);
  if (!ppid) return std::nullopt;

  ProcessRecord record;
  record.ppid = ppid;
  if (words::next(rest, word)) record.pgid = parse_pid(word);
  // The executable's path may hold blanks; its pieces are joined again with
  // one blank each, which is as near as `ps` output allows.
  while (words::next(rest, word)) {
    if (!record.exe.empty()) record.exe += ' ';
    record.exe += word;
  }
  return record;
}

std::optional<std::string> parse_command(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::string_view rest = text;
  std::string_view word;
  if (!words::next(rest, word)) return std::nullopt;
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  while (words::next(rest, word)) end = word.data() + word.size();
  return std::string(begin, end);
}

}  // namespace ps

std::optional<ProcessRecord> PsTable::lookup(uint32_t pid) {
  const std::string ps_path = program_path(Program::Ps);
  const std::string id = std::to_string(pid);
  const std::optional<std::string> columns =
      capture({ps_path, "-ww", "-o", "ppid=", "-o", "pgid=", "-o", "comm=", "-p", id});
  if (!columns) return std::nullopt;
  std::optional<ProcessRecord> record = ps::parse_columns(*columns);
  if (!record) return std::nullopt;
  if (const std::optional<std::string> command = capture({ps_path, "-ww", "-o", "command=", "-p", id})) {
    record->args = ps::parse_command(*command);
  }
  return record;
}

}  // namespace quellmark::platform
