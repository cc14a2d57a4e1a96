#include "base/text.h"

namespace quellmark {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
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

}  // namespace quellmark
