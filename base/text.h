// Text helpers for where bytes leave the process (database, wire, terminal):
// paths are bytes inside the engine, UTF-8 outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace quellmark {

// `s` without white space (ASCII) at either end.
std::string_view trim(std::string_view s);

// Pids in decimal joined by ", ", as the terminal shows lists of them.
std::string join_pids(const std::vector<uint32_t>& pids);

// A character a terminal may act on instead of showing: C0 (U+0000 to
// U+001F), DEL and C1 (U+0080 to U+009F, where U+009B alone starts an escape
// sequence on many terminals).
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The one way this system writes a control character as text: "\u{1b}".
void append_control_escape(std::string& out, char32_t c);

// The C1 character encoded at `s[i]` (two bytes, 0xC2 then 0x80 to 0x9F), or
// none. Text that is otherwise handled byte by byte finds C1 with it.
std::optional<char32_t> c1_at(std::string_view s, size_t i);

// Text from outside (a file name, a process's name or output, a database
// row) made safe to print on a terminal: bytes that are not UTF-8 become
// U+FFFD and every control character is escaped, so that nothing in it can
// move the cursor, retitle the window or start an escape sequence. With
// `keep_line_feeds`, line feeds stay: for multi-line messages whose lines the
// caller laid out itself.
std::string terminal_text(std::string_view text, bool keep_line_feeds = false);

// One line to standard error, as terminal_text makes it: lines quote names
// of folders, programs and users from outside, and escaped, none of them can
// split a line or reach a terminal (or one reading a service's log) as a
// command.
void say_line(std::string_view line, bool keep_line_feeds = false);

}  // namespace quellmark
