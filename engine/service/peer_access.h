// Who may ask the service what. The socket file is the console user's, so
// every process of that user, the agent the service guards against among
// them, can connect: being that user is enough to read the status and to
// stop a paused program, but letting one continue, or restarting the
// session that holds it, takes root or the installed app. The app is known
// by its group: it is installed setgid to a group of its own, and the
// kernel records the group a peer had when it connected, which nothing the
// peer does afterwards (an exec of the app among them) can change.
//
// The group names the program, not a person: anything running as the user
// can drive the app. So what helps a paused program (letting it run on) or
// protects less (settings that loosen protection) also takes the person at
// the screen, who confirms it with their password.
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

// What a request asks of the service, as far as who may ask it goes.
enum class Ask : uint8_t {
  Read,           // the status
  Stop,           // stop a paused program, with or without undo
  KeepPaused,     // decide later ("leave"): the program stays paused
  LetContinue,    // the paused program runs on
  Restart,        // a new session on settings that protect no less
  RestartWeaker,  // a new session on settings that protect less
};

enum class Access : uint8_t {
  Granted,
  AskPerson,  // carried out once the person at the screen confirmed it
  Refused,
};

// Whether `peer` may have `ask` carried out. Root's decisions are the
// person's own (sudo asked for the password, or the terminal's prompt
// answered), and stopping only makes things safer.
Access access(Peer peer, Ask ask);

// The gid of the group the installed app runs with; none when the system
// has no such group (then only root may change anything).
std::optional<uint32_t> app_group_id();

}  // namespace quellmark
