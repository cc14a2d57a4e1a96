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

bool RootReserve::room_for(int dir_fd, uint64_t bytes) {
  const std::optional<FreeSpace> free = probe_(dir_fd);
  bool fits = false;
  if (free) {
    const uint64_t block = free->block > 0 ? free->block : 4096;
    const uint64_t blocks = bytes / block + (bytes % block != 0) + kBlocksPerEntry;
    fits = sat_mul(blocks, block) <= free->bytes && (!free->counts_inodes || free->inodes > 0);
  }
  if (!fits) refused_.fetch_add(1, std::memory_order_relaxed);
  return fits;
}

}  // namespace quellmark
