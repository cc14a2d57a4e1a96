// The bytes of a trip's journal: a mark, then framed records (the header,
// one per event, the counters as they stood after each append), each with
// its length and a checksum. A reader trusts a file only as far as whole
// records that check out go, so a journal cut short (a crash while
// appending, a full disk) reads as the part that was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/recovery/trip_record.h"

namespace quellmark::journal {

inline constexpr std::string_view kMagic = "QMJRNL1\n";
// A path is at most a few kilobytes; a record beyond this is damage.
inline constexpr uint32_t kRecordMax = 1u << 20;
// The mark and the header fit in this many bytes from the start.
inline constexpr size_t kHeaderBytesMax = kMagic.size() + 4 + 1 + kRecordMax + 8;

// A whole journal of `record`: the mark, its header, every event and its
// counters.
std::string encode(const TripRecord& record);

// What an append adds to a journal that holds `record`'s first `from_event`
// events: the events after them, and the counters as they stand now. The
// counters go last, so that a reader meets them after every event they
// count.
std::string encode_since(const TripRecord& record, size_t from_event);

// The record the bytes prove: none without the mark and a header. Bytes that
// end inside a record, or a record that does not check out, end it there,
// and it says from when events may be missing.
std::optional<TripRecord> decode(std::string_view bytes);

// The record's header alone (no events, no counters), from the first
// kHeaderBytesMax bytes or more; none without one.
std::optional<TripRecord> decode_header(std::string_view bytes);

}  // namespace quellmark::journal
