/*
 * Turns the user's settings into a ResolvedPolicy and answers the per-event questions about it:
 * whether a path is in scope, whether a folder holds a rebuildable marker, and whether a process
 * is trusted, a git internal or running a recoverable command. Policy::resolve expands "~", lists
 * real paths beside the spelled ones, lower-cases actor names and splits recoverable commands into
 * program and subcommand pairs, so the queries only compare. PathList keeps a plain form of each
 * entry so plain event paths match by bytes, and PatternList sorts wildcard names into exact,
 * prefix, suffix and infix sets once. Names are lower-cased through ICU's root locale only when
 * the text is not ASCII.
 */
#include "core/policy.h"

#include <algorithm>

#include <unicode/ustring.h>

#include "base/utf8.h"
#include "base/words.h"
#include "core/git_forms.h"

namespace quellmark {

namespace {

std::vector<std::string> default_protected() {
  return {"~/Developer", "~/Projects", "~/projects", "~/Code",      "~/code",
          "~/src",       "~/dev",      "~/repos",    "~/workspace", "~/github"};
}

std::vector<std::string> default_ignore_dir_names() {
  return {"node_modules",
          "target",
          "dist",
          "build",
          ".next",
          ".nuxt",
          ".turbo",
          ".cache",
          ".parcel-cache",
          "__pycache__",
          ".pytest_cache",
          ".mypy_cache",
          ".venv",
          "venv",
          ".tox",
          ".nox",
          ".ruff_cache",
          "*.egg-info",
          ".ipynb_checkpoints",
          ".gradle",
          "DerivedData",
          "Pods",
          ".build",
          "coverage",
          ".svelte-kit",
          ".angular",
          ".astro",
          ".output",
          ".vercel",
          ".netlify",
          ".expo",
          ".dart_tool",
          ".nx",
          ".docusaurus",
          "bower_components",
          "elm-stuff",
          ".stack-work",
          ".terraform",
          "CMakeFiles",
          "cmake-build-*",
          "*.photoslibrary",
          "*.musiclibrary"};
}

std::vector<std::string> default_agents() {
  return {"claude",   "codex", "cursor-agent", "cursor",   "gemini",   "antigravity", "copilot", "aider",
          "opencode", "goose", "kiro",         "windsurf", "openclaw", "qwen",        "kimi",    "amp"};
}

// Boundary names added at run time by add_default_boundaries; a function-local static, so it
// exists on first use, and it only grows.
std::vector<std::string>& system_boundaries() {
  static std::vector<std::string> names;
  return names;
}

std::vector<std::string> default_boundaries() {
  std::vector<std::string> names{"launchd", "Terminal", "iTerm2", "Ghostty", "WezTerm", "Alacritty", "kitty",
                                 "login",   "sshd",     "tmux",   "screen",  "systemd", "init"};
  // Added names follow the fixed ones, so an Actors built after add_default_boundaries sees them
  // and one built before does not.
  names.insert(names.end(), system_boundaries().begin(), system_boundaries().end());
  return names;
}

std::vector<std::string> default_trusted() {
  return {"mds", "mds_stores", "mdworker", "mdworker_shared", "backupd", "photoanalysisd", "photolibraryd"};
}

std::vector<std::string> default_recoverable_commands() {
  return {"git checkout", "git switch", "git restore", "git reset",       "git stash",
          "git merge",    "git rebase", "git pull",    "git cherry-pick", "git revert",
          "git am",       "git rm",     "git mv",      "git bisect",      "git sparse-checkout"};
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` as UTF-8 with every invalid sequence replaced by U+FFFD, or, when
// `lower` is set, also lower-cased. Only reached for non-ASCII text.
std::string icu_convert(std::string_view s, bool lower) {
  // Text longer than INT32_MAX / 2 bytes gives an empty string, as does any ICU failure below.
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 2)) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // The first call, with no buffer, only measures: it sets `units` and leaves an overflow status,
  // which is reset before the real conversion.
  u_strFromUTF8WithSub(nullptr, 0, &units, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  u_strFromUTF8WithSub(wide.data(), units, &units, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  if (lower) {
    // "root" keeps the mapping free of the user's locale (no Turkish dotless i).
    std::u16string lowered(wide.size() + 8, u'\0');
    status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), units, "root", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(n), u'\0');
      status = U_ZERO_ERROR;
      n = u_strToLower(lowered.data(), n, wide.data(), units, "root", &status);
    }
    if (U_FAILURE(status)) return {};
    lowered.resize(static_cast<std::size_t>(n));
    wide = std::move(lowered);
    units = n;
  }
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  // The same measure-then-convert pattern, back to UTF-8.
  u_strToUTF8(nullptr, 0, &bytes, wide.data(), units, &status);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, &bytes, wide.data(), units, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

std::optional<std::string_view> subcommand_word(std::string_view command_line) {
  // Global options whose value is the following word, which is skipped with them: "git -C repo
  // checkout ." gives "checkout", not "repo". Stuck forms such as "--git-dir=x" begin with '-' and
  // are skipped as ordinary options.
  static constexpr std::string_view kValueOptions[] = {"-C",          "-c",          "--git-dir",
                                                       "--work-tree", "--namespace", "--config-env"};
  std::string_view rest = command_line;
  std::string_view word;
  if (!words::next(rest, word)) return std::nullopt;  // the program
  while (words::next(rest, word)) {
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), word) != std::end(kValueOptions)) {
      // A value option at the end of the line leaves no subcommand.
      if (!words::next(rest, word)) return std::nullopt;
      continue;
    }
    // Any other word starting with '-' is taken as an option with no separate value.
    if (word.starts_with('-')) continue;
    return word;
  }
  return std::nullopt;
}

bool path_listed(const std::vector<std::string>& list, std::string_view path) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return paths::equal(p, path); });
}

// Adds `path` to `list`, preceded by its real path when that differs, so an
// event reported under either spelling is recognised.
void add_with_real_path(std::vector<std::string>& list, const std::string& path, FileProbe& files) {
  const std::optional<std::string> real = files.real_path(path);
  // The real path goes first, and a spelling already listed, compared by components, is not added
  // again.
  if (real && !paths::equal(*real, path) && !path_listed(list, *real)) list.push_back(*real);
  if (!path_listed(list, path)) list.push_back(path);
}

// How many components of `path` the `prefix` covers, or -1 when `path` does
// not start with it.
int prefix_components(std::string_view path, std::string_view prefix) {
  paths::ComponentWalker wp(path);
  paths::ComponentWalker wr(prefix);
  std::string_view cp;
  std::string_view cr;
  int n = 0;
  // Each prefix component must match the path's next one; e.g. path "/a//b/c" with prefix "/a/b"
  // gives 3 ("/", "a", "b").
  while (wr.next(cr)) {
    if (!wp.next(cp) || cp != cr) return -1;
    ++n;
  }
  return n;
}

constexpr std::string_view kCacheDirTag = "CACHEDIR.TAG";
constexpr std::string_view kCacheDirSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// The marker of the Cache Directory Tagging standard: a regular file that
// begins with the signature line.
bool has_cachedir_signature(const std::string& path, FileProbe& files) {
  // Reads only as many bytes as the signature line; a shorter or unreadable file gives no match.
  const std::optional<std::string> head = files.read_head(path, kCacheDirSignature.size());
  return head && *head == kCacheDirSignature;
}

}  // namespace

void add_default_boundaries(const std::vector<std::string>& names) {
  // `known` includes names added by earlier calls, so repeated calls add each name once and a name
  // among the fixed defaults is never added.
  const std::vector<std::string> known = default_boundaries();
  for (const std::string& name : names) {
    if (std::ranges::find(known, name) == known.end()) system_boundaries().push_back(name);
  }
}

std::string_view mode_word(Mode mode) { return mode == Mode::Observe ? "observe" : "protect"; }

Scope::Scope()
    : protected_(default_protected()),
      ignore_dir_names(default_ignore_dir_names()),
      rebuildable_markers{"pyvenv.cfg", "CACHEDIR.TAG"} {}

Actors::Actors()
    : agents(default_agents()),
      boundaries(default_boundaries()),
      trusted(default_trusted()),
      recoverable_commands(default_recoverable_commands()) {}

ResolvedPolicy Policy::resolve(std::string_view home, std::string_view data_dir, FileProbe& files) const {
  ResolvedPolicy r;
  std::vector<std::string> roots;
  // expand_home runs before the real-path lookup, so "~/Code" is looked up under `home`.
  for (const auto& entry : scope.protected_) add_with_real_path(roots, policy::expand_home(entry, home), files);
  r.protected_ = std::move(roots);
  std::vector<std::string> ignored;
  for (const auto& entry : scope.ignore_paths) {
    add_with_real_path(ignored, policy::expand_home(entry, home), files);
  }
  // The data directory is always ignored, whatever the settings list.
  add_with_real_path(ignored, std::string(data_dir), files);
  r.ignore_paths = std::move(ignored);
  r.ignore_dir_names = scope.ignore_dir_names;
  r.rebuildable_markers = scope.rebuildable_markers;
  const auto lower_all = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    out.reserve(in.size());
    for (const auto& s : in) out.push_back(policy::to_lower(s));
    return out;
  };
  r.agents = lower_all(actors.agents);
  r.boundaries = lower_all(actors.boundaries);
  r.trusted = lower_all(actors.trusted);
  for (const auto& command : actors.recoverable_commands) {
    std::string_view rest = command;
    std::string_view program;
    std::string_view sub;
    // Entries with fewer than two words are dropped, and words after the second are ignored, so
    // "git stash pop" counts as "git stash".
    if (words::next(rest, program) && words::next(rest, sub)) {
      r.recoverable.emplace_back(policy::to_lower(program), policy::to_lower(sub));
    }
  }
  r.git_internal_ok = actors.git_internal_ok;
  r.mode = mode;
  r.window_secs = thresholds.window_secs;
  r.max_deletes = thresholds.max_deletes;
  r.max_renames = thresholds.max_renames;
  r.enabled = snapshots.enabled;
  r.interval_mins = snapshots.interval_mins;
  r.on_agent_start = snapshots.on_agent_start;
  r.min_gap_secs = snapshots.min_gap_secs;
  r.keep = snapshots.keep;
  return r;
}

PathList::PathList(std::vector<std::string> items) : IndexedList(std::move(items)) {
  // `plain_[i]` is the component form of `items_[i]`, kept index for index.
  plain_.reserve(items_.size());
  for (const auto& item : items_) plain_.push_back(paths::plain(item));
}

bool PathList::contains(std::size_t i, std::string_view path, bool path_is_plain) const {
  // An empty entry would contain every path, so here it contains none.
  if (items_[i].empty()) return false;
  return path_is_plain ? paths::plain_starts_with(path, plain_[i]) : paths::starts_with(path, items_[i]);
}

std::optional<std::size_t> PathList::longest_containing(std::string_view path, bool path_is_plain) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Entries are ranked by their byte length as written, not by component count; a later entry of
    // equal length that also contains the path replaces the earlier one.
    if (best && items_[i].size() < items_[*best].size()) continue;
    if (contains(i, path, path_is_plain)) best = i;
  }
  return best;
}

bool PathList::any_containing(std::string_view path, bool path_is_plain) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (contains(i, path, path_is_plain)) return true;
  }
  return false;
}

PatternList::PatternList(std::vector<std::string> items) : IndexedList(std::move(items)) {
  for (const auto& p : items_) {
    // Only a leading and a trailing '*' are wildcards: "*x*" is an infix, "*x" a suffix, "x*" a
    // prefix, "*" and "**" match all, and a '*' anywhere else is a literal byte of an exact name.
    const bool lead = !p.empty() && p.front() == '*';
    const bool trail = !p.empty() && p.back() == '*';
    if (p.empty()) {
      empty_ = true;
    } else if (p == "*" || p == "**") {
      any_ = true;
    } else if (lead && trail) {
      infixes_.push_back(p.substr(1, p.size() - 2));
    } else if (lead) {
      suffixes_.push_back(p.substr(1));
    } else if (trail) {
      prefixes_.push_back(p.substr(0, p.size() - 1));
    } else {
      exact_.insert(p);
    }
  }
}

bool PatternList::matches(std::string_view name) const {
  // Names that are not UTF-8 are matched in their replaced form.
  std::string replaced;
  // Matching is by bytes and case-sensitive; a name that is not valid UTF-8 is first converted
  // with U+FFFD in place of each bad sequence.
  if (!is_ascii(name) && !is_valid_utf8(name)) {
    replaced = icu_convert(name, false);
    name = replaced;
  }
  // An empty pattern matches only the empty name.
  if (any_ || (empty_ && name.empty())) return true;
  if (exact_.find(name) != exact_.end()) return true;
  const auto has = [&](const std::vector<std::string>& list, auto test) {
    return std::any_of(list.begin(), list.end(), test);
  };
  return has(prefixes_, [&](const std::string& p) { return name.starts_with(p); }) ||
         has(suffixes_, [&](const std::string& p) { return name.ends_with(p); }) ||
         has(infixes_, [&](const std::string& p) { return name.find(p) != std::string_view::npos; });
}

const std::string* ResolvedPolicy::root_of(std::string_view path) const {
  const auto i = protected_.longest_containing(path);
  return i ? &protected_[*i] : nullptr;
}

bool ResolvedPolicy::in_scope(std::string_view path) const {
  const bool path_is_plain = paths::is_plain(path);
  // Ignored paths are checked first and win over any protected root.
  if (ignore_paths.any_containing(path, path_is_plain)) return false;
  const auto root = protected_.longest_containing(path, path_is_plain);
  if (!root) return false;

  // The part below the root: for a plain path simply the bytes after it.
  std::string_view below = path;
  int depth = 0;
  if (path_is_plain) {
    // For a plain path the root's plain form is a byte prefix, so the rest is what follows it
    // minus one separating slash: root "/Users/a/Code" and path
    // "/Users/a/Code/app/node_modules/x.js" leave "app/node_modules/x.js".
    below.remove_prefix(std::min(path.size(), protected_.plain(*root).size()));
    if (below.starts_with('/')) below.remove_prefix(1);
  } else {
    // For any other path the walker runs over the whole path, and the loop below skips as many
    // components as the root has.
    depth = prefix_components(path, protected_[*root]);
  }
  paths::ComponentWalker walker(below);
  std::string_view c;
  for (; depth > 0; --depth) walker.next(c);
  // Every component below the root but the last, which is the file's own name.
  std::string_view pending;
  bool have_pending = false;
  while (walker.next(c)) {
    // A directory component matching an ignored name takes the path out of scope; "." and ".." are
    // never matched. In the example above "app" passes, then "node_modules" matches while "x.js"
    // is pending, so the result is false.
    if (have_pending && pending != "." && pending != ".." && ignore_dir_names.matches(pending)) return false;
    pending = c;
    have_pending = true;
  }
  return true;
}

// The appended component makes every component of `folder`, its last included, count as a
// directory, so a folder named node_modules is itself out of scope.
bool ResolvedPolicy::folder_in_scope(std::string_view folder) const { return in_scope(paths::join(folder, "_")); }

bool ResolvedPolicy::has_marker(std::string_view folder, FileProbe& files) const {
  for (const auto& marker : rebuildable_markers) {
    const std::string candidate = paths::join(folder, marker);
    // A name holding a NUL byte cannot reach the file system as a path, so it is never probed.
    if (candidate.find('\0') != std::string::npos) continue;
    // CACHEDIR.TAG counts only when its contents begin with the signature; any other marker counts
    // as soon as a regular file by that name exists.
    const bool present =
        marker == kCacheDirTag ? has_cachedir_signature(candidate, files) : files.is_regular_file(candidate);
    if (present) return true;
  }
  return false;
}

bool ResolvedPolicy::is_trusted(std::string_view exe) const {
  // Compared by the last path component of the executable, case-insensitively against the
  // lower-cased list.
  const std::string_view name = policy::basename(exe);
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const std::string& t) { return policy::equals_lowered(name, t); });
}

bool ResolvedPolicy::wants_args(std::string_view exe) const {
  const std::string_view name = policy::basename(exe);
  // True when the executable is one of the recoverable programs, whatever its subcommand, so its
  // arguments are worth reading.
  return std::any_of(recoverable.begin(), recoverable.end(),
                     [&](const auto& pair) { return policy::equals_lowered(name, pair.first); });
}

bool ResolvedPolicy::is_recoverable(const ProcessInfo& process) const {
  // Without the arguments the subcommand cannot be told, so the process is not recoverable.
  if (!process.args) return false;
  const std::string_view line = *process.args;
  const std::optional<std::string_view> sub = subcommand_word(line);
  if (!sub) return false;
  const std::string_view name = policy::basename(process.exe);
  const bool listed = std::any_of(recoverable.begin(), recoverable.end(), [&](const auto& pair) {
    return policy::equals_lowered(name, pair.first) && policy::equals_lowered(*sub, pair.second);
  });
  if (!listed) return false;
  // git cannot give back the uncommitted changes that some forms of its
  // recoverable subcommands overwrite.
  if (!policy::equals_lowered(name, "git")) return true;
  // The offset arithmetic needs `sub` to point into `line`; the text after its end is what
  // git::discards_work reads.
  const std::string_view rest = line.substr(static_cast<std::size_t>(sub->data() + sub->size() - line.data()));
  return !git::discards_work(policy::to_lower(*sub), rest);
}

bool ResolvedPolicy::is_git_internal(std::string_view exe, std::string_view path) const {
  if (!git_internal_ok) return false;
  const std::string_view name = policy::basename(exe);
  // git itself or one of its helpers (git-upload-pack), not gitk. No
  // character outside ASCII lower-cases to "git-", so the first four bytes
  // decide.
  const bool git =
      policy::equals_lowered(name, "git") || (name.size() >= 4 && policy::equals_lowered(name.substr(0, 4), "git-"));
  // The substring search rules out most paths before any walk; only a component exactly ".git"
  // counts, so ".github" or "x.git" do not.
  if (!git || path.find(".git") == std::string_view::npos) return false;
  paths::ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) {
    if (c == ".git") return true;
  }
  return false;
}

namespace policy {

std::string expand_home(std::string_view text, std::string_view home) {
  if (text == "~") return std::string(home);
  // Only "~" and "~/..." expand; "~user/x" and a "~" anywhere else stay as written.
  if (text.starts_with("~/")) return paths::join(home, text.substr(2));
  return std::string(text);
}

std::optional<std::string> subcommand(std::string_view command_line) {
  const auto word = subcommand_word(command_line);
  if (!word) return std::nullopt;
  return to_lower(*word);
}

bool is_trash_path(std::string_view path) {
  if (path.find("Trash") == std::string_view::npos) return false;  // the common case, without a walk
  paths::ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) {
    // Only whole components count: ".Trash" matches but "MyTrash" does not.
    if (c == "Trash" || c == ".Trash" || c == ".Trashes") return true;
  }
  return false;
}

std::string_view basename(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  // A trailing slash gives an empty name.
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

std::string to_lower(std::string_view text) {
  // Non-ASCII text goes through ICU, which also replaces invalid UTF-8 and gives an empty string
  // on failure.
  if (!is_ascii(text)) return icu_convert(text, true);
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_lowered(std::string_view text, std::string_view lowered) {
  // `lowered` must already be lower-cased; only `text` is folded, and non-ASCII text is folded
  // whole through to_lower.
  if (!is_ascii(text)) return to_lower(text) == lowered;
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace policy

}  // namespace quellmark
