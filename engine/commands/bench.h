// `bench`: measures, on the real machine, how many files a deleting program
// removes before the switch pauses it, how long the pause takes, and whether
// undo brings every file back. It runs the real sensor and the real runtime
// loop inside this process against a throwaway folder, and a second copy of
// the engine as `__fake-agent` to do the deleting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/child_process.h"
#include "base/error.h"
#include "core/policy.h"
#include "engine/session/host.h"

namespace quellmark {

// The whole benchmark, printing its report on standard output and its progress
// on standard error. Needs root; on failure the test folder is left in place.
Result<void> run_bench(uint64_t files, uint32_t threshold, const std::string& method, bool keep, bool verbose);

// Removes everything inside `dir`, depth first, in listing order, keeping
// `dir` itself. A symbolic link is removed as a link and never followed. The
// first error stops the walk; what was removed by then stays removed. No other
// program is started: this is the fake agent's in-process method.
Result<void> delete_tree_contents(const std::string& dir);

// The regular files below `dir` at any depth. Links are not followed and
// count nothing; a folder that cannot be listed counts 0.
uint64_t count_files(const std::string& dir);

// Prints one report row: two blanks, the label of the current language with
// its ":" padded to 36 characters (a longer one is not cut), then the value.
void report_row(const char* en, const char* it, std::string_view value);
std::string report_row_text(std::string_view label, std::string_view value);

// With `keep`, reports the folder's path as kept; otherwise removes it with
// everything below it, ignoring every error.
void cleanup_test_folder(const std::string& dir, bool keep);

// The pieces of a run, exposed so that each can be checked on its own, and
// so that other measurements (bench/deleters_stop) run a session the same way.
namespace bench {

// A fresh folder "quellmark-bench-<ms>-XXXXXX" in `temp_root`, made by
// mkdtemp (mode 0700, never an existing path, so nothing planted in a shared
// temporary folder can redirect root's writes and removal), in its canonical
// form so that its paths match the ones the sensor reports.
Result<std::string> create_test_folder(const std::string& temp_root);

// Where test file `i` lies below the `files` folder:
// "cartella-{:03}/documento-{:05}.txt" with i / 100 and i.
std::string file_path(uint64_t i);

// Writes `count` test files below `files_dir`, 100 to a sub-folder. With a
// count of 0 nothing, not even `files_dir`, is created.
Result<void> create_test_files(const std::string& files_dir, uint64_t count);

// The default policy protecting only `test_folder`, tripping at `threshold`
// deletions or renames, with snapshots off.
Policy policy_for(const std::string& test_folder, uint32_t threshold);

// Makes a file appear and vanish in the probe folder until the runtime loop
// has seen one of its events, proving that the sensor delivers.
Result<void> probe_sensor(const RuntimeShared& shared, const std::string& probe_dir, const std::string& sensor_name);

// The first trip notice, or none when the agent ended (or the time ran out)
// without one and none followed within the last grace period.
Result<std::optional<TripNotice>> wait_for_trip(Receiver<TripNotice>& trips, child::Process& agent);

// The benchmark as a session's host: it takes the trips and decisions over
// to the benchmark's own thread, which waits for the first trip and decides.
class BenchHost : public SessionHost {
 public:
  struct Attached {
    Receiver<TripNotice> trips;
    Sender<Control> decisions;
    std::string sensor;
  };

  BenchHost(Sender<Attached> to_bench, std::shared_ptr<std::atomic<bool>> stop)
      : to_bench_(std::move(to_bench)), stop_(std::move(stop)) {}

  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared>) override {
    if (!to_bench_ || !to_bench_->send(Attached{std::move(trips), std::move(decisions), info.sensor})) {
      return fail("the benchmark has gone");
    }
    return stop_;
  }

  // Lets the benchmark's wait end when the session ended before attaching.
  void close() { to_bench_.reset(); }

 private:
  std::optional<Sender<Attached>> to_bench_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Ends the session and waits for its thread on every way out of a run, so
// that no sensor outlives a failed one.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread& thread;
  ~StopOnExit() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace bench

}  // namespace quellmark
