/*
 * Keeps track of folder copies on disk: each copy folder is named by a time and a safe name, and a
 * small mark file beside it records its root and whether it finished. write_copy_mark writes a
 * mark to a temporary file, then puts it in place with one rename. CopyIndex::read lists the
 * folder of copies and keeps only directories with a well-formed name. It trusts a mark only when
 * the mark parses and agrees with that name. of_root, root_among and find then look entries up,
 * going by the mark's root when there is one and otherwise by the safe name.
 */
#include "engine/recovery/copy_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "core/paths.h"
#include "engine/recovery/files.h"
#include "engine/recovery/snapshot_copy.h"

namespace quellmark {

namespace {

// The first line of every mark; parse_mark refuses any text that does not start with it.
constexpr std::string_view kHeader = "quellmark copy mark 1\n";
constexpr std::string_view kMarkSuffix = ".mark";
// A mark names one path; anything larger was not written by this engine.
constexpr size_t kMarkMax = 64 * 1024;

// Only ASCII letters, digits, '-' and '_'; an empty string passes too.
bool is_safe_name(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// "<time>-<safe name>": the time and the safe name; none for another name.
std::optional<std::pair<int64_t, std::string_view>> split_copy_name(std::string_view name) {
  const auto dash = name.find('-');
  // The time is the text before the first dash. A leading dash (so no negative time), no dash at
  // all, or more than 18 digits is refused; 18 digits always fit in int64_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 18) return std::nullopt;
  int64_t ts = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, ts);
  // The digits must reach the dash exactly: "1700-Users_a" gives 1700 and "Users_a", while "17x-a"
  // is refused.
  if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
  const std::string_view safe = name.substr(dash + 1);
  if (!is_safe_name(safe)) return std::nullopt;
  return std::pair{ts, safe};
}

// Root's own folder only: not a link, of this engine's user, written by
// nobody else.
bool roots_own(int fd) {
  struct stat st {};
  // 022 is the group and other write bits: either one set means someone else could write there.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

std::string mark_name(std::string_view copy_name) { return fmt::format("{}{}", copy_name, kMarkSuffix); }

std::string mark_text(const CopyMark& mark) {
  return fmt::format("{}time {}\nstate {}\nroot {}\n", kHeader, mark.ts_ms, mark.complete ? "complete" : "incomplete",
                     mark.root);
}

std::optional<CopyMark> parse_mark(std::string_view text) {
  // A mark cut short lacks its final line feed and is refused.
  if (!text.starts_with(kHeader) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kHeader.size());
  CopyMark mark;
  // Returns what follows `key` on the next line and drops that line. The final line feed checked
  // above means the find always succeeds.
  const auto line = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!text.starts_with(key)) return std::nullopt;
    const auto end = text.find('\n');
    const std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    return value;
  };
  const auto time = line("time ");
  if (!time) return std::nullopt;
  const auto [end, ec] = std::from_chars(time->data(), time->data() + time->size(), mark.ts_ms);
  // The whole value must parse as a number, so "time 12x" is refused.
  if (ec != std::errc() || end != time->data() + time->size()) return std::nullopt;
  const auto state = line("state ");
  if (!state || (*state != "complete" && *state != "incomplete")) return std::nullopt;
  mark.complete = *state == "complete";
  // The root is the rest, to the last line feed: a path may hold line feeds.
  if (!text.starts_with("root /")) return std::nullopt;
  // Skips "root " (five bytes) and the final line feed: "root /a\nb\n" gives "/a\nb".
  mark.root = std::string(text.substr(5, text.size() - 6));
  return mark;
}

Result<void> write_copy_mark(int copies_fd, std::string_view copy_name, const CopyMark& mark) {
  const std::string name = mark_name(copy_name);
  // A reader never sees a half-written mark under its real name. A temporary file left by an
  // earlier failed write is removed first, so that O_EXCL can succeed.
  const std::string temp = "." + name + ".new";
  (void)::unlinkat(copies_fd, temp.c_str(), 0);
  // O_EXCL with O_NOFOLLOW refuses a file or link planted at the temporary name.
  UniqueFd fd(::openat(copies_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().context(fmt::format("writing the mark of {}", copy_name)));
  const std::string text = mark_text(mark);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    // An interrupted write is retried, and a short write goes on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) {
      const Error error = Error::last_os().context(fmt::format("writing the mark of {}", copy_name));
      (void)::unlinkat(copies_fd, temp.c_str(), 0);
      return fail(error);
    }
    done += static_cast<size_t>(n);
  }
  // A failed close counts as a failed write. Only a file closed without error replaces the old
  // mark.
  if (!fd.close() || ::renameat(copies_fd, temp.c_str(), copies_fd, name.c_str()) != 0) {
    const Error error = Error::last_os().context(fmt::format("writing the mark of {}", copy_name));
    (void)::unlinkat(copies_fd, temp.c_str(), 0);
    return fail(error);
  }
  return {};
}

CopyIndex CopyIndex::read(const std::string& copy_home) {
  CopyIndex index;
  auto copies = open_copies_folder(copy_home, /*create=*/false);
  // A missing folder, or one that is not root's own, gives an empty index.
  if (!copies || !roots_own(copies->get())) return index;
  // fdopendir's descriptor is closed by closedir, so the listing gets its own copy while `copies`
  // stays open for fstatat and for reading marks.
  UniqueFd listed(::fcntl(copies->get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listed ? ::fdopendir(listed.get()) : nullptr;
  if (!dir) return index;
  (void)listed.release();  // the listing owns it now
  const std::string base = paths::join(copy_home, kSnapshotCopies);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name(e->d_name);
    const auto parts = split_copy_name(name);
    if (!parts) continue;
    struct stat st {};
    // A link named like a copy fails S_ISDIR and is skipped. Mark files already failed the name
    // check, since '.' is not a safe character.
    if (::fstatat(copies->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    CopyEntry entry{.ts_ms = parts->first,
                    .name = name,
                    .location = paths::join(base, name),
                    .safe_name = std::string(parts->second),
                    .root = std::nullopt,
                    .complete = false};
    // A mark larger than one path is none of this engine's.
    const auto text = files::read_own_file(copies->get(), mark_name(name), kMarkMax + 1);
    // Reading one byte past the limit tells a mark that is too large apart from one exactly at the
    // limit.
    if (text && text->size() <= kMarkMax) {
      // A mark that disagrees with its copy's name is another copy's, or
      // none of root's: the copy stays, its root and completeness unproven.
      const auto mark = parse_mark(*text);
      if (mark && mark->ts_ms == entry.ts_ms && snapshot_safe_name(mark->root) == entry.safe_name) {
        entry.root = mark->root;
        entry.complete = mark->complete;
      }
    }
    index.entries_.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Newest first; equal times fall back to the name in descending order, so the order never
  // depends on how the folder lists them.
  std::sort(index.entries_.begin(), index.entries_.end(), [](const CopyEntry& a, const CopyEntry& b) {
    return a.ts_ms != b.ts_ms ? a.ts_ms > b.ts_ms : a.name > b.name;
  });
  return index;
}

std::vector<const CopyEntry*> CopyIndex::of_root(std::string_view root) const& {
  std::vector<const CopyEntry*> out;
  const std::string safe = snapshot_safe_name(root);
  for (const CopyEntry& entry : entries_) {
    // A marked copy matches by its path alone. A marked copy of another root with the same safe
    // name is not taken.
    if (entry.root ? paths::equal(*entry.root, root) : entry.safe_name == safe) out.push_back(&entry);
  }
  return out;
}

std::optional<std::string> CopyIndex::root_among(const CopyEntry& entry, const std::vector<std::string>& roots) {
  std::optional<std::string> found;
  // A marked copy returns the first root equal to its own at once. For an unmarked copy every root
  // is checked.
  for (const std::string& root : roots) {
    if (entry.root) {
      if (paths::equal(*entry.root, root)) return root;
      continue;
    }
    if (snapshot_safe_name(root) != entry.safe_name) continue;
    // A second, different root with the same safe name makes the copy belong to neither. Roots
    // equal under paths::equal count as one.
    if (found && !paths::equal(*found, root)) return std::nullopt;
    found = root;
  }
  // No root with the copy's safe name, or an empty `roots`, gives none.
  return found;
}

// Returns a pointer into entries_, valid only while this index lives, hence the deleted overload
// on a temporary.
const CopyEntry* CopyIndex::find(std::string_view location) const& {
  for (const CopyEntry& entry : entries_) {
    if (paths::equal(entry.location, location)) return &entry;
  }
  return nullptr;
}

}  // namespace quellmark
