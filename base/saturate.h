// Unsigned arithmetic on times that stops at the ends instead of wrapping.
// Events replayed from a capture carry the time 0: a window's cutoff of
// "0 minus ten seconds" must be 0, not a time far in the future that would
// drop every counted event and never let the window trip.
#pragma once

#include <cstdint>
#include <limits>

namespace quellmark {

constexpr uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace quellmark
