// The ids a process started for a user runs with.
#pragma once

#include <cstdint>
#include <vector>

namespace quellmark {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups, `gid` included
};

}  // namespace quellmark
