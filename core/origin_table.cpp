#include "core/origin_table.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

namespace quellmark {

namespace {

constexpr size_t kFirstSlots = 64;
// Overtaken settings are swept out once they could make the queue this much
// longer than twice the paths: rarely enough to cost nothing per setting.
constexpr size_t kSettingsSlack = 64;

}  // namespace

OriginTable::OriginTable(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

uint64_t OriginTable::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

size_t OriginTable::probe(std::string_view key, uint64_t hash) const {
  for (size_t i = hash & mask();; i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0 || (slot.hash == hash && entries_[slot.entry - 1].key == key)) return i;
  }
}

size_t OriginTable::slot_of(uint32_t index) const {
  size_t i = entries_[index].hash & mask();
  while (slots_[i].entry != index + 1) i = (i + 1) & mask();
  return i;
}

PathOrigin* OriginTable::find(std::string_view key) {
  if (size_ == 0) return nullptr;
  const Slot& slot = slots_[probe(key, hash_of(key))];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].origin;
}

void OriginTable::set(std::string_view key, PathOrigin origin) {
  if (slots_.empty()) slots_.resize(kFirstSlots);
  const uint64_t hash = hash_of(key);
  size_t i = probe(key, hash);
  if (slots_[i].entry == 0) {
    if (size_ >= capacity_) {
      forget_oldest();
      i = probe(key, hash);  // the freed slot may lie on the way
    }
    if (2 * (size_ + 1) > slots_.size()) {
      grow();
      i = probe(key, hash);
    }
    uint32_t index;
    if (!free_entries_.empty()) {
      index = free_entries_.back();
      free_entries_.pop_back();
      entries_[index].key.assign(key);
      entries_[index].hash = hash;
    } else {
      index = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{std::string(key), hash, 0, {}});
    }
    slots_[i] = Slot{hash, index + 1};
    ++size_;
  }
  const uint32_t index = slots_[i].entry - 1;
  Entry& entry = entries_[index];
  entry.serial = ++serial_;
  entry.origin = std::move(origin);
  settings_.push_back({entry.serial, index});
  if (settings_.size() > 2 * size_ + kSettingsSlack) compact();
}

void OriginTable::forget_oldest() {
  while (!settings_.empty()) {
    const Setting oldest = settings_.front();
    settings_.pop_front();
    // Set again since (or gone and its place reused): a later setting stands.
    if (entries_[oldest.entry].serial != oldest.serial) continue;
    erase_slot(slot_of(oldest.entry));
    return;
  }
}

void OriginTable::compact() {
  std::erase_if(settings_, [&](const Setting& s) { return entries_[s.entry].serial != s.serial; });
}

void OriginTable::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    size_t i = slot.hash & mask();
    while (slots_[i].entry != 0) i = (i + 1) & mask();
    slots_[i] = slot;
  }
}

// Linear probing without tombstones: the slots after the freed one move back
// when the freed one lies on their way from their home slot.
void OriginTable::erase_slot(size_t slot) {
  const uint32_t index = slots_[slot].entry - 1;
  Entry& entry = entries_[index];
  entry.serial = 0;
  entry.origin.from.clear();
  free_entries_.push_back(index);
  --size_;

  size_t hole = slot;
  for (size_t next = (hole + 1) & mask(); slots_[next].entry != 0; next = (next + 1) & mask()) {
    const size_t home = slots_[next].hash & mask();
    // Whether `home` lies cyclically in (hole, next]: then the entry stays.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
}

}  // namespace quellmark
