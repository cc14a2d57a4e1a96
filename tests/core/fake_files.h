// A file system held in memory for the core's tests: regular files with
// their contents, and the real path of each spelling that has one. It keeps
// every path asked about, so tests can see which probes the core makes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file_probe.h"

namespace quellmark::testing {

class FakeFiles : public FileProbe {
 public:
  std::optional<std::string> real_path(const std::string& path) override {
    const auto it = real.find(path);
    return it == real.end() ? std::nullopt : std::optional(it->second);
  }
  bool is_regular_file(const std::string& path) override {
    asked.push_back(path);
    return files.contains(path);
  }
  std::optional<std::string> read_head(const std::string& path, std::size_t size) override {
    asked.push_back(path);
    const auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional(it->second.substr(0, size));
  }

  std::map<std::string, std::string> files;  // regular files by path, with their contents
  std::map<std::string, std::string> real;   // real path by spelling; absent: none
  std::vector<std::string> asked;            // marker candidates probed, in order
};

}  // namespace quellmark::testing
