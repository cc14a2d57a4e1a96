// Who may ask the service what. The socket file is the console user's, so
// every process of that user, the agent the service guards against among
// them, can connect: being that user is enough to read the status and to
// stop a paused program, but letting one continue, or restarting the
// session that holds it, takes root or the installed app. The app is known
// by its group: it is installed setgid to a group of its own, and the
// kernel records the group a peer had when it connected, which nothing the
// peer does afterwards (an exec of the app among them) can change.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/peer.h"

namespace quellmark {

enum class Peer : uint8_t {
  Root,
  App,   // the console user running the installed app
  User,  // the console user's other programs
};

// Who `peer` is, given the console user's uid (none when nobody is logged
// in) and the app's group (none when it does not exist). None: it is not
// answered at all.
std::optional<Peer> peer_of(const platform::PeerCredentials& peer, std::optional<uint32_t> console_uid,
                            std::optional<uint32_t> app_gid);

// The gid of the group the installed app runs with; none when the system
// has no such group (then only root may change anything).
std::optional<uint32_t> app_group_id();

}  // namespace quellmark
