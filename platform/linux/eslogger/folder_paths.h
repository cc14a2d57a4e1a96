// Paths of file events. The kernel reports a folder handle and a name; the
// folder's path comes from a cache kept in event order (every folder created
// is entered at once, a renamed folder's subtree is rewritten) and, failing
// that, from the kernel. A folder the kernel no longer knows (deleted before
// the sensor got to its events, as happens behind a fast `rm -rf`) must not
// lose them: they wait under its handle until the folder's own deletion or
// rename says where it was. Under the protected roots, when the sensor is
// given them, that wait never happens: every folder there is entered at
// start, and the cache follows them from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quellmark::linux_sensor {

using Clock = std::chrono::steady_clock;

// How long events wait for a stale folder, counted only while the sensor
// keeps up with the kernel (a backlog delays the event that resolves them).
inline constexpr Clock::duration kParkLimit = std::chrono::seconds(2);

// A name inside a folder, the folder given by its handle (an opaque key).
struct DirEntry {
  std::string dir;
  std::string name;
};

enum class FileKind : uint8_t { Exec, Create, Rename, Delete };

// One file event as the kernel gave it.
struct FileRecord {
  FileKind kind = FileKind::Create;
  uint32_t pid = 0;
  bool is_dir = false;
  DirEntry at;       // where the object is; for Rename, where it was
  DirEntry to;       // Rename: where it went
  std::string self;  // the object's own handle; folders are tracked by it
  std::string exe;   // the process image when the event happened, if known
};

// The kernel's side: the current path of a folder handle, or none once the
// handle is stale.
class FolderLookup {
 public:
  using FolderSink = std::function<void(std::string handle, std::string path)>;

  virtual ~FolderLookup() = default;
  virtual std::optional<std::string> folder_path(const std::string& handle) = 0;

  // The handle of the folder at `path` (links followed), as events name
  // it; none when it cannot be opened or its filesystem is not watched.
  virtual std::optional<std::string> folder_handle(const std::string& path) = 0;

  // Hands `sink` every folder below the folder `handle`, which is at
  // `path`, as it is now: depth first, without following links or entering
  // filesystems not watched, at most `limit` folders. Returns how many.
  virtual size_t folders_below(const std::string& handle, const std::string& path, size_t limit,
                               const FolderSink& sink) = 0;
};

// `dir` + "/" + `name`, without doubling a slash that `dir` ends with.
std::string join_path(std::string_view dir, std::string_view name);

class FolderPaths {
 public:
  // Receives each event with the paths of its folder(s): `at_dir`, and
  // `to_dir` for a rename (empty otherwise).
  using Sink = std::function<void(const FileRecord&, const std::string& at_dir, const std::string& to_dir)>;

  FolderPaths(FolderLookup& kernel, Sink sink);
  FolderPaths(const FolderPaths&) = delete;
  FolderPaths& operator=(const FolderPaths&) = delete;

  // Hands the event to the sink now, or parks it when a folder is stale.
  // Events must come in kernel order: the cache follows them.
  void submit(FileRecord record, Clock::time_point now);

  // A folder's path without parking: none when stale.
  std::optional<std::string> folder(const std::string& handle);

  // Makes `root` (an absolute path) a protected root: enters it and every
  // folder below it, and keeps them when the cache makes room. A folder
  // moved in from elsewhere is entered with its subtree. Returns how many
  // folders were entered; 0 when the root cannot be opened.
  size_t index_root(const std::string& root);

  // The sensor fell behind the kernel at `now`: the park limit starts anew.
  void note_behind(Clock::time_point now) { caught_up_since_ = now; }

  // Drops the events that waited past the limit; returns how many.
  size_t expire(Clock::time_point now);

  // When the oldest waiting events reach the limit; none when nothing waits.
  std::optional<Clock::time_point> next_deadline() const;

  size_t waiting() const;

  // How many events have had to wait, ever (an event waiting twice counts
  // twice), and how many of them turned out to lie in a protected folder.
  uint64_t parked_total() const { return parked_total_; }
  uint64_t protected_parked() const { return protected_parked_; }

 private:
  struct Parked {
    FileRecord record;
    Clock::time_point since;
  };

  void attempt(FileRecord record, Clock::time_point now);
  void complete(const FileRecord& record, const std::string& at_dir, const std::string& to_dir, Clock::time_point now);
  void park(const std::string& handle, FileRecord record, Clock::time_point now);
  // Replays the events waiting for `handle`, which was at `path` when they happened.
  void release(const std::string& handle, const std::string& path, Clock::time_point now);
  void remember(const std::string& handle, const std::string& path);
  void forget(const std::string& handle);
  void move_subtree(const std::string& from, const std::string& to);
  bool protected_path(const std::string& path) const;
  // Drops what lies outside the protected roots, or everything when the
  // roots alone fill the cache.
  void make_room();

  FolderLookup& kernel_;
  Sink sink_;
  std::unordered_map<std::string, std::string> paths_;  // handle -> path
  std::map<std::string, std::string> handles_;          // path -> handle, for subtree moves
  std::unordered_map<std::string, std::vector<Parked>> parked_;
  std::deque<std::pair<Clock::time_point, std::string>> park_order_;
  Clock::time_point caught_up_since_{};
  std::vector<std::string> roots_;  // the kernel's paths of the protected roots
  uint64_t parked_total_ = 0;
  uint64_t protected_parked_ = 0;
};

}  // namespace quellmark::linux_sensor
