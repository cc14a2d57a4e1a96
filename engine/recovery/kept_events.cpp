#include "engine/recovery/kept_events.h"

#include <algorithm>
#include <iterator>

#include "base/guarded.h"
#include "platform/bulk_memory.h"

namespace quellmark {

namespace {

// The pool of every KeptEvents: an event's arrays are freed by whichever
// thread drops the record last (an undo's, a session's end), so it is one
// lock around a pool that has none of its own. Never destroyed, as the
// records handed between sessions may outlive every static destructor.
class KeptMemory final : public std::pmr::memory_resource {
 public:
  static std::pmr::memory_resource* get() {
    static auto* memory = new KeptMemory();
    return memory;
  }

 private:
  // A chunk's arrays come in two sizes, both pooled; the pool takes them
  // from the blocks a few at a time.
  KeptMemory()
      : pool_(std::pmr::pool_options{.max_blocks_per_chunk = 8, .largest_required_pool_block = 64 * 1024},
              &platform::bulk_memory()) {}

  void* do_allocate(size_t bytes, size_t alignment) override {
    return pool_.with_lock([&](auto& pool) { return pool.allocate(bytes, alignment); });
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    pool_.with_lock([&](auto& pool) { pool.deallocate(p, bytes, alignment); });
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  Guarded<std::pmr::unsynchronized_pool_resource> pool_;
};

}  // namespace

KeptEvents::Chunk::Chunk(size_t first, size_t bytes)
    : first(first),
      entries(KeptMemory::get()),
      // Paths longer than a chunk holds are no size the pool keeps: memory of
      // their own, given back when they go.
      bytes(bytes > kBytesPerChunk ? std::pmr::new_delete_resource() : KeptMemory::get()) {
  entries.reserve(kPerChunk);
  this->bytes.reserve(bytes);
}

KeptEvents::KeptEvents(std::initializer_list<KeptEvent> events) {
  for (const KeptEvent& e : events) push_back(e);
}

void KeptEvents::add(int64_t ts_ms, uint32_t pid, KeptEvent::Op op, std::string_view path, std::string_view to) {
  const size_t need = path.size() + to.size();
  if (chunks_.empty() || chunks_.back().entries.size() == kPerChunk ||
      chunks_.back().bytes.size() + need > kBytesPerChunk) {
    // A chunk never grows past its first size, so its arrays stay in the
    // pool's few sizes; an event that needs more than that has one alone.
    chunks_.emplace_back(dropped_ + size_, std::max(kBytesPerChunk, need));
  }
  Chunk& chunk = chunks_.back();
  chunk.entries.push_back(Entry{ts_ms, pid, static_cast<uint32_t>(chunk.bytes.size()),
                                static_cast<uint32_t>(path.size()), static_cast<uint32_t>(to.size()), op});
  chunk.bytes.append(path);
  chunk.bytes.append(to);
  ++size_;
}

const KeptEvents::Chunk& KeptEvents::chunk_of(size_t number) const {
  const auto after =
      std::upper_bound(chunks_.begin(), chunks_.end(), number, [](size_t n, const Chunk& c) { return n < c.first; });
  return *std::prev(after);
}

KeptEventView KeptEvents::operator[](size_t i) const {
  const size_t number = dropped_ + i;
  const Chunk& chunk = chunk_of(number);
  const Entry& e = chunk.entries[number - chunk.first];
  const std::string_view bytes(chunk.bytes);
  return {e.ts_ms, e.pid, e.op, bytes.substr(e.at, e.path_size), bytes.substr(e.at + e.path_size, e.to_size)};
}

void KeptEvents::drop_front(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  dropped_ += n;
  while (!chunks_.empty() && chunks_.front().first + chunks_.front().entries.size() <= dropped_) chunks_.pop_front();
}

std::vector<KeptEvent> KeptEvents::to_vector() const {
  std::vector<KeptEvent> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back((*this)[i].owned());
  return out;
}

bool KeptEvents::operator==(const KeptEvents& other) const {
  if (size_ != other.size_) return false;
  for (size_t i = 0; i < size_; ++i) {
    const KeptEventView a = (*this)[i];
    const KeptEventView b = other[i];
    if (a.ts_ms != b.ts_ms || a.pid != b.pid || a.op != b.op || a.path != b.path || a.to != b.to) return false;
  }
  return true;
}

}  // namespace quellmark
