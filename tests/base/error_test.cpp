/*
 * Checks Error's two text forms. full() puts the outermost context first, then "Caused by:" with a
 * single cause unnumbered or several numbered from 0, indenting continuation lines under their
 * text. alternate() joins everything with ": ". os() adds the system's description and number.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(Error, FullFormByNumberOfCauses) {
  EXPECT_EQ(Error("plain").full(), "plain");

  auto one = Error("protected process").context("could not resume 1");
  EXPECT_EQ(one.full(), "could not resume 1\n\nCaused by:\n    protected process");

  auto three = Error("inner\nsecond line").context("middle").context("outer").context("top");
  EXPECT_EQ(three.full(),
            "top\n\nCaused by:\n"
            "    0: outer\n"
            "    1: middle\n"
            "    2: inner\n"
            "       second line");
  EXPECT_EQ(three.alternate(), "top: outer: middle: inner\nsecond line");
}

TEST(Error, OsErrorCarriesDescriptionAndNumber) {
  auto e = Error::os(ENOENT).context("opening x");
  EXPECT_EQ(e.alternate(), "opening x: No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

}  // namespace
}  // namespace quellmark
