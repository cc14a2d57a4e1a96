#include "core/git_forms.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/words.h"

namespace quellmark::git {

namespace {

// What a subcommand's option parser needs to know to tell options, their
// values and operands apart.
struct Grammar {
  std::string_view short_with_value;  // letters whose value is stuck to them or the next word
  std::initializer_list<std::string_view> long_with_value;
};

// A command line as git's option parser splits it.
struct Reading {
  struct Long {
    std::string_view name;  // without "--" and without "=value"
    bool negated = false;   // written --no-name
  };
  std::vector<Long> longs;                 // in order
  std::string shorts;                      // every short option letter, in order
  std::vector<std::string_view> operands;  // before "--"
  std::vector<std::string_view> paths;     // after "--"
};

// git takes any unambiguous abbreviation of a long option; an ambiguous one
// makes it refuse the command, so taking it for either option changes
// nothing that happens.
bool spells(std::string_view written, std::string_view option) {
  return !written.empty() && option.starts_with(written);
}

bool takes_value(const Grammar& g, std::string_view name) {
  return std::ranges::any_of(g.long_with_value, [&](std::string_view o) { return spells(name, o); });
}

Reading read(std::string_view rest, const Grammar& g) {
  Reading r;
  std::string_view word;
  bool options_end = false;
  while (words::next(rest, word)) {
    if (options_end) {
      r.operands.push_back(word);
    } else if (word == "--") {
      while (words::next(rest, word)) r.paths.push_back(word);
    } else if (word == "--end-of-options") {
      options_end = true;
    } else if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      const size_t eq = name.find('=');
      const bool stuck = eq != std::string_view::npos;
      if (stuck) name = name.substr(0, eq);
      Reading::Long option{name, false};
      if (name.starts_with("no-")) option = {name.substr(3), true};
      r.longs.push_back(option);
      if (!stuck && !option.negated && takes_value(g, name)) words::next(rest, word);
    } else if (word.starts_with('-') && word.size() > 1) {
      for (size_t i = 1; i < word.size(); ++i) {
        r.shorts += word[i];
        if (g.short_with_value.find(word[i]) == std::string_view::npos) continue;
        if (i + 1 == word.size()) words::next(rest, word);  // the value is the next word
        break;
      }
    } else {
      r.operands.push_back(word);  // "-" alone names the previous branch
    }
  }
  return r;
}

bool has_long(const Reading& r, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(r.longs, [&](const Reading::Long& l) {
    return !l.negated && std::ranges::any_of(names, [&](std::string_view n) { return spells(l.name, n); });
  });
}

bool has_short(const Reading& r, std::string_view letters) {
  return r.shorts.find_first_of(letters) != std::string::npos;
}

// True when `word` cannot be a revision git would switch to, so it can only
// be a pathspec: reference names never hold a glob character, a backslash,
// "..", an empty component or one that begins with ".", and never begin or
// end with "/" or end with "." or ".lock". Anything else may be a branch, a
// tag or a commit (HEAD~2, @{-1}, -), and is taken for one.
bool only_a_path(std::string_view word) {
  if (word.find_first_of("*?[\\:") != std::string_view::npos) return true;
  if (word.find("..") != std::string_view::npos || word.find("//") != std::string_view::npos) return true;
  if (word.starts_with('/') || word.ends_with('/') || word.ends_with('.')) return true;
  size_t start = 0;
  while (start <= word.size()) {
    const size_t slash = std::min(word.find('/', start), word.size());
    const std::string_view component = word.substr(start, slash - start);
    if (component.starts_with('.') || component.ends_with(".lock")) return true;
    start = slash + 1;
  }
  return false;
}

bool checkout_discards(std::string_view rest) {
  const Reading r = read(rest, {"bB", {"orphan", "conflict", "pathspec-from-file"}});
  if (has_short(r, "fp23") || has_long(r, {"force", "patch", "ours", "theirs", "pathspec-from-file"})) return true;
  if (!r.paths.empty() || r.operands.size() > 1) return true;
  return r.operands.size() == 1 && only_a_path(r.operands.front());
}

bool switch_discards(std::string_view rest) {
  const Reading r = read(rest, {"cC", {"create", "force-create", "orphan", "conflict"}});
  return has_short(r, "f") || has_long(r, {"force", "discard-changes"});
}

bool reset_discards(std::string_view rest) {
  const Reading r = read(rest, {"", {"pathspec-from-file"}});
  return has_long(r, {"hard", "merge", "keep"});
}

// Only `--staged` without `--worktree` leaves the working tree alone; the
// last of an option and its negation counts, as in git.
bool restore_discards(std::string_view rest) {
  const Reading r = read(rest, {"s", {"source", "conflict", "pathspec-from-file"}});
  bool staged = has_short(r, "S");
  bool worktree = has_short(r, "W");
  for (const Reading::Long& l : r.longs) {
    if (spells(l.name, "staged")) staged = !l.negated;
    if (spells(l.name, "worktree")) worktree = !l.negated;
  }
  return !staged || worktree;
}

// `git stash` given options but no subcommand stashes as `push` does. A
// negation written after the option (-u --no-include-untracked) is not
// weighed against it, so that line counts although git stashes no untracked
// file: an error on the side of the files, for a line nobody writes.
bool stash_discards(std::string_view rest) {
  std::string_view after = rest;
  std::string_view first;
  if (words::next(after, first) && !first.starts_with('-')) {
    if (first != "push" && first != "save") return false;  // pop, drop, list...: no untracked file goes
    rest = after;
  }
  const Reading r = read(rest, {"m", {"message", "pathspec-from-file"}});
  return has_short(r, "ua") || has_long(r, {"include-untracked", "all"});
}

}  // namespace

bool discards_work(std::string_view subcommand, std::string_view rest) {
  if (subcommand == "checkout") return checkout_discards(rest);
  if (subcommand == "switch") return switch_discards(rest);
  if (subcommand == "reset") return reset_discards(rest);
  if (subcommand == "restore") return restore_discards(rest);
  if (subcommand == "stash") return stash_discards(rest);
  return false;
}

}  // namespace quellmark::git
