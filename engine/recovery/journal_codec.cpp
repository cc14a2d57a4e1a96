/*
 * Turns a TripRecord into a journal and back: the magic mark, then framed records made of a 4-byte
 * payload length, a type byte, the payload and a 64-bit checksum of type and payload. Out writes
 * little-endian numbers and length-prefixed strings, and In reads them back with bounds checks.
 * each_record walks the frames and hands each one that checks out to a callback, stopping at the
 * first one that does not. decode requires the header to come first, then accepts event and
 * counter records in any mix, and records from when events may be missing if the walk ends early.
 */
#include "engine/recovery/journal_codec.h"

#include <type_traits>
#include <utility>

namespace quellmark::journal {

namespace {

// Type byte of each framed record.
constexpr char kHeader = 'H';
constexpr char kEvent = 'E';
constexpr char kCounters = 'C';

// 64-bit FNV-1a over the bytes; each_record recomputes it to detect damaged records.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Little-endian fixed-width fields and length-prefixed strings.
class Out {
 public:
  template <typename T>
  void num(T v) {
    // Going through the unsigned type keeps the shifts defined for negatives: int32_t -1 is
    // written as ff ff ff ff.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  void text(std::string_view s) {
    num(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class In {
 public:
  explicit In(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool num(T& v) {
    // With too few bytes left nothing is consumed and v is left unchanged.
    if (bytes_.size() < sizeof(T)) return false;
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    v = static_cast<T>(u);
    bytes_.remove_prefix(sizeof(T));
    return true;
  }
  bool text(std::string& s) {
    uint32_t n = 0;
    // A length larger than what remains is refused instead of being read past the end.
    if (!num(n) || bytes_.size() < n) return false;
    s.assign(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return true;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// One framed record: its length, its type, its payload and a checksum of
// type and payload.
std::string frame(char type, std::string_view payload) {
  Out out;
  // The length counts the payload only: a 10-byte payload makes a 4+1+10+8 = 23-byte record.
  out.num(static_cast<uint32_t>(payload.size()));
  std::string body(1, type);
  body.append(payload);
  std::string bytes = out.take();
  bytes += body;
  Out sum;
  sum.num(fnv1a(body));
  bytes += sum.take();
  return bytes;
}

std::string header_record(const TripRecord& r) {
  Out out;
  out.num(r.id);
  out.num(r.actor_pid);
  out.num(r.ts_ms);
  out.num(r.first_event_ms);
  // A presence byte followed by a value that is always written keeps the header layout fixed
  // whether the value is set or not.
  out.num(static_cast<uint8_t>(r.missing_until_ms.has_value()));
  out.num(r.missing_until_ms.value_or(0));
  out.num(static_cast<uint32_t>(r.roots.size()));
  for (const auto& root : r.roots) out.text(root);
  return frame(kHeader, out.take());
}

std::string event_record(const KeptEventView& e) {
  Out out;
  out.num(e.ts_ms);
  out.num(e.pid);
  out.num(static_cast<uint8_t>(e.op));
  out.text(e.path);
  out.text(e.to);
  return frame(kEvent, out.take());
}

std::string counters_record(const TripRecord& r) {
  Out out;
  out.num(r.left_out);
  out.num(static_cast<uint8_t>(r.missing_from_ms.has_value()));
  out.num(r.missing_from_ms.value_or(0));
  return frame(kCounters, out.take());
}

bool parse_header(std::string_view payload, TripRecord& r) {
  In in(payload);
  uint8_t has_until = 0;
  int64_t until = 0;
  uint32_t roots = 0;
  if (!in.num(r.id) || !in.num(r.actor_pid) || !in.num(r.ts_ms) || !in.num(r.first_event_ms) || !in.num(has_until) ||
      !in.num(until) || !in.num(roots)) {
    return false;
  }
  // Without the presence flag the field stays unset, even if the stored value is nonzero.
  if (has_until) r.missing_until_ms = until;
  for (uint32_t i = 0; i < roots; ++i) {
    std::string root;
    if (!in.text(root)) return false;
    r.roots.push_back(std::move(root));
  }
  return in.done();
}

bool parse_event(std::string_view payload, KeptEvent& e) {
  In in(payload);
  uint8_t op = 0;
  // Op has four values, 0 to 3, so any larger byte is refused before the cast.
  if (!in.num(e.ts_ms) || !in.num(e.pid) || !in.num(op) || op > 3 || !in.text(e.path) || !in.text(e.to)) return false;
  e.op = static_cast<KeptEvent::Op>(op);
  return in.done();
}

bool parse_counters(std::string_view payload, TripRecord& r) {
  In in(payload);
  uint8_t has_from = 0;
  int64_t from = 0;
  if (!in.num(r.left_out) || !in.num(has_from) || !in.num(from)) return false;
  // Each counters record replaces the previous one, so the last record read wins.
  r.missing_from_ms = has_from ? std::optional(from) : std::nullopt;
  return in.done();
}

// Calls `take` with each whole record in order; returns false when the
// bytes end inside a record or a record does not check out.
template <typename Take>
bool each_record(std::string_view bytes, const Take& take) {
  // Bytes without the magic mark yield no records at all.
  if (!bytes.starts_with(kMagic)) return false;
  bytes.remove_prefix(kMagic.size());
  while (!bytes.empty()) {
    In in(bytes);
    uint32_t length = 0;
    // Refuses an oversized length, or a length whose whole record is not yet in the bytes.
    if (!in.num(length) || length > kRecordMax || bytes.size() < 4 + 1 + size_t{length} + 8) return false;
    const std::string_view body = bytes.substr(4, 1 + size_t{length});
    In sum_in(bytes.substr(5 + length, 8));
    uint64_t sum = 0;
    // This read cannot fail, since the check above guarantees the 8 checksum bytes are present.
    sum_in.num(sum);
    if (sum != fnv1a(body)) return false;
    // A callback refusal stops the walk the same way a bad checksum does.
    if (!take(body[0], body.substr(1))) return false;
    bytes.remove_prefix(4 + 1 + size_t{length} + 8);
  }
  return true;
}

}  // namespace

std::string encode(const TripRecord& record) {
  std::string bytes(kMagic);
  bytes += header_record(record);
  for (size_t i = 0; i < record.events.size(); ++i) bytes += event_record(record.events[i]);
  bytes += counters_record(record);
  return bytes;
}

std::string encode_since(const TripRecord& record, size_t from_event) {
  std::string bytes;
  for (size_t i = from_event; i < record.events.size(); ++i) bytes += event_record(record.events[i]);
  bytes += counters_record(record);
  return bytes;
}

std::optional<TripRecord> decode(std::string_view bytes) {
  TripRecord record;
  bool headed = false;
  const bool whole = each_record(bytes, [&](char type, std::string_view payload) {
    // Only a header is accepted as the first record; anything else ends the decode without a
    // record.
    if (!headed) return type == kHeader && (headed = parse_header(payload, record));
    if (type == kEvent) {
      KeptEvent e;
      if (!parse_event(payload, e)) return false;
      record.events.push_back(e);
      return true;
    }
    // After the header, any record that is not an event must be counters, or the walk stops.
    return type == kCounters && parse_counters(payload, record);
  });
  if (!headed) return std::nullopt;
  // A cut-short journal whose last counters did not already give a start marks events missing from
  // the last event read, or from first_event_ms when no event was read.
  if (!whole && !record.missing_from_ms) {
    // Cut short: what follows the last event read may be missing.
    record.missing_from_ms = record.events.empty() ? record.first_event_ms : record.events.back().ts_ms;
  }
  return record;
}

std::optional<TripRecord> decode_header(std::string_view bytes) {
  TripRecord record;
  bool headed = false;
  (void)each_record(bytes, [&](char type, std::string_view payload) {
    // Refusing the next record stops the walk, so bytes past the header are neither checked nor
    // needed.
    if (headed) return false;  // the header is all that is wanted
    return type == kHeader && (headed = parse_header(payload, record));
  });
  if (!headed) return std::nullopt;
  return record;
}

}  // namespace quellmark::journal
