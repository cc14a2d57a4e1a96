// Who is at the other end of a connection to the control socket, as the
// system recorded it when the peer connected. Nothing the peer does later
// (an exec of another program, a change of its ids, handing the connection
// to a child) changes what is recorded.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace quellmark::platform {

struct PeerCredentials {
  uint32_t uid = 0;  // effective user id at connect
  uint32_t gid = 0;  // effective group id at connect
  uint32_t pid = 0;  // the connecting process (0 where the system does not say)
  bool operator==(const PeerCredentials&) const = default;
};

// The credentials of the process that connected the Unix-domain socket `fd`,
// taken by the kernel at connect time.
Result<PeerCredentials> peer_credentials(int fd);

}  // namespace quellmark::platform
