// The events a trip record keeps, packed for a storm: the runtime loop keeps
// every event it records until the actor's window ends or the trip is
// decided, so what one event costs is paid hundreds of thousands of times.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

// A recorded file event as undo needs it: no executable, no label.
struct KeptEvent {
  enum class Op : uint8_t { Create, Delete, Rename, Modify };
  int64_t ts_ms = 0;
  uint32_t pid = 0;
  Op op = Op::Modify;
  std::string path;  // bytes as the file system names them
  std::string to;    // a rename's target; empty for the other ops

  bool operator==(const KeptEvent&) const = default;
};

// A kept event as it lies in KeptEvents; its paths live as long as they do.
struct KeptEventView {
  int64_t ts_ms = 0;
  uint32_t pid = 0;
  KeptEvent::Op op = KeptEvent::Op::Modify;
  std::string_view path;
  std::string_view to;

  KeptEvent owned() const { return {ts_ms, pid, op, std::string(path), std::string(to)}; }
};

// Events kept in few allocations: their fixed fields in arrays of a
// thousand, their paths one after another beside them. A storm then costs
// memory in proportion to its paths, not a heap block or two per event,
// which the runtime loop would pay for every event it records. The arrays
// come from a pool shared by every KeptEvents of the process over memory
// taken from the system in large blocks: a storm fills megabytes at once,
// and the page faults of filling fresh memory a page at a time would cost
// the loop more than judging the events.
class KeptEvents {
 public:
  KeptEvents() = default;
  KeptEvents(std::initializer_list<KeptEvent> events);

  void add(int64_t ts_ms, uint32_t pid, KeptEvent::Op op, std::string_view path, std::string_view to);
  void push_back(const KeptEvent& e) { add(e.ts_ms, e.pid, e.op, e.path, e.to); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  KeptEventView operator[](size_t i) const;
  KeptEventView front() const { return (*this)[0]; }
  KeptEventView back() const { return (*this)[size_ - 1]; }

  // Forgets the oldest `n` events (all, when there are fewer).
  void drop_front(size_t n);

  std::vector<KeptEvent> to_vector() const;
  bool operator==(const KeptEvents& other) const;

 private:
  static constexpr size_t kPerChunk = 1024;
  // A chunk's paths take at most this much, unless one event alone needs
  // more: with the string's closing zero, 64 KiB, one of the pool's sizes.
  static constexpr size_t kBytesPerChunk = 64 * 1024 - 1;
  struct Entry {
    int64_t ts_ms;
    uint32_t pid;
    uint32_t at;  // of the path in the chunk's bytes; the target follows it
    uint32_t path_size;
    uint32_t to_size;
    KeptEvent::Op op;
  };
  struct Chunk {
    Chunk(size_t first, size_t bytes);
    size_t first;  // the number of its first event, counted from the first ever added
    std::pmr::vector<Entry> entries;
    std::pmr::string bytes;
  };
  const Chunk& chunk_of(size_t number) const;

  std::deque<Chunk> chunks_;
  size_t dropped_ = 0;  // events forgotten since the first ever added
  size_t size_ = 0;
};

}  // namespace quellmark
