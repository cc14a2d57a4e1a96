// Runs a check in a given message language. The language is fixed once per
// process, so the check runs in a fresh copy of the test program (the
// "threadsafe" death-test style re-runs the binary) with QUELLMARK_LANG set.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/lang.h"

namespace quellmark::testing {

// `check` returns what went wrong, or the empty text. It runs only in the
// child, which ends without unwinding: it must create and remove its own
// files inside its own scope (a TempDir declared in it).
inline void expect_in_language(Lang lang, const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* old = std::getenv("QUELLMARK_LANG");
  std::string saved = old != nullptr ? old : "";
  setenv("QUELLMARK_LANG", lang == Lang::It ? "it" : "en", 1);
  EXPECT_EXIT(
      {
        std::string problem = current_lang() == lang ? check() : "language not applied";
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  if (old != nullptr) {
    setenv("QUELLMARK_LANG", saved.c_str(), 1);
  } else {
    unsetenv("QUELLMARK_LANG");
  }
}

}  // namespace quellmark::testing
