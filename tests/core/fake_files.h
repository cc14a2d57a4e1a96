// A file system held in memory for the core's tests: regular files with
// their contents, the real path of each spelling that has one, and the
// programs only root can change. It keeps every path asked about, so tests
// can see which probes the core makes.
#pragma once

#include <map>
#include <optional>
#include <set>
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

  // The folder's children: the files and folders below it, one level down.
  std::optional<std::vector<FolderEntry>> list_folder(const std::string& path, std::size_t max) override {
    listed.push_back(path);
    if (!folders.contains(path)) return std::nullopt;
    std::map<std::string, bool> children;  // name, is a folder
    const auto add = [&](const std::string& p, bool is_folder) {
      if (!p.starts_with(path + "/")) return;
      const std::string rest = p.substr(path.size() + 1);
      const size_t slash = rest.find('/');
      children[rest.substr(0, slash)] |= is_folder || slash != std::string::npos;
    };
    for (const auto& [p, content] : files) add(p, false);
    for (const auto& p : folders) add(p, true);
    std::vector<FolderEntry> out;
    for (const auto& [name, is_folder] : children) {
      if (out.size() == max) break;
      out.push_back({name, is_folder});
    }
    return out;
  }

  bool only_root_can_change(const std::string& path) override {
    ++owner_checks[path];
    return root_owned.contains(path);
  }

  // A file at `path` with its folders.
  void add_file(const std::string& path, std::string content = {}) {
    files[path] = std::move(content);
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      folders.insert(path.substr(0, slash));
    }
  }

  std::map<std::string, std::string> files;  // regular files by path, with their contents
  std::set<std::string> folders;             // folders by path (list_folder lists only these)
  std::vector<std::string> listed;           // folders listed, in order
  std::map<std::string, std::string> real;   // real path by spelling; absent: none
  std::vector<std::string> asked;            // marker candidates probed, in order
  std::set<std::string> root_owned;          // executables only root can change
  std::map<std::string, int> owner_checks;   // how often each was asked about
};

}  // namespace quellmark::testing
