// Text helpers for where bytes leave the process (database, wire, terminal):
// paths are bytes inside the engine, UTF-8 outside it.
#pragma once

#include <string>
#include <string_view>

namespace quellmark {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD, the way a lossy
// decoder does it (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);

}  // namespace quellmark
