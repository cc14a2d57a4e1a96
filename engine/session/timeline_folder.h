// Where a session keeps its timeline: the user's data folder, or root's own
// folder for the user while the data folder cannot be used.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/users/users.h"

namespace quellmark {

struct TimelineFolder {
  std::shared_ptr<const DataFolder> folder;
  std::string path;  // names `folder`, for the banner and as the key of what a session leaves behind
  // Why the user's data folder is not in use, in plain words; none while it is.
  std::optional<std::string> data_error;
};

// The user's data folder `data_dir`, made first when missing if `create`.
// When it cannot be used (a link, a file, not the user's, out of the
// user's reach, or missing and impossible to make, a full disk among the
// reasons) the folder root keeps for the user beside the copies, where only
// root writes. The data folder is the user's to break, and so the agent's:
// a broken one must cost the user the timeline's place, never the
// protection. Nothing is ever moved from one folder to the other: the next
// session on a data folder that works again goes back to it, and what root
// kept meanwhile stays with root. An error only when neither can be used
// (the data folder's error).
Result<TimelineFolder> open_timeline_folder(const UserHome& user, const std::string& data_dir, bool create);

}  // namespace quellmark
