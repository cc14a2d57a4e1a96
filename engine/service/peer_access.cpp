/*
 * Turns a connected peer's credentials into Root, App or User and maps each pair of peer and ask
 * to an access decision. It also looks up the app group's gid by name.
 */
#include "engine/service/peer_access.h"

#include <grp.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/programs.h"

namespace quellmark {

std::optional<Peer> peer_of(const platform::PeerCredentials& peer, std::optional<uint32_t> console_uid,
                            std::optional<uint32_t> app_gid) {
  // Root is checked before the console user, so root is answered even when nobody is logged in.
  if (peer.uid == 0) return Peer::Root;
  if (!console_uid || peer.uid != *console_uid) return std::nullopt;
  // App needs both the console uid and the app's gid: uid 501 with that gid is App, while uid 501
  // with any other gid is User.
  if (app_gid && peer.gid == *app_gid) return Peer::App;
  return Peer::User;
}

Access access(Peer peer, Ask ask) {
  switch (peer) {
    case Peer::Root: return Access::Granted;
    case Peer::App: return ask == Ask::LetContinue || ask == Ask::RestartWeaker ? Access::AskPerson : Access::Granted;
    case Peer::User: return ask == Ask::Read || ask == Ask::Stop ? Access::Granted : Access::Refused;
  }
  return Access::Refused;
}

std::optional<uint32_t> app_group_id() {
  const std::string name = platform::program_path(platform::Program::AppGroup);
  std::vector<char> buf(1024);
  while (true) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small: it doubles from 1024 up to 1048576, where the
    // condition fails and the next ERANGE returns nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return static_cast<uint32_t>(entry.gr_gid);
  }
}

}  // namespace quellmark
