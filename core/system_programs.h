// Which programs may be exempt from counting. Trusted programs, recoverable
// commands and git's work in its own repository data are recognised by
// their names, and the watched agent can give any program any name: a copy of
// `rm` saved as ~/bin/mdworker. So an exemption holds only for an executable
// the user cannot have written, one that root owns in folders only root may
// change.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/file_probe.h"

namespace quellmark {

class SystemPrograms {
 public:
  // `files` answers the questions and must outlive this.
  explicit SystemPrograms(FileProbe& files) : files_(&files) {}

  // True when the executable at `exe` is one only root can change
  // (FileProbe::only_root_can_change). Answers are kept per path, so a
  // deletion storm pays one walk up the folders, not one per event. A kept
  // answer cannot turn unsafe: the user cannot make a path that only root
  // may change their own, and what root puts there is root's choice; a path
  // that is not root's becomes so only by root's hand, and until it is
  // asked again its program is merely counted.
  bool contains(std::string_view exe);

 private:
  // Distinct paths kept at most; past it the answers are forgotten and asked
  // again, so that paths made up by the thousand cannot grow memory.
  static constexpr std::size_t kMaxKnown = 4096;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  FileProbe* files_;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> known_;
};

}  // namespace quellmark
