// The thread "snapshots": keeps recent backups of the protected folders so
// that undo has something to restore from. APFS local snapshots cover the
// folders under the users' root, folder copies the others (and all of them
// once APFS has failed three times in a row).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/store/store.h"

namespace quellmark {

struct SnapshotSettings {
  uint64_t interval_mins = 30;
  uint64_t min_gap_secs = 300;
  std::size_t keep = 6;
};

// Runs until the reason channel closes (the runtime loop dropped its sender).
// Every reason received is a triggered pass; a quiet 2 s is a tick.
// `recorded` counts the file events the session has recorded: a pass with no
// new ones since the last copy has nothing new to keep.
using RecordedCount = std::shared_ptr<const std::atomic<uint64_t>>;

// Copies go to "snapshots-cp" of `copy_home`, leave out the folders
// `leave_out` names and take only what `reader` may read (see
// folder_snapshot).
void snapshot_loop(Receiver<std::string> reasons, std::string db_path, std::vector<std::string> roots,
                   std::string copy_home, RecordedCount recorded, SnapshotSettings settings, LeaveOut leave_out,
                   std::optional<Owner> reader, bool verbose);

namespace scheduler {

// Fixed, not configured: tmutil snapshots the whole volume, so taking one more
// often than this buys nothing and costs the disk.
inline constexpr uint64_t kApfsMinGapMs = 10'000;
inline constexpr uint32_t kApfsFailuresBeforeCopies = 3;
inline constexpr std::chrono::seconds kTick{2};

// The date from `tmutil localsnapshot`'s standard output: the first line
// holding "snapshot with date:" decides, and what follows the marker, trimmed,
// must be ASCII digits and "-" only. None otherwise.
std::optional<std::string> localsnapshot_date(std::string_view out);

// The date inside a recorded snapshot name, only when the name is exactly
// "com.apple.TimeMachine.YYYY-MM-DD-HHMMSS.local": names come from a database
// the user can write, and the date goes to tmutil run as root.
std::optional<std::string> recorded_snapshot_date(std::string_view name);

struct ApfsCandidate {
  std::string name;
  int64_t ts_ms = 0;  // of its newest row
};

// Which APFS snapshots survive a pruning at `now_ms`, given the candidates
// newest first and the start times of the recent trips: for each trip the
// newest snapshot taken no later than its start, everything younger than five
// minutes, and the newest of each ten-minute slot younger than an hour.
std::set<std::string> apfs_names_to_keep(const std::vector<ApfsCandidate>& newest_first,
                                         const std::vector<int64_t>& trip_starts, int64_t now_ms);

// What the scheduler needs from the world beyond the database and the file
// system, so that tests can drive hours of schedule in a moment.
struct Hooks {
  std::function<uint64_t()> clock;            // wall-clock Unix ms; 0 means unreadable
  std::function<void(std::string_view)> say;  // one message line, without its line feed
  // Another try at the database while there is none; none to go without.
  std::function<std::optional<Store>()> open_store = {};
};
Hooks default_hooks();

// The scheduler's memory between passes. It owns its store connection, so it
// lives on the one thread that drives it.
class SchedulerState {
 public:
  // Sorts the roots into APFS and copy roots and picks up the last snapshot
  // times: of copies from root's own folder of copies, of APFS snapshots
  // from the rows recorded (none without a database). The copies need no
  // database: it is the user's file, and may be locked, damaged or replaced.
  SchedulerState(std::optional<Store> store, std::vector<std::string> roots, std::string copy_home,
                 RecordedCount recorded, SnapshotSettings settings, LeaveOut leave_out, std::optional<Owner> reader,
                 bool verbose, Hooks hooks = default_hooks());
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  // One pass: with a reason a triggered one, without it a tick. Takes an APFS
  // snapshot and folder copies as due, then prunes what they superseded.
  void pass(const std::optional<std::string>& reason);

 private:
  struct Root {
    std::string path;  // as given, for the file system
    std::string text;  // as stored in the database
    bool apfs = false;
    uint64_t last_copy_ms = 0;
  };

  void apfs_part(const std::optional<std::string>& reason);
  Result<std::string> take_localsnapshot();
  void record_apfs(const std::string& date, const std::string& reason, uint64_t now, uint64_t recorded);
  void prune_apfs(uint64_t now);
  void folder_part(const std::optional<std::string>& reason);
  void copy_root(Root& root, const std::string& reason);
  void prune_copies(const Root& root);
  void remove_copy(const CopyEntry& copy);
  std::vector<int64_t> trip_starts();
  void report_ignored_rows(const std::vector<SnapshotRow>& rows, uint64_t now);
  Store* store();
  bool is_apfs_root(std::string_view text) const;
  uint64_t recorded_now() const;
  std::string prefixed(std::string_view text) const;

  std::optional<Store> store_;
  std::vector<Root> roots_;  // in configured order
  std::string copy_home_;
  RecordedCount recorded_;
  uint64_t interval_ms_;
  uint64_t min_gap_ms_;
  std::size_t keep_;
  LeaveOut leave_out_;
  std::optional<Owner> reader_;
  bool verbose_;
  Hooks hooks_;

  bool apfs_usable_ = false;
  uint64_t last_apfs_ms_ = 0;
  std::optional<uint64_t> last_recorded_;
  uint32_t failures_ = 0;
};

// Gives `state` one pass per reason, in order, and a tick whenever `tick`
// passes without one; returns once the channel is closed and drained.
void drive(Receiver<std::string>& reasons, SchedulerState& state, std::chrono::steady_clock::duration tick);

}  // namespace scheduler

}  // namespace quellmark
