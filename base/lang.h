// The message language: English or Italian, fixed once per process before any
// thread starts, read lock-free afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <string_view>

namespace quellmark {

enum class Lang { En, It };

// The process-wide language. A read before any write initialises it with
// detect_lang() and keeps that result; a write after that is dropped.
Lang current_lang();
void set_current_lang(Lang lang);

// From QUELLMARK_LANG, LC_ALL, LC_MESSAGES, LANG: the first that is set, valid
// UTF-8 and not blank decides; English when none does.
Lang detect_lang();

// Italian when `value`, trimmed and ASCII-lower-cased, is longer than one
// character and begins with "it"; English otherwise.
Lang lang_from_text(std::string_view value);

// Picks the text of the current language: English first, then Italian.
inline const char* tr(const char* en, const char* it) { return current_lang() == Lang::It ? it : en; }

// Formats the text of `lang` with `args`. Both texts are checked by the
// compiler against the arguments, so a placeholder slip in the Italian text
// fails the build instead of throwing the first time someone runs in Italian.
template <typename... Args>
std::string tr_format(Lang lang, fmt::format_string<Args...> en, fmt::format_string<Args...> it, Args&&... args) {
  return fmt::format(lang == Lang::It ? it : en, std::forward<Args>(args)...);
}

// The same in the process's language.
template <typename... Args>
std::string tr_format(fmt::format_string<Args...> en, fmt::format_string<Args...> it, Args&&... args) {
  return tr_format(current_lang(), en, it, std::forward<Args>(args)...);
}

}  // namespace quellmark
