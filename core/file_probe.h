// What the detection core needs to know about files on disk: the real
// spelling of a configured folder, whether a rebuildable folder's marker
// file is there, and whether a program is one the user cannot have written. The engine supplies the answers, as it
// supplies processes through a ProcSource, so the core itself never touches the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quellmark {

// Called synchronously on the thread that asks the core (for the trip engine,
// the runtime thread), so answers should be quick. None of the operations
// fails: a path that cannot be looked at gives the negative answer.
class FileProbe {
 public:
  virtual ~FileProbe() = default;

  // The real path of `path` as realpath gives it (absolute, symbolic links
  // resolved), also for paths longer than the system's path limit. None
  // when the path does not exist, cannot be searched or holds a NUL byte.
  virtual std::optional<std::string> real_path(const std::string& path) = 0;

  // True when `path` names a regular file (symbolic links followed).
  virtual bool is_regular_file(const std::string& path) = 0;

  // The first `size` bytes of the regular file at `path` (symbolic links
  // followed), fewer when the file is shorter; none when it is no regular
  // file or cannot be read. Never blocks: the path may be one that a watched
  // program planted, so a FIFO or a device under that name is never read.
  virtual std::optional<std::string> read_head(const std::string& path, std::size_t size) = 0;

  struct FolderEntry {
    std::string name;
    // A folder a walk may enter: never a link, nor a folder on another file
    // system (a walk of a user's folder must not wander into a mount that
    // could keep it waiting).
    bool is_folder = false;
  };

  // At most `max` entries of the folder at `path`, in no particular order;
  // none when `path` is no folder (a link to one included) or cannot be read.
  virtual std::optional<std::vector<FolderEntry>> list_folder(const std::string& path, std::size_t max) = 0;

  // True when `path` is a regular file that root owns and only root may
  // change, in folders that only root may change all the way up from "/"
  // (one open to all counts when sticky: there only root may rename or
  // remove what is root's). No symbolic link is followed on the way. A
  // program there is one the watched user cannot have written.
  virtual bool only_root_can_change(const std::string& path) = 0;
};

}  // namespace quellmark
