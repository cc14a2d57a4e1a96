// The app's edit of the engine's configuration file: it changes the one value
// `scope.protected` in the text of config.toml and keeps every other byte, so
// the user's comments, layout and other settings survive. The file is found
// and read here; writing it atomically is the caller's (app/qt/config_file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/wire.h"
#include "base/error.h"

namespace quellmark::app {

// config.toml in ".quellmark" of `home`.
std::string configPath(std::string_view home);

// The file's text; nothing when it does not exist. A file that exists but
// cannot be read, is not a regular file or is not UTF-8 is an error:
// replacing it with a fresh table would lose the user's settings.
Result<std::optional<std::string>> readConfigText(const std::string& path);

// The folders written as a TOML array of basic strings: "[]", or "[", one
// line per folder (four spaces, the quoted text, a comma) and "]", the lines
// separated by `eol`. A folder below `home` is written with "~". A folder
// that is not UTF-8 cannot be written and is an error.
Result<std::string> protectedArray(const std::vector<std::string>& folders, std::string_view home,
                                   std::string_view eol);

// `text` with `scope.protected` set to `folders`, wherever the table or key
// stands: under a "[scope]" header (however spelled), as a dotted key, in an
// inline table or in the array form of the table. Without any scope the
// table is appended. Fails when the text cannot be scanned as TOML, or when
// the result would not read back as a configuration while `text` did.
Result<std::string> withProtected(std::string_view text, const std::vector<std::string>& folders,
                                  std::string_view home);

// The protected list as the file states it: the defaults when the file is
// missing; when it cannot be parsed, the service's list from `status`; an
// error when it cannot be read, or cannot be parsed and there is no status.
Result<std::vector<std::string>> startingList(std::string_view home, const std::optional<DaemonStatus>& status);

// True when the configured entry `entry` ("~" forms included) names the same
// folder as `path`: equal by components once expanded, or with the same real
// path.
bool sameFolder(std::string_view entry, std::string_view path, std::string_view home);

// `list` with each chosen folder appended unless an entry already names it.
std::vector<std::string> withFoldersAdded(std::vector<std::string> list, const std::vector<std::string>& chosen,
                                          std::string_view home);
// `list` without every entry that names `path`, the rest in order.
std::vector<std::string> withFolderRemoved(std::vector<std::string> list, std::string_view path, std::string_view home);

}  // namespace quellmark::app
