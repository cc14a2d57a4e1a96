// The space a file system keeps for root (ext4's reserved blocks) is what
// lets the system, its logs and root's own repairs go on when users have
// filled the disk. The engine runs as root, so nothing stops its copies and
// restores from eating into it but this check: they take only the space
// that users may take too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quellmark {

// What a file system has left for programs without root's privilege.
struct FreeSpace {
  uint64_t bytes = 0;         // blocks available to users times their size
  uint64_t block = 4096;      // the size in which space is handed out
  uint64_t inodes = 0;        // files that may still be made
  bool counts_inodes = true;  // false where the file system has no fixed number of files
};

class RootReserve {
 public:
  // Reads the free space of the file system of an open file; none when it
  // cannot be read.
  using Probe = std::function<std::optional<FreeSpace>(int fd)>;

  // The system's own figures (fstatvfs).
  static std::optional<FreeSpace> system_probe(int fd);

  explicit RootReserve(Probe probe = system_probe) : probe_(std::move(probe)) {}
  RootReserve(const RootReserve&) = delete;
  RootReserve& operator=(const RootReserve&) = delete;

  // True when `bytes` of contents, with the blocks a new entry costs beside
  // them, fit in the file system of the folder `dir_fd` without taking any
  // of the space kept for root; the room is then held for the caller until
  // used(). A file system whose space cannot be read gets no write: it may
  // be the full one. Safe to call from several threads: the copy's workers
  // share one, and each counts what the others are still writing.
  //
  // The figures are read again for every write once less than kPlenty is
  // left; with more, a write is counted against what the last reading left
  // for up to kRecheckEvery, so that a copy of many small files does not
  // ask the file system once per file. One reserve serves one file system.
  bool room_for(int dir_fd, uint64_t bytes);

  static constexpr uint64_t kPlenty = uint64_t{64} << 20;
  static constexpr std::chrono::milliseconds kRecheckEvery{250};

  // The write that room_for(…, `bytes`) let through is done (or given up):
  // the file system's own figures show what it took from now on.
  void used(uint64_t bytes);

  // How many writes were refused so far.
  uint64_t refused() const;

 private:
  uint64_t held_for(uint64_t bytes) const;

  Probe probe_;
  mutable std::mutex mutex_;
  uint64_t block_ = 4096;
  uint64_t in_flight_ = 0;  // bytes let through and not yet used()
  uint64_t refused_ = 0;
  // What the last reading left beyond kPlenty, less what was let through
  // since, and when it was read.
  uint64_t budget_ = 0;
  std::chrono::steady_clock::time_point read_at_{};
};

}  // namespace quellmark
