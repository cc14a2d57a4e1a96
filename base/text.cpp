#include "base/text.h"

#include <cstdio>

#include <fmt/format.h>

namespace quellmark {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // Once a non-blank character is found, find_last_not_of also succeeds; "  ab " gives b=2,
  // last=3, length 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string join_pids(const std::vector<uint32_t>& pids) {
  std::string out;
  for (uint32_t pid : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(pid);
  }
  return out;
}

void append_control_escape(std::string& out, char32_t c) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:02x}}}", static_cast<uint32_t>(c));
}

std::optional<char32_t> c1_at(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || static_cast<unsigned char>(s[i]) != 0xC2) return std::nullopt;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  // C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F, so the code point
  // equals that second byte.
  if (next < 0x80 || next > 0x9F) return std::nullopt;
  return static_cast<char32_t>(next);
}

std::string terminal_text(std::string_view text, bool keep_line_feeds) {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const auto c1 = c1_at(text, i)) {
      append_control_escape(out, *c1);
      // Skips the second byte of the C1 pair just escaped.
      ++i;
    } else if (c < 0x80 && is_control(c) && !(keep_line_feeds && c == '\n')) {
      append_control_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void say_line(std::string_view line, bool keep_line_feeds) {
  std::fputs((terminal_text(line, keep_line_feeds) + "\n").c_str(), stderr);
}

}  // namespace quellmark
