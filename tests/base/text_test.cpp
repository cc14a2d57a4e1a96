#include "base/text.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace quellmark {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain", true},
      {"caff\xC3\xA8", "caff\xC3\xA8", true},
      {"a\xFF"
       "b",
       "a" + r + "b", false},
      {"\xE2\x82"
       "x",
       r + "x", false},                    // truncated three-byte sequence: one replacement
      {"\xE2\x82", r, false},              // truncated at the end
      {"\xED\xA0\x80", r + r + r, false},  // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", r + r, false},  // overlong
      // Long ASCII runs around the faults: the checks skip plain text in words.
      {"/Users/someone/project/a\xFF"
       "b/0123456789",
       "/Users/someone/project/a" + r + "b/0123456789", false},
      {"/Users/someone/caff\xC3\xA8/0123456789abc", "/Users/someone/caff\xC3\xA8/0123456789abc", true},
      {"\xC3\xA8\xFF"
       "dir/\xC3\xA8\x80"
       "x",
       "\xC3\xA8" + r + "dir/\xC3\xA8" + r + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    std::string in_place = c.in;
    make_utf8_lossy(in_place);
    EXPECT_EQ(in_place, c.out) << c.in;
  }
}

// Text from outside on its way to a terminal: nothing in it may act on the
// terminal, and everything else is shown as it is.
TEST(TerminalText, EscapesEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string out;
    std::string out_keeping_lines;
  };
  const Case cases[] = {
      {"plain/caffè", "plain/caffè", "plain/caffè"},
      {"\x1b[31mred\x1b]0;title\x07", "\\u{1b}[31mred\\u{1b}]0;title\\u{07}", "\\u{1b}[31mred\\u{1b}]0;title\\u{07}"},
      {"a\nb\tc\rd\x7f", "a\\u{0a}b\\u{09}c\\u{0d}d\\u{7f}", "a\nb\\u{09}c\\u{0d}d\\u{7f}"},
      {std::string("nul\0x", 5), "nul\\u{00}x", "nul\\u{00}x"},
      // C1: U+009B is a whole CSI on many terminals.
      {"\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "\\u{9b}2J\\u{80}\\u{9f}", "\\u{9b}2J\\u{80}\\u{9f}"},
      // Characters whose UTF-8 bytes fall in 0x80-0x9F are no controls.
      {"\xc2\xa0…€ü", "\xc2\xa0…€ü", "\xc2\xa0…€ü"},
      // A lone 0x9B byte is no UTF-8: it is shown as U+FFFD, never sent raw.
      {"x\x9b"
       "31m",
       "x\xEF\xBF\xBD"
       "31m",
       "x\xEF\xBF\xBD"
       "31m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text(c.in), c.out) << c.in;
    EXPECT_EQ(terminal_text(c.in, /*keep_line_feeds=*/true), c.out_keeping_lines) << c.in;
  }
}

TEST(Lang, FromText) {
  struct Case {
    const char* value;
    Lang lang;
  };
  const Case cases[] = {{"IT", Lang::It},    {" it ", Lang::It}, {"italiano", Lang::It},
                        {"it_CH", Lang::It}, {"i", Lang::En},    {"en", Lang::En},
                        {"", Lang::En},      {"de", Lang::En},   {"en_US", Lang::En}};
  for (const auto& c : cases) EXPECT_EQ(lang_from_text(c.value), c.lang) << c.value;
}

TEST(Lang, DetectTakesFirstNonBlankVariable) {
  struct Case {
    const char* quellmark_lang;
    const char* lc_all;
    const char* lang;
    Lang expected;
  };
  const Case cases[] = {
      {"  ", nullptr, "it_IT.UTF-8", Lang::It},
      {nullptr, "C", "it_IT.UTF-8", Lang::En},
      {nullptr, nullptr, nullptr, Lang::En},
      {"it", "C", nullptr, Lang::It},
  };
  for (const auto& c : cases) {
    for (const char* name : {"QUELLMARK_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    if (c.quellmark_lang) setenv("QUELLMARK_LANG", c.quellmark_lang, 1);
    if (c.lc_all) setenv("LC_ALL", c.lc_all, 1);
    if (c.lang) setenv("LANG", c.lang, 1);
    EXPECT_EQ(detect_lang(), c.expected);
  }
}

}  // namespace
}  // namespace quellmark
