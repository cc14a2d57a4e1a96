// The engine's entry: parse the command line, fix the message language, work
// out the user the engine serves and that user's data folder, then run the
// chosen subcommand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/commands/cli.h"
#include "engine/users/users.h"

namespace quellmark {

// What every handler may need besides its own options. Worked out for every
// subcommand, whether it uses it or not.
struct ServeContext {
  UserHome user;
  std::string data_dir;
  bool operator==(const ServeContext&) const = default;
};

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment of this process.
std::optional<std::string> process_env(const char* name);

// The user served and the data folder, from the effective uid and the
// environment: under sudo (euid 0, SUDO_USER valid UTF-8, not "root" and known
// to the password database) that user's home and owner; otherwise HOME as it
// is, or "/" when unset, with no owner. The data folder is QUELLMARK_DATA_DIR
// as it is when set, else ".quellmark" inside the home folder.
ServeContext serve_user(uint32_t euid, const EnvLookup& env);

// Runs the command of `cli`.
Result<void> dispatch(const Cli& cli, const ServeContext& ctx);

// The whole entry. Argument errors, help and version never come back: they are
// printed and end the process (status 2, or 0 for help and version).
Result<void> cli_main(int argc, char** argv);

}  // namespace quellmark
