// Loading config.toml for a session, and turning the configured protected
// folders into the folders that really exist.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/policy.h"
#include "engine/users/users.h"

namespace quellmark {

// A configuration file is read up to this size and refused beyond it: the
// user's file is the agent's to write, and a huge (or sparse) one must not
// take the engine's memory and time.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Reads the configuration at `path`, or at config.toml in `data_dir` when no
// path is given. A missing file at the default place means the built-in
// defaults; a missing given file is an error.
//
// With an `owner` (the engine runs as root for that user), the file is
// looked at, opened and read with the owner's rights, and only a file the
// user could have written or read is used: one that belongs to the owner, or
// one that belongs to root and that the owner may read by its mode bits.
// Otherwise the root engine would read, and quote in its errors, files the
// user has no access to. A link at the path that leads nowhere is an error
// naming the link, never the defaults. Anything but a regular file (a FIFO,
// a device) is refused without being read, and so is a file larger than
// kMaxConfigBytes.
Result<Policy> load_config(const std::optional<std::string>& path, const std::string& data_dir,
                           const std::optional<Owner>& owner = std::nullopt);

// A configuration and the text it was read from; no text for the built-in
// defaults.
struct LoadedConfig {
  Policy policy;
  std::optional<std::string> text;
};

// load_config of config.toml in the open data folder `data` (which the
// user cannot swap for another folder under the engine), naming it
// `data_dir`/config.toml in its errors.
Result<LoadedConfig> load_config_in(const DataFolder& data, const std::string& data_dir,
                                    const std::optional<Owner>& owner);

// The last configuration text a session of the user could run on, kept by
// root in `home`, the user's folder beside the copies that only root can
// write. None when there is none.
std::optional<std::string> last_working_config(const std::string& home);
// Keeps `text` as that configuration, unless it is kept already.
Result<void> keep_working_config(const std::string& home, const std::string& text);

// The protected folders that exist and are folders (symbolic links
// followed), each replaced by its real path, in the given order and without
// repeats.
std::vector<std::string> existing_roots(const std::vector<std::string>& protected_roots);

// A configured protected folder that exists but that the user may not have
// protected, and why, in plain words.
struct RefusedFolder {
  std::string path;  // as configured, "~" expanded
  std::string why;
  bool operator==(const RefusedFolder&) const = default;
};

struct ProtectedFolders {
  std::vector<std::string> roots;  // as existing_roots gives them
  std::vector<RefusedFolder> refused;
};

// existing_roots of `entries`, for `owner`: each is resolved with the
// owner's rights, and a folder that the owner may not read and list, or
// that is another user's, is refused (open_protected_folder says why).
// The engine runs as root, but what it watches and copies for a user must
// be what that user could read: a link the user planted must not make root
// protect, and so copy, a folder beyond the user's reach. Without an owner,
// the engine's own user, nothing is refused.
ProtectedFolders protected_folders(const std::vector<std::string>& entries, const std::optional<Owner>& owner);

}  // namespace quellmark
