// File events from fanotify: a filesystem-wide mark on every real local
// filesystem (the temporary folder's always among them), reporting each
// event as folder handle + name + the object's own handle, which the
// kernel turns back into paths through open_by_handle_at.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/linux/eslogger/folder_paths.h"

namespace quellmark::linux_sensor {

// One line of /proc/self/mountinfo, escapes decoded.
struct MountInfo {
  dev_t dev = 0;
  std::string root;  // the folder of the filesystem shown at the mount point
  std::string mount_point;
  std::string fstype;
  std::string source;
};

std::vector<MountInfo> parse_mountinfo(std::string_view text);

// The filesystems to watch, one mount each (a whole-filesystem mount where
// there is one): local, writable kinds, plus the one holding `temp_dev`.
std::vector<MountInfo> watched_filesystems(const std::vector<MountInfo>& mounts, dev_t temp_dev);

// Turns a buffer read from fanotify into records, one per event type in the
// event's mask (the kernel merges a create and a delete of one file by one
// process into one event). Sets `overflow` when the kernel lost events.
Result<void> decode_file_events(const char* buf, size_t len, std::vector<FileRecord>& out, bool& overflow);

class FileWatch : public FolderLookup {
 public:
  // Marks every filesystem of `filesystems`; the one holding `temp_dev`
  // must take its mark. A refused privilege is an error.
  static Result<FileWatch> open(const std::vector<MountInfo>& filesystems, dev_t temp_dev);

  int fd() const { return fd_.get(); }

  // One read of at most kReadBytes. Returns true when the read came back
  // full, so that more may be waiting; a shorter read emptied the queue.
  Result<bool> read(std::vector<FileRecord>& out);

  std::optional<std::string> folder_path(const std::string& handle) override;
  std::optional<std::string> folder_handle(const std::string& path) override;
  size_t folders_below(const std::string& handle, const std::string& path, size_t limit,
                       const FolderSink& sink) override;

  // Small enough that formatting one read's events stays well under a
  // millisecond's work, large enough for a few hundred events.
  static constexpr size_t kReadBytes = 32 * 1024;

 private:
  FileWatch() = default;

  // The key events use for the folder open at `fd`; none when its
  // filesystem is not watched.
  std::optional<std::string> handle_of(int fd) const;
  // Opens what a key names, with `flags`; empty when stale or not watched.
  UniqueFd open_handle(const std::string& handle, int flags) const;

  UniqueFd fd_;
  std::unordered_map<uint64_t, UniqueFd> mounts_;  // fsid -> a descriptor on that filesystem
  std::vector<char> buffer_;
};

}  // namespace quellmark::linux_sensor
