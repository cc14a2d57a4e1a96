// Runs a built program and captures what it printed, for end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellmark::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal when killed by one
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with nullopt, removed) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::string cwd;  // empty: the test's own
  int timeout_secs = 120;
};

// Runs `program` with `args` (argv[1..]) and waits for it to end.
RunResult run_binary(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The engine built beside the tests.
inline RunResult run_engine(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return run_binary(QUELLMARK_ENGINE_PATH, args, options);
}

}  // namespace quellmark::testing
