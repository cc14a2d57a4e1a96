// LOCAL_PEERCRED: the credentials of the connecting process, kept with the
// socket from connect; the first group is the effective group.
#include "platform/peer.h"

#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

namespace quellmark::platform {

Result<PeerCredentials> peer_credentials(int fd) {
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) return fail(Error::last_os());
  if (cred.cr_version != XUCRED_VERSION || cred.cr_ngroups < 1) return fail("no peer credentials");
  return PeerCredentials{static_cast<uint32_t>(cred.cr_uid), static_cast<uint32_t>(cred.cr_groups[0]), 0};
}

}  // namespace quellmark::platform
