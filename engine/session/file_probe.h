// The detection core's questions about files answered by this system's file
// system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/file_probe.h"

namespace quellmark {

class SystemFileProbe : public FileProbe {
 public:
  // realpath, and for a path beyond the system's path limit (where realpath
  // gives up) a walk from "/" one component at a time.
  std::optional<std::string> real_path(const std::string& path) override;
  bool is_regular_file(const std::string& path) override;
  std::optional<std::string> read_head(const std::string& path, std::size_t size) override;
  std::optional<std::vector<FolderEntry>> list_folder(const std::string& path, std::size_t max) override;
  // platform::root_owned_file, each folder looked at from the one above it.
  bool only_root_can_change(const std::string& path) override;
};

}  // namespace quellmark
