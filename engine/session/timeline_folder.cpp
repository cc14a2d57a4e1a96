/*
 * Chooses the folder for a session's timeline: the user's data folder, else root's folder for that
 * user. Whichever opens is shared as read-only DataFolder.
 */
#include "engine/session/timeline_folder.h"

#include "engine/recovery/snapshot_copy.h"

namespace quellmark {

Result<TimelineFolder> open_timeline_folder(const UserHome& user, const std::string& data_dir, bool create) {
  auto own = DataFolder::open(data_dir, user.owner, create);
  if (own) return TimelineFolder{std::make_shared<const DataFolder>(std::move(*own)), data_dir, std::nullopt};
  // With create, root's folder is made if missing; otherwise only its path is looked up.
  Result<std::string> root_home = create ? copy_home_for(user.owner) : copy_home_path(user.owner);
  if (!root_home) return fail(std::move(own.error()));
  // Root's own folder: it must be root's, never a link.
  auto kept = DataFolder::open(*root_home, std::nullopt, /*create=*/false);
  // Any failure of the fallback reports the data folder's own error.
  if (!kept) return fail(std::move(own.error()));
  return TimelineFolder{std::make_shared<const DataFolder>(std::move(*kept)), *root_home, own.error().alternate()};
}

}  // namespace quellmark
