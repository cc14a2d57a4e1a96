// Text helpers for where bytes leave the process (database, wire, terminal):
// paths are bytes inside the engine, UTF-8 outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace quellmark {

// `s` without white space (ASCII) at either end.
std::string_view trim(std::string_view s);

// Pids in decimal joined by ", ", as the terminal shows lists of them.
std::string join_pids(const std::vector<uint32_t>& pids);

}  // namespace quellmark
