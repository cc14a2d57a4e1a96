// UTF-8 validity and repair: paths are bytes inside the engine and become
// UTF-8 where they leave it (database, wire, terminal, configuration).
#pragma once

#include <string>
#include <string_view>

namespace quellmark {

bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD, the way a lossy
// decoder does it (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);
// The same in place; a valid string, the usual case, is left untouched.
void make_utf8_lossy(std::string& s);

}  // namespace quellmark
