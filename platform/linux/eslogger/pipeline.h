// One step of kernel events in, eslogger lines out. File events and
// process events come from two kernel queues with no common order; the step
// merges them in the order they happened, so that the engine knows a
// process before its first file event and sees every exec between the file
// events made before it and those made after it: a process event goes out
// right after the file event that shows it happened (an exec after the
// open of its program, an exit after the process's last file event, one
// stamped after the file read ended after all of it), and otherwise before
// the file events read with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/linux/eslogger/folder_paths.h"
#include "platform/linux/eslogger/process_cache.h"
#include "platform/processes.h"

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

// The command line: event names as eslogger takes them, then options that
// only this stand-in knows, which the engine adds on Linux:
//   --root PATH   a protected folder, whose folders are indexed at start
//                 (repeated for each folder; an absolute path)
//   --verbose     say on standard error which scheduling the sensor got
struct Arguments {
  Selection selection;
  std::vector<std::string> roots;
  bool verbose = false;
};
Result<Arguments> parse_arguments(const std::vector<std::string_view>& args);

// One event of the kernel's process-event connector, already narrowed to
// processes (thread starts and ends are dropped when read).
struct ProcRecord {
  enum class Kind : uint8_t { Fork, Exec, Exit };
  Kind kind = Kind::Exec;
  uint32_t pid = 0;
  uint32_t parent = 0;  // Fork: the process that forked
  uint64_t at_ns = 0;   // when it happened, on the monotonic clock; 0 when unknown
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

  // Turns one step into lines appended to `out`. `files` is consumed and
  // `procs` were read after them. `drained`: the file queue was read to its
  // end; otherwise the read stopped at its size and more is waiting. An
  // exec whose program no source can name yet waits for the next step,
  // whose file read, when it drains the queue, is its last chance.
  // `files_read`: when the read of `files` ended; a process event known to
  // have happened later goes after all of them (the process events read
  // can reach well past the file events, when the sensor was held up).
  void process(std::vector<FileRecord>& files, const std::vector<ProcRecord>& procs, Clock::time_point now,
               bool drained, std::string& out, std::optional<Clock::time_point> files_read = std::nullopt);

  // Process events held back for the next step.
  bool holding() const { return !deferred_.empty(); }

  // Enters `root` and the folders below it into the folder cache for
  // good; see FolderPaths::index_root.
  size_t index_root(const std::string& root) { return paths_.index_root(root); }

  // Gives up on events that waited too long for their folder's path.
  void expire(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const { return paths_.next_deadline(); }

  Losses& losses() { return losses_; }
  // File events that waited for their folder's deletion to name it: all,
  // and those in the protected folders.
  uint64_t waited() const { return paths_.parked_total(); }
  uint64_t waited_protected() const { return paths_.protected_parked(); }

 private:
  // Where a process event goes among the step's file events: after the
  // first `after` of them. `paired`: an exec whose open for execution is
  // known, in this step or an earlier one.
  struct Place {
    size_t after = 0;
    bool paired = false;
  };
  std::vector<Place> places(const std::vector<FileRecord>& files, const std::vector<ProcRecord>& procs,
                            std::optional<Clock::time_point> files_read) const;
  // Passes one file event on (or, for an open for execution, notes it).
  void take(FileRecord& record);
  // Writes one process event; false when an exec must wait for the next step.
  bool apply(const ProcRecord& p, bool paired, bool last_chance);

  bool own(const ProcessFacts& f) const { return f.pgid && *f.pgid == own_pgid_; }
  void emit_file(const FileRecord& record, const std::string& at_dir, const std::string& to_dir);

  Selection selection_;
  uint32_t own_pgid_;
  ProcessCache processes_;
  FolderPaths paths_;
  Losses losses_;
  // Execs whose executable is not known yet, and what followed them for
  // the same process, in order; retried with the next step.
  std::vector<ProcRecord> deferred_;
  Clock::time_point now_{};
  std::string* out_ = nullptr;  // the step's lines, while process() runs
};

}  // namespace quellmark::linux_sensor
