// Splitting text into words at white space the way Unicode defines it
// (runs count as one separator; no empty words). Command lines and `ps`
// output are split this way; bytes that are not UTF-8 are never white space.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace quellmark::words {

// The byte length of the white-space character at `i`, or 0 when there is none.
constexpr std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (left < 3) return 0;
  const unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xe1) return c1 == 0x9a && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xe2 && c1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf ? 3 : 0;
  }
  if (c == 0xe2) return c1 == 0x81 && c2 == 0x9f ? 3 : 0;  // U+205F
  if (c == 0xe3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Takes the next word off the front of `rest`; false when only white space is left.
constexpr bool next(std::string_view& rest, std::string_view& word) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::size_t n = space_at(rest, i);
    if (n == 0) break;
    i += n;
  }
  if (i == rest.size()) {
    rest = {};
    return false;
  }
  std::size_t end = i;
  while (end < rest.size() && space_at(rest, end) == 0) ++end;
  word = rest.substr(i, end - i);
  rest.remove_prefix(end);
  return true;
}

// `word` read whole as a decimal number of type T (a sign only where T has
// one); none when anything else is in it or the number does not fit.
template <typename T>
std::optional<T> number(std::string_view word) {
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

}  // namespace quellmark::words
