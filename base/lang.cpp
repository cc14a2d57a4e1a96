/*
 * Holds the process language in one atomic that is set at most once: set_current_lang only
 * succeeds while the value is still 0, and current_lang fills it from the environment on the first
 * read.
 */
#include "base/lang.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/text.h"

namespace quellmark {

namespace {

// 0: not yet set; otherwise 1 + the Lang value.
std::atomic<int> g_lang{0};

}  // namespace

Lang lang_from_text(std::string_view value) {
  std::string v(trim(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The length test rejects a lone "i"; "it_IT.UTF-8" and "IT" give Italian.
  return v.size() > 1 && v.starts_with("it") ? Lang::It : Lang::En;
}

Lang detect_lang() {
  for (const char* name : {"QUELLMARK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (!raw) continue;
    std::string_view value(raw);
    if (!is_valid_utf8(value) || trim(value).empty()) continue;
    return lang_from_text(value);
  }
  return Lang::En;
}

void set_current_lang(Lang lang) {
  int expected = 0;
  g_lang.compare_exchange_strong(expected, 1 + static_cast<int>(lang));
}

Lang current_lang() {
  int v = g_lang.load(std::memory_order_acquire);
  if (v == 0) {
    set_current_lang(detect_lang());
    // Reloaded instead of using detect_lang's result, because a concurrent set may have won the
    // exchange.
    v = g_lang.load(std::memory_order_acquire);
  }
  return static_cast<Lang>(v - 1);
}

}  // namespace quellmark
