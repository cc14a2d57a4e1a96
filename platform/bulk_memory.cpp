#include "platform/bulk_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace quellmark::platform {

namespace {

constexpr size_t kBlock = size_t{2} << 20;
// Larger allocations are mapped on their own, so that freeing them gives
// them back; a block is shared only by smaller ones.
constexpr size_t kLargest = kBlock / 2;

size_t round_up(size_t bytes, size_t to) { return (bytes + to - 1) / to * to; }

// `bytes` (a multiple of kBlock) of fresh memory at an address that is a
// multiple of kBlock, so that each block can be one huge page.
void* map_aligned(size_t bytes) {
  const size_t span = bytes + kBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kBlock);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const uintptr_t end = start + span; end > aligned + bytes) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  }
  void* out = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Only advice: where the system keeps huge pages for those who ask (the
  // usual setting), it backs the block with one; elsewhere pages it is.
  (void)::madvise(out, bytes, MADV_HUGEPAGE);
#endif
  return out;
}

class BulkMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (bytes > kLargest) return map_aligned(round_up(bytes, kBlock));
    std::lock_guard lock(mutex_);
    uintptr_t at = round_up(next_, alignment);
    if (next_ == 0 || at + bytes > end_) {
      // What is left of the current block stays unused: a small part of it.
      next_ = reinterpret_cast<uintptr_t>(map_aligned(kBlock));
      end_ = next_ + kBlock;
      at = round_up(next_, alignment);
    }
    next_ = at + bytes;
    return reinterpret_cast<void*>(at);
  }

  void do_deallocate(void* p, size_t bytes, size_t) override {
    if (bytes > kLargest) ::munmap(p, round_up(bytes, kBlock));
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::mutex mutex_;
  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
};

}  // namespace

std::pmr::memory_resource& bulk_memory() {
  // Never destroyed: memory from it may be freed by objects that outlive
  // every static destructor.
  static auto* memory = new BulkMemory();
  return *memory;
}

}  // namespace quellmark::platform
