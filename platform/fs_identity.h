// Acting on files with a user's rights while the engine runs as root. Undo
// writes into folders that the user, and so the watched agent, controls: a
// database row or a planted link must not be able to make root write where
// the user could not.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/user_ids.h"

namespace quellmark::platform {

// `uid` and `gid` with the user's supplementary groups from the group
// database; only `gid` when the password database does not know the uid.
UserIds user_ids(uint32_t uid, uint32_t gid);

// While it lives, the file-system calls of the calling thread are checked
// against the user's ids (and nothing else changes: signals, limits and the
// other threads keep root's rights). Moving it hands over the duty to switch
// back; the ids must be put back on the thread that took them.
class FsIdentity {
 public:
  // Fails when the thread may not switch (the engine is not root).
  static Result<FsIdentity> assume(const UserIds& ids);

  FsIdentity(FsIdentity&& other) noexcept;
  FsIdentity& operator=(FsIdentity&&) = delete;
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;
  ~FsIdentity();

 private:
  FsIdentity() = default;

  bool active_ = false;
  uint32_t old_uid_ = 0;
  uint32_t old_gid_ = 0;
  std::vector<uint32_t> old_groups_;
};

}  // namespace quellmark::platform
