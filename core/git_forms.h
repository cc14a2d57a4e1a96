// Which git command lines throw away work that git cannot give back. A
// branch switch, a stash of tracked changes or a merge only rewrites files
// from commits, or refuses when local changes are in the way; the forms below
// overwrite uncommitted changes in the working tree or take untracked files
// out of it, so their changes count like any other program's even though
// their subcommand is a recoverable one.
#pragma once

#include <string_view>

namespace quellmark::git {

// True when `subcommand` (lower-cased) given the words `rest` that follow it
// on the command line discards working-tree changes:
// - checkout with -f/--force, -p/--patch, --ours/--theirs, a pathspec file,
//   paths after "--", more than one operand (a tree-ish and paths), or one
//   operand that cannot name a revision ("." or src/, say);
// - switch with -f/--force/--discard-changes;
// - reset with --hard, --merge or --keep;
// - restore unless it restores the index alone (--staged without --worktree);
// - stash (alone with options, push or save) with -u/--include-untracked or
//   -a/--all: the untracked files it removes live on only in a stash entry,
//   which a `stash drop` or `stash clear`, recoverable themselves, throw away.
// Options are read as git reads them: short ones bundled (-fq), values stuck
// or in the next word, long ones abbreviated (--har).
bool discards_work(std::string_view subcommand, std::string_view rest);

}  // namespace quellmark::git
