// Which folder copies exist, read from root's own folder and never from the
// user's database: the database is the user's to write (and so the agent's),
// and a row that says a copy exists, is newer, or belongs to a root must not
// be what decides which copy root removes, keeps or restores from.
//
// Beside each copy "<time>-<safe name>" in "snapshots-cp" root writes a mark,
// "<time>-<safe name>.mark": the root the copy was made of and whether every
// file was copied. It is written as "incomplete" before the copy starts and
// replaced, in one rename, by "complete" once the copy has finished whole, so
// that a copy cut short (stopped for lack of room, or by a crash) is never
// taken for a whole one. Copies made before marks existed have none: their
// root is known only by their name, and they count as incomplete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quellmark {

// What a mark says.
struct CopyMark {
  int64_t ts_ms = 0;
  std::string root;  // the root's path, bytes as the file system names it
  bool complete = false;

  bool operator==(const CopyMark&) const = default;
};

// The mark's file contents, and back; none for anything else (a mark cut
// short or written by something else).
std::string mark_text(const CopyMark& mark);
std::optional<CopyMark> parse_mark(std::string_view text);

// Writes the mark of the copy `copy_name` inside the open "snapshots-cp",
// replacing an earlier one in a single rename: a reader sees the old mark or
// the new one, never a part.
Result<void> write_copy_mark(int copies_fd, std::string_view copy_name, const CopyMark& mark);

// The name of the mark of the copy `copy_name`.
std::string mark_name(std::string_view copy_name);

struct CopyEntry {
  int64_t ts_ms = 0;                // from its name, which root gave it
  std::string name;                 // in "snapshots-cp"
  std::string location;             // the whole path
  std::string safe_name;            // the part of the name after the time
  std::optional<std::string> root;  // as its mark says; none without a mark that holds
  bool complete = false;            // its mark says every file was copied
};

class CopyIndex {
 public:
  // The copies in "snapshots-cp" of `copy_home`, newest first. Only folders
  // named "<time>-<safe name>" count, never a link; a mark counts only when
  // it is a file of this engine's own user with one name, and agrees with
  // its copy's name. A folder that is missing, a link, or not root's alone
  // holds no copy that counts.
  static CopyIndex read(const std::string& copy_home);

  // An index read for one look may be asked directly; what points into it
  // may not outlive it.
  const std::vector<CopyEntry>& entries() const& { return entries_; }
  std::vector<CopyEntry> entries() && { return std::move(entries_); }

  // The copies of `root`, newest first: those whose mark names it, and the
  // unmarked ones whose name was made for it.
  std::vector<const CopyEntry*> of_root(std::string_view root) const&;
  std::vector<const CopyEntry*> of_root(std::string_view root) && = delete;

  // The root among `roots` a copy belongs to: the one its mark names, or for
  // an unmarked copy the only one whose safe name it bears (two roots may
  // share a safe name; such a copy belongs to neither). None otherwise.
  static std::optional<std::string> root_among(const CopyEntry& entry, const std::vector<std::string>& roots);

  // The copy at `location`, if it is one of these.
  const CopyEntry* find(std::string_view location) const&;
  const CopyEntry* find(std::string_view location) && = delete;

 private:
  std::vector<CopyEntry> entries_;
};

}  // namespace quellmark
