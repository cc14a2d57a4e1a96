// UTF-8 validity for the core, which cannot use the engine's text helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace quellmark::utf8 {

inline bool valid(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace quellmark::utf8
