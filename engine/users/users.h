// The user an engine running as root works for: where that user's home is,
// and handing what the engine creates in that user's data folder to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quellmark {

struct Owner {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const Owner&) const = default;
};

struct UserHome {
  std::string home;
  // When present, everything created in the user's data folder goes to it.
  std::optional<Owner> owner;
  bool operator==(const UserHome&) const = default;
};

// The password database's entry for `name`: its home folder (as UTF-8, invalid
// bytes replaced) and its uid and gid. None for an unknown name or one with a
// NUL byte, which the C lookup would otherwise cut short into another name.
std::optional<UserHome> user_by_name(const std::string& name);

// The user logged in at the screen. QUELLMARK_USER, when set, names the user
// with no fallback (for machines without a screen, and for tests). Otherwise,
// where a login manager keeps the screen's seat, the user of the active user
// session there; when no user session is in front (a login or lock screen,
// a text console), the seat's only user session, else nobody. Only where no
// login manager runs does the owner of the console device answer, with uid 0
// meaning nobody.
std::optional<UserHome> console_user();

// Hands `path` to `owner`. A final symbolic link is changed itself and never
// followed: the engine runs as root in folders the user (and the agent it
// guards against) can write, and following a planted link would give away
// whatever file it points to. Failures are ignored; no owner, no change.
void chown_to_owner(const std::string& path, const std::optional<Owner>& owner);

// Creates `path` and its missing parents (mode 0777 before the umask), then
// hands each folder it created, deepest first, to `owner`. A folder that
// already existed keeps its owner.
Result<void> create_dir_all_owned(const std::string& path, const std::optional<Owner>& owner);

// `path`, a folder resolved beforehand that root protects for `owner`,
// opened with the owner's rights and without following a link anywhere on
// the way: only a folder of the owner's own that the owner may read and
// list. Root copies what it reads from here into folders the user cannot
// enter, and undo hands it back to the user: a folder only root may read,
// or another user's that the user merely names, must never get there. The
// error's message says why in plain words; a folder that is not there (a
// link swapped in included) fails with the system's error alone.
Result<UniqueFd> open_protected_folder(const std::string& path, const Owner& owner);

// The user's data folder, opened once. The user, and so the agent the engine
// guards against, can write everything in it and around it: a link planted
// at the folder must not send root's files elsewhere, nor may another user's
// folder be taken for it. Every file the engine creates, hands over or removes
// in it is reached relative to the open folder, never by its path again.
class DataFolder {
 public:
  // Opens `path` without following a link at its last component; it must be
  // a folder owned by `owner` (the engine's own user without one), which the
  // owner may read, list and write. With `create`, a missing folder and its
  // missing parents are made first with the owner's rights, so they are the
  // owner's from the start.
  static Result<DataFolder> open(const std::string& path, const std::optional<Owner>& owner, bool create);

  // A path that reaches `name` inside the open folder (for SQLite, which
  // takes paths only); valid while this object lives.
  std::string reach(std::string_view name) const;
  // Hands `name` in the folder to the owner without following a link there.
  void hand_over(std::string_view name) const;
  // The user the folder belongs to; none for the engine's own user.
  const std::optional<Owner>& owner() const { return owner_; }

 private:
  DataFolder(UniqueFd fd, std::optional<Owner> owner) : fd_(std::move(fd)), owner_(owner) {}

  UniqueFd fd_;
  std::optional<Owner> owner_;
};

// The identity of the running executable's file, to notice when it has been
// replaced. The device number keeps the width the service has always stored.
struct ExeIdentity {
  int32_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_secs = 0;
  bool operator==(const ExeIdentity&) const = default;
};

// None when the executable's path or its status cannot be read.
std::optional<ExeIdentity> exe_identity();

}  // namespace quellmark
