// Text helpers for where bytes leave the process (database, wire, terminal):
// paths are bytes inside the engine, UTF-8 outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellmark {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD, the way a lossy
// decoder does it (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);
// The same in place; a valid string, the usual case, is left untouched.
void make_utf8_lossy(std::string& s);

// `s` without white space (ASCII) at either end.
std::string_view trim(std::string_view s);

// Pids in decimal joined by ", ", as the terminal shows lists of them.
std::string join_pids(const std::vector<uint32_t>& pids);

}  // namespace quellmark
