// What the sensor knows of each process: parent, group and executable, kept
// from fork and exec while the process lives and for 30 s after it exits, so
// that events read after a short-lived process is gone (an `rm` per file
// under `find -exec`) still carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/processes.h"
#include "platform/linux/eslogger/folder_paths.h"

namespace quellmark::linux_sensor {

struct ProcessFacts {
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;
  std::string exe;  // empty when unknown
};

// True for the dynamic loader, which the kernel opens for execution right
// after the program itself and which is never the program.
bool is_elf_interpreter(std::string_view path);

class ProcessCache {
 public:
  // `proc` reads /proc; its answers for a task being reaped (parent 0,
  // group -1) must come back as absent values, never as numbers.
  explicit ProcessCache(platform::ProcessTable& proc) : proc_(proc) {}

  // The process as known now. /proc is read for a pid seen for the first
  // time and, for a live one, again when the last read is a second old.
  const ProcessFacts& facts(uint32_t pid, Clock::time_point now);

  // What is known without reading anything; null for an unknown pid.
  const ProcessFacts* peek(uint32_t pid) const;

  // `child` (a process, not a thread) was forked by `parent`: it runs the
  // parent's image in the parent's group until /proc says otherwise.
  const ProcessFacts& forked(uint32_t parent, uint32_t child, Clock::time_point now);

  struct Image {
    const ProcessFacts& facts;
    std::optional<std::string> args;  // the command line, when /proc still has it
  };
  // `pid` executed a new image: its executable from /proc, else the file it
  // was last seen opening for execution. Unless `last_chance`, nothing
  // changes and none comes back while neither source can name it: the file
  // event naming it may still wait in the kernel's queue.
  std::optional<Image> executed(uint32_t pid, Clock::time_point now, bool last_chance);

  const ProcessFacts& exited(uint32_t pid, Clock::time_point now);

  // `pid` opened `path` for execution (the loader already filtered out).
  void opened_for_exec(uint32_t pid, std::string path, Clock::time_point now);

  // Forgets processes 30 s after their exit, and idle ones after a minute.
  void sweep(Clock::time_point now);

 private:
  struct Entry {
    ProcessFacts facts;
    Clock::time_point read_at{};
    std::optional<Clock::time_point> exited_at;
  };
  struct ExecPath {
    std::string path;
    Clock::time_point at;
  };

  // Reads /proc into `e`; known values survive when /proc lacks them.
  void refresh(uint32_t pid, Entry& e, Clock::time_point now);

  platform::ProcessTable& proc_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::unordered_map<uint32_t, ExecPath> exec_paths_;
  Clock::time_point last_sweep_{};
};

}  // namespace quellmark::linux_sensor
