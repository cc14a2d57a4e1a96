// What an actor's own events tell about paths: which files it made, moved
// aside or moved in. The trip engine asks it for every deletion, and most
// deletions are of files from before, which the table does not hold: a
// lookup probes a flat array of hashes and reaches an entry only when a hash
// matches. The table keeps what it learns for as long as the actor lives,
// up to a fixed number of paths; past that, the path set longest ago is
// forgotten first, and a forgotten file counts when deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

struct PathOrigin {
  enum class Kind : uint8_t {
    Made,       // the actor created the file there (or moved one it had made there)
    Vacated,    // the actor moved away or deleted what was there
    MovedFrom,  // the actor moved there what was at `from`
    Replaced,   // the actor put its own file over one that was there: nothing to tell
  };
  Kind kind = Kind::Made;
  std::string from;  // MovedFrom only
};

class OriginTable {
 public:
  // Holds at most `capacity` paths; at least one.
  explicit OriginTable(size_t capacity);

  // The origin of `key`; null when the table holds none. Valid until the
  // table is next changed.
  PathOrigin* find(std::string_view key);

  // Sets the origin of `key`. When the table is full and does not hold
  // `key`, the path whose origin was set longest ago makes room.
  void set(std::string_view key, PathOrigin origin);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t entry = 0;  // index into entries_ plus one; 0: empty
  };
  struct Entry {
    std::string key;
    uint64_t hash = 0;    // of the key, so that forgetting it reads no key
    uint64_t serial = 0;  // of the latest setting; 0: free
    PathOrigin origin;
  };
  struct Setting {
    uint64_t serial;
    uint32_t entry;
  };

  static uint64_t hash_of(std::string_view key);
  size_t mask() const { return slots_.size() - 1; }
  // The slot holding `key`, or the empty slot where it would go.
  size_t probe(std::string_view key, uint64_t hash) const;
  // The slot holding entry `index`.
  size_t slot_of(uint32_t index) const;
  void grow();
  void erase_slot(size_t slot);
  void forget_oldest();
  // Drops the settings that a later one of the same path overtook.
  void compact();

  size_t capacity_;
  std::vector<Slot> slots_;  // a power of two, at most half full; linear probing
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_entries_;
  // Oldest first, with the overtaken ones among them (at most as many again
  // as there are paths, and a few).
  std::deque<Setting> settings_;
  uint64_t serial_ = 0;
  size_t size_ = 0;
};

}  // namespace quellmark
