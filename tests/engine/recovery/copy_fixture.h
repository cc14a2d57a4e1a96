// Folder copies laid out by hand the way folder_snapshot leaves them in a
// copy home: "snapshots-cp/<time>-<safe name>" with its files, and its mark.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"

namespace quellmark::testing {

enum class Mark { Complete, Incomplete, None };

// The copy of `root` taken at `ts` in `copy_home`, holding `files` (paths
// relative to the root); returns its folder.
inline std::string plant_copy(const std::string& copy_home, const std::string& root, int64_t ts,
                              const std::map<std::string, std::string>& files = {}, Mark mark = Mark::Complete) {
  const std::string name = fmt::format("{}-{}", ts, snapshot_safe_name(root));
  auto copies = open_copies_folder(copy_home, /*create=*/true);
  EXPECT_TRUE(copies) << copies.error().full();
  const std::string location = copy_home + "/snapshots-cp/" + name;
  std::filesystem::create_directories(location);
  for (const auto& [rel, content] : files) {
    const std::filesystem::path path = location + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  if (mark != Mark::None && copies) {
    auto written = write_copy_mark(copies->get(), name, CopyMark{ts, root, mark == Mark::Complete});
    EXPECT_TRUE(written) << written.error().full();
  }
  return location;
}

}  // namespace quellmark::testing
