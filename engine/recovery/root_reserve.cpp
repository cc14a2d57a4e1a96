#include "engine/recovery/root_reserve.h"

#include <sys/statvfs.h>

#include "base/saturate.h"

namespace quellmark {

namespace {

// A new entry may need a block of its folder's listing or of its own map of
// blocks beside its contents; two cover both.
constexpr uint64_t kBlocksPerEntry = 2;

}  // namespace

std::optional<FreeSpace> RootReserve::system_probe(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  const uint64_t block = st.f_frsize > 0 ? st.f_frsize : st.f_bsize;
  return FreeSpace{
      .bytes = sat_mul(static_cast<uint64_t>(st.f_bavail), block),
      .block = block > 0 ? block : 4096,
      .inodes = static_cast<uint64_t>(st.f_favail),
      .counts_inodes = st.f_files > 0,
  };
}

// The bytes, rounded up to whole blocks, and the entry's own blocks.
uint64_t RootReserve::held_for(uint64_t bytes) const {
  return sat_mul(bytes / block_ + (bytes % block_ != 0) + kBlocksPerEntry, block_);
}

bool RootReserve::room_for(int dir_fd, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - read_at_ < kRecheckEvery && budget_ >= held_for(bytes)) {
    budget_ -= held_for(bytes);
    in_flight_ += held_for(bytes);
    return true;
  }
  const std::optional<FreeSpace> free = probe_(dir_fd);
  budget_ = 0;
  if (free) {
    block_ = free->block > 0 ? free->block : 4096;
    const uint64_t need = held_for(bytes);
    const uint64_t left = free->bytes > in_flight_ ? free->bytes - in_flight_ : 0;
    if (need <= left && (!free->counts_inodes || free->inodes > 0)) {
      in_flight_ += need;
      // Plenty left, and files to spare: the next writes need no reading.
      if (left - need > kPlenty && (!free->counts_inodes || free->inodes > 1024)) {
        budget_ = left - need - kPlenty;
        read_at_ = now;
      }
      return true;
    }
  }
  ++refused_;
  return false;
}

void RootReserve::used(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  in_flight_ = sat_sub(in_flight_, held_for(bytes));
}

uint64_t RootReserve::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace quellmark
