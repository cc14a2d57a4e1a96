// SO_PEERCRED: the effective ids and the process of the connecting thread,
// copied by the kernel at connect.
#include "platform/peer.h"

#include <sys/socket.h>

namespace quellmark::platform {

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::last_os());
  if (len != sizeof cred) return fail("no peer credentials");
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                         static_cast<uint32_t>(cred.pid)};
}

}  // namespace quellmark::platform
