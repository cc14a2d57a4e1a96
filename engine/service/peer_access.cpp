#include "engine/service/peer_access.h"

#include "platform/programs.h"
#include "platform/root_owned.h"

namespace quellmark {

std::optional<Access> access_of(uint32_t peer_uid, std::optional<uint32_t> console_uid,
                                const std::optional<platform::FileIdentity>& program,
                                const Result<platform::FileIdentity>& app) {
  if (peer_uid == 0) return Access::Full;
  if (!console_uid || peer_uid != *console_uid) return std::nullopt;
  if (program && app && *program == *app) return Access::Full;
  return Access::StatusOnly;
}

Result<platform::FileIdentity> installed_app() {
  std::string path = platform::program_path(platform::Program::App);
  if (!path.starts_with('/')) {
    const std::optional<std::string> engine = platform::own_executable();
    if (!engine) return fail("the engine's own path is unknown");
    path = engine->substr(0, engine->rfind('/') + 1) + path;
  }
  return platform::root_owned_file(path);
}

}  // namespace quellmark
