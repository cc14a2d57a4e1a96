// The configuration as the user writes it in config.toml (`Policy` and its
// tables), its built-in defaults and TOML form, and the form detection uses
// (`ResolvedPolicy`) with the path and program predicates asked for every
// file event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/event.h"
#include "core/file_probe.h"
#include "core/paths.h"

namespace quellmark {

enum class Mode {
  Observe,  // record and warn, pause nobody
  Protect,  // pause the offending processes on a trip
};

// "observe" or "protect": the word of the configuration file and the store.
std::string_view mode_word(Mode mode);

struct Thresholds {
  uint64_t window_secs = 10;
  uint32_t max_deletes = 200;
  uint32_t max_renames = 300;

  bool operator==(const Thresholds&) const = default;
};

// A default-constructed Scope, Actors or Policy holds the built-in defaults,
// so a caller that changes one key keeps every other at its default.
struct Scope {
  // The configuration key is "protected", a C++ keyword.
  std::vector<std::string> protected_;
  std::vector<std::string> ignore_dir_names;
  std::vector<std::string> rebuildable_markers;
  std::vector<std::string> ignore_paths;

  Scope();
  static Scope defaults() { return Scope{}; }
  bool operator==(const Scope&) const = default;
};

struct Actors {
  std::vector<std::string> agents;
  std::vector<std::string> boundaries;
  std::vector<std::string> trusted;
  bool git_internal_ok = true;
  std::vector<std::string> recoverable_commands;

  Actors();
  static Actors defaults() { return Actors{}; }
  bool operator==(const Actors&) const = default;
};

// The built-in `boundaries` name macOS's terminals and session hosts. A
// system whose terminals go by other names adds them here once, at start,
// before any thread runs and before any Policy is made (the engine's entry
// point does, with its platform's list); every default Actors from then on,
// and so `init` and a configuration without the key, lists them after the
// built-in ones. The core itself stays the same on every system.
void add_default_boundaries(const std::vector<std::string>& names);

struct Snapshots {
  bool enabled = true;
  uint64_t interval_mins = 30;
  bool on_agent_start = true;
  uint64_t min_gap_secs = 300;
  std::size_t keep = 6;

  bool operator==(const Snapshots&) const = default;
};

struct ResolvedPolicy;

struct Policy {
  Mode mode = Mode::Protect;
  Thresholds thresholds;
  Scope scope;
  Actors actors;
  Snapshots snapshots;

  static Policy defaults() { return Policy{}; }

  // Reads a configuration text. Missing tables and keys take their defaults;
  // the first problem in file order (syntax, unknown key, wrong type, value
  // out of range) is the error, its message beginning with
  // "TOML parse error at line L, column C". Never throws.
  static Result<Policy> from_toml(std::string_view text);

  // The TOML text in the fixed layout `init` writes; the empty text when the
  // policy cannot be written (a 64-bit value above the largest TOML integer,
  // or a text that is not UTF-8).
  std::string to_toml() const;

  // The form detection uses, for the user whose home folder is `home` and
  // whose data folder is `data_dir`. Asks `files` for the real paths of the
  // configured folders.
  ResolvedPolicy resolve(std::string_view home, std::string_view data_dir, FileProbe& files) const;

  bool operator==(const Policy&) const = default;
};

// A list of texts read like a vector and replaced only as a whole, so that
// what a derived list keeps beside it for quick matching on the hot path
// always agrees with the entries.
class IndexedList {
 public:
  const std::vector<std::string>& items() const { return items_; }
  operator const std::vector<std::string>&() const { return items_; }  // NOLINT
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }

  bool operator==(const IndexedList& other) const { return items_ == other.items_; }
  bool operator==(const std::vector<std::string>& other) const { return items_ == other; }

 protected:
  IndexedList() = default;
  explicit IndexedList(std::vector<std::string> items) : items_(std::move(items)) {}

  std::vector<std::string> items_;
};

// Paths, each kept with its plain form so that a plain event path is
// compared with byte operations.
class PathList : public IndexedList {
 public:
  PathList() = default;
  PathList(std::vector<std::string> items);  // NOLINT: converts like the vector it stands for
  PathList(std::initializer_list<std::string> items) : PathList(std::vector<std::string>(items)) {}

  // The entry that `path` lies in (by components), the longest by byte
  // length, the later one between equal lengths; none when there is none.
  // An empty entry matches nothing: it would otherwise hold every path.
  std::optional<std::size_t> longest_containing(std::string_view path) const {
    return longest_containing(path, paths::is_plain(path));
  }
  // True when `path` lies in any (non-empty) entry.
  bool any_containing(std::string_view path) const { return any_containing(path, paths::is_plain(path)); }
  // The same, for a caller that has already asked paths::is_plain.
  std::optional<std::size_t> longest_containing(std::string_view path, bool path_is_plain) const;
  bool any_containing(std::string_view path, bool path_is_plain) const;
  // Entry i in its plain form (see paths::plain).
  const std::string& plain(std::size_t i) const { return plain_[i]; }

  // Same-type comparison of its own: with only the inherited ones, a == b
  // and its reversed form tie and clang finds the comparison ambiguous.
  bool operator==(const PathList& other) const { return items_ == other.items_; }
  using IndexedList::operator==;

 private:
  // Whether `path` (plain or not) lies in entry i.
  bool contains(std::size_t i, std::string_view path, bool path_is_plain) const;

  std::vector<std::string> plain_;  // plain form of each entry
};

// The folder-name patterns of `ignore_dir_names`, sorted by kind beside the
// list so that matching a name costs one hash lookup plus the few patterns
// with a star.
class PatternList : public IndexedList {
 public:
  PatternList() = default;
  PatternList(std::vector<std::string> items);  // NOLINT: converts like the vector it stands for
  PatternList(std::initializer_list<std::string> items) : PatternList(std::vector<std::string>(items)) {}

  // True when some pattern matches the folder name (bytes, case-sensitive).
  bool matches(std::string_view name) const;

  bool operator==(const PatternList& other) const { return items_ == other.items_; }  // as in PathList
  using IndexedList::operator==;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_set<std::string, Hash, std::equal_to<>> exact_;
  std::vector<std::string> prefixes_;  // "x*"
  std::vector<std::string> suffixes_;  // "*x"
  std::vector<std::string> infixes_;   // "*x*"
  bool any_ = false;                   // "*" or "**"
  bool empty_ = false;                 // ""
};

// Fixed for a session once `Policy::resolve` returns; the predicates keep no
// state and, but for `has_marker`, need nothing beyond the policy, so any
// thread may ask them without a lock.
struct ResolvedPolicy {
  // Paths with "~" expanded, each followed by its real path when that
  // differs (real path first); no two equal by components.
  PathList protected_;
  PatternList ignore_dir_names;                  // as written (case kept)
  std::vector<std::string> rebuildable_markers;  // as written
  PathList ignore_paths;                         // like protected_, data folder last
  std::vector<std::string> agents;               // lower-cased
  std::vector<std::string> boundaries;           // lower-cased
  std::vector<std::string> trusted;              // lower-cased
  // (program, subcommand), both lower-cased.
  std::vector<std::pair<std::string, std::string>> recoverable;
  bool git_internal_ok = true;
  Mode mode = Mode::Protect;
  uint64_t window_secs = 10;
  uint32_t max_deletes = 200;
  uint32_t max_renames = 300;
  bool enabled = true;
  uint64_t interval_mins = 30;
  bool on_agent_start = true;
  uint64_t min_gap_secs = 300;
  std::size_t keep = 6;

  // True when `path` lies in a protected root, not under an ignored path, and
  // no folder between the root and the file matches `ignore_dir_names`.
  // An empty entry of protected_ or ignore_paths matches nothing.
  bool in_scope(std::string_view path) const;

  // True when what lies in `folder` can be in scope: the folder itself lies
  // in a protected root, and neither an ignored path nor an ignored name
  // covers it.
  bool folder_in_scope(std::string_view folder) const;

  // The protected root that governs `path`: the longest entry of protected_
  // it lies in, the later one on equal length; null when there is none.
  const std::string* root_of(std::string_view path) const;

  // True when `folder` holds one of `rebuildable_markers` as a regular file
  // (CACHEDIR.TAG must also carry the standard signature), as `files` sees it.
  bool has_marker(std::string_view folder, FileProbe& files) const;

  // True when the lower-cased basename of `exe` is one of `trusted`.
  bool is_trusted(std::string_view exe) const;

  // True when the lower-cased basename of `exe` is the program of some
  // recoverable pair, so its command line is worth fetching.
  bool wants_args(std::string_view exe) const;

  // True when the process's program and subcommand (from its `args`) form a
  // recoverable pair, unless git is asked for one of the forms that discard
  // uncommitted work (git::discards_work); false without `args`.
  bool is_recoverable(const ProcessInfo& process) const;

  // True when git (or a git-* helper) works inside a ".git" folder and
  // `git_internal_ok` allows it.
  bool is_git_internal(std::string_view exe, std::string_view path) const;

  bool operator==(const ResolvedPolicy&) const = default;
};

namespace policy {

// "~" alone gives `home`; "~/rest" gives `home` joined with rest (an absolute
// rest replaces `home`); any other text (~user/x, "") is kept as it is.
std::string expand_home(std::string_view text, std::string_view home);

// The first word of a command line after the program that is not an option
// (options that take a value skip that value too), lower-cased.
std::optional<std::string> subcommand(std::string_view command_line);

// True when a component of `path` (the last one included) is exactly
// "Trash", ".Trash" or ".Trashes".
bool is_trash_path(std::string_view path);

// The part of `text` after its last "/": all of it without a "/", empty
// when it ends with "/".
std::string_view basename(std::string_view text);

// Unicode lower-case mapping (ASCII handled without ICU). Bytes that are not
// UTF-8 become U+FFFD.
std::string to_lower(std::string_view text);

// True when to_lower(text) == lowered, without allocating for ASCII text.
// For comparing program names with the lower-cased configured lists.
bool equals_lowered(std::string_view text, std::string_view lowered);

}  // namespace policy

}  // namespace quellmark
