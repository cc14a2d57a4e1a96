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
#include <unordered_set>

#include "platform/linux/eslogger/folder_paths.h"
#include "platform/processes.h"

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
  // `proc` reads /proc; for a task being reaped it knows no parent or
  // group, and those absent values leave the known ones alone.
  explicit ProcessCache(platform::ProcessTable& proc) : proc_(proc) {}

  // The process as known now. /proc is read for a pid seen for the first
  // time and, for a live one, again when the last read is a second old.
  const ProcessFacts& facts(uint32_t pid, Clock::time_point now);

  // What is known without reading anything; null for an unknown pid.
  const ProcessFacts* peek(uint32_t pid) const;

  // The program `pid` runs at this point of the file queue: the file it was
  // last seen opening for execution, since every file event after that open
  // in the queue was made by the new image; else what fork, exec and /proc
  // said. An open for execution that no exec event read a second after it
  // confirmed was an exec that failed, and names nothing. Empty when
  // unknown.
  std::string image(uint32_t pid) const;

  // A new step begins, its process events read at about `now`; they cover
  // every exec whose open an earlier step read.
  void begin_step(Clock::time_point now) {
    ++step_;
    last_step_at_ = step_at_;
    step_at_ = now;
  }

  // Whether `pid` has an open for execution, read before now, that no exec
  // event has confirmed yet and that is recent enough to be confirmed.
  bool exec_pending(uint32_t pid) const;

  // `child` (a process, not a thread) was forked by `parent`: it runs the
  // parent's image in the parent's group until /proc says otherwise. What
  // was known under the child's pid belonged to an earlier process.
  const ProcessFacts& forked(uint32_t parent, uint32_t child, Clock::time_point now);

  struct Image {
    const ProcessFacts& facts;
    std::optional<std::string> args;  // the command line, when /proc still has it
  };
  // `pid` executed a new image. `paired`: its open for execution is the
  // last one recorded for `pid` (see opened_for_exec), whose file names the
  // image. Otherwise the executable comes from /proc; while /proc cannot
  // name it, nothing changes and none comes back unless `last_chance`: the
  // file event naming it may still wait in the kernel's queue.
  std::optional<Image> executed(uint32_t pid, Clock::time_point now, bool paired, bool last_chance);

  // `pid` has exited, as an exit event read but not yet applied says: /proc
  // is no longer asked about it, since a new process may have its pid by
  // now. exited() ends that.
  void exiting(uint32_t pid) { exiting_.insert(pid); }

  const ProcessFacts& exited(uint32_t pid, Clock::time_point now);

  // `pid` opened `path` for execution (the loader already filtered out);
  // an empty path when its folder could not be named.
  void opened_for_exec(uint32_t pid, std::string path, Clock::time_point now);

  // Forgets processes 30 s after their exit, and idle ones after a minute.
  void sweep(Clock::time_point now);

 private:
  struct Entry {
    ProcessFacts facts;
    Clock::time_point read_at{};
    std::optional<Clock::time_point> exited_at;
  };
  struct ExecOpen {
    std::string path;
    Clock::time_point at;
    uint64_t step = 0;
    bool confirmed = false;  // an exec event claimed it
  };

  // Reads /proc into `e`; known values survive when /proc lacks them.
  void refresh(uint32_t pid, Entry& e, Clock::time_point now);
  // /proc's record of `pid`, unless it cannot be this process: gone by its
  // exit event, or with a parent other than `parent` (when known).
  std::optional<platform::ProcessRecord> lookup(uint32_t pid, std::optional<uint32_t> parent);
  const ExecOpen* live_exec(uint32_t pid) const;

  platform::ProcessTable& proc_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::unordered_map<uint32_t, ExecOpen> exec_opens_;
  // Execs applied before their open was read: that open, when it comes, is
  // already confirmed.
  std::unordered_map<uint32_t, uint32_t> opens_owed_;
  std::unordered_set<uint32_t> exiting_;
  uint64_t step_ = 0;
  Clock::time_point step_at_{}, last_step_at_{};
  Clock::time_point last_sweep_{};
};

}  // namespace quellmark::linux_sensor
