#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/entry.h"

int main(int argc, char** argv) {
  auto result = quellmark::cli_main(argc, argv);
  if (!result) {
    std::fflush(stdout);
    // An error may quote a file name or a configuration line: escaped, it
    // cannot drive the terminal it is printed on.
    const std::string text = quellmark::terminal_text(result.error().full(), /*keep_line_feeds=*/true);
    std::fputs(fmt::format("Error: {}\n", text).c_str(), stderr);
    return 1;
  }
  return 0;
}
