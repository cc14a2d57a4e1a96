// One batch of kernel events in, one block of eslogger lines out. File
// events and process events come from two kernel queues with no common
// order; the batch puts forks and execs first (so the engine knows a
// process before its first file event), then the file events in kernel
// order, then the exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/processes.h"
#include "platform/linux/eslogger/folder_paths.h"
#include "platform/linux/eslogger/process_cache.h"

namespace quellmark::linux_sensor {

// The event types asked for on the command line.
struct Selection {
  bool unlink = false;
  bool rename = false;
  bool create = false;
  bool exec = false;
  bool fork = false;
  bool exit = false;
};

// eslogger's names "unlink", "rename", "create", "exec", "fork", "exit", in
// any order and number; any other name, or none at all, is an error.
Result<Selection> parse_selection(const std::vector<std::string_view>& names);

// One event of the kernel's process-event connector, already narrowed to
// processes (thread starts and ends are dropped when read).
struct ProcRecord {
  enum class Kind : uint8_t { Fork, Exec, Exit };
  Kind kind = Kind::Exec;
  uint32_t pid = 0;
  uint32_t parent = 0;  // Fork: the process that forked
};

// What the sensor could not pass on, printed when it stops.
struct Losses {
  uint64_t paths = 0;           // file events whose folder vanished unexplained
  uint64_t proc_overruns = 0;   // times the connector dropped process events
  uint64_t without_parent = 0;  // file events sent without a parent pid
};

class Pipeline {
 public:
  // Events of processes in `own_pgid` (the engine and what it runs in its
  // group) are dropped, as eslogger drops those of its own clients.
  Pipeline(Selection selection, uint32_t own_pgid, platform::ProcessTable& proc, FolderLookup& kernel);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Turns one batch into lines appended to `out`. `files` is consumed.
  // `caught_up`: the file queue was read to its end after `procs` were
  // read; otherwise the batch stopped at a read limit, and the file events
  // that go with some of `procs` may still wait in the kernel.
  void process(std::vector<FileRecord>& files, const std::vector<ProcRecord>& procs, Clock::time_point now,
               bool caught_up, std::string& out);

  // Gives up on events that waited too long for their folder's path.
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const { return paths_.next_deadline(); }

  Losses& losses() { return losses_; }

 private:
  bool own(const ProcessFacts& f) const { return f.pgid && *f.pgid == own_pgid_; }
  void emit_file(const FileRecord& record, const std::string& at_dir, const std::string& to_dir);

  Selection selection_;
  uint32_t own_pgid_;
  ProcessCache processes_;
  FolderPaths paths_;
  Losses losses_;
  std::string file_lines_;
  // Execs whose executable is not known yet, and what followed them for
  // the same process, in order; retried with the next batch.
  std::vector<ProcRecord> deferred_;
  Clock::time_point now_{};
};

}  // namespace quellmark::linux_sensor
