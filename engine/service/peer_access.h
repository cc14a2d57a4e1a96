// Who may ask the service what. The socket file is the console user's, so
// every process of that user, the agent the service guards against among
// them, can connect: being that user is enough to read the status, but
// deciding about a paused agent, or restarting the session that holds it,
// takes root or the installed app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/peer.h"

namespace quellmark {

enum class Access : uint8_t {
  StatusOnly,  // the console user's other programs
  Full,        // root, and the installed app run by the console user
};

// What a peer may ask, given its uid, the console user's uid (none when
// nobody is logged in), its program and the installed app's file. None: it
// is not answered at all.
std::optional<Access> access_of(uint32_t peer_uid, std::optional<uint32_t> console_uid,
                                const std::optional<platform::FileIdentity>& program,
                                const Result<platform::FileIdentity>& app);

// The installed app: its file beside the running engine (a test build may
// name another path), which must be a root-owned file in a root-owned place
// (platform::root_owned_file).
Result<platform::FileIdentity> installed_app();

}  // namespace quellmark
