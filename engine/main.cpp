#include <cstdio>

#include <fmt/format.h>

#include "engine/entry.h"

int main(int argc, char** argv) {
  auto result = quellmark::cli_main(argc, argv);
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", result.error().full());
    return 1;
  }
  return 0;
}
