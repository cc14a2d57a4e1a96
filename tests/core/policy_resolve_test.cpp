// The resolved policy: real paths and lower-cased names, and the predicates
// the engine asks for every file event.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/policy.h"
#include "tests/core/fake_files.h"

namespace quellmark {
namespace {

using testing::FakeFiles;
using Strings = std::vector<std::string>;

// Paths are compared component by component, so repeated slashes, "." components and a trailing
// slash make no difference. A ".." is kept as an ordinary component and is never folded away, and
// case always counts. A prefix has to end on a component boundary: "/Users/a/Codes/x" does not
// start with "/Users/a/Code", but "/Users/a/Code/x" does. The empty path equals only itself, and
// every path starts with it.
TEST(Paths, ComparedByComponents) {
  struct Case {
    std::string_view a, b;
    bool equal;
    bool a_starts_with_b;
  };
  // Each pair is checked for equality in both orders, but starts_with is checked only as a against
  // b.
  const Case cases[] = {
      {"/a/b", "/a//b/", true, true},
      {"/a/./b/.", "/a/b", true, true},
      {"/", "//", true, true},
      {"/Users/a/Codes/x", "/Users/a/Code", false, false},
      {"/Users/a/Code/x", "/Users/a/Code", false, true},
      {"/Users/a/Code", "/Users/a/Code/x", false, false},
      {"/a/../b", "/b", false, false},
      {"/a/../b", "/a/..", false, true},
      {"a/b", "/a/b", false, false},
      {"./a", "a", false, false},  // a leading "." of a relative path counts
      {"./a/b", "./a", false, true},
      {"/A/b", "/a/b", false, false},
      {"", "", true, true},
      {"/x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(paths::equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(paths::starts_with(c.a, c.b), c.a_starts_with_b) << c.a << " starts with " << c.b;
  }
  // A leading slash becomes a "/" component of its own, and the empty and "." components in
  // between are dropped.
  EXPECT_EQ(paths::components("//a/./b//c/"), (std::vector<std::string_view>{"/", "a", "b", "c"}));

  // The plain form, which the quick byte comparisons rely on.
  struct Plain {
    std::string_view path, plain;
  };
  // The plain form drops doubled slashes, inner and trailing "." components and a trailing slash.
  // A leading "." of a relative path stays, so "./" becomes "." and "./a" stays "./a", while ".."
  // stays where it stands. is_plain is true exactly when plain would return the text unchanged.
  const Plain plain[] = {
      {"/a/b", "/a/b"}, {"//a/./b//", "/a/b"}, {"/", "/"}, {"/.", "/"}, {"//", "/"},          {"", ""},
      {"./a", "./a"},   {"a/.", "a"},          {".", "."}, {"./", "."}, {"a/../b", "a/../b"},
  };
  for (const auto& c : plain) {
    EXPECT_EQ(paths::plain(c.path), c.plain) << c.path;
    EXPECT_EQ(paths::is_plain(c.path), c.path == c.plain) << c.path;
  }
  // A relative path keeps its leading "." and any ".." as components of their own.
  EXPECT_EQ(paths::components("./a/../b"), (std::vector<std::string_view>{".", "a", "..", "b"}));
}

// Only "~" alone or a leading "~/" is replaced by the home folder, and the rest is joined without
// doubling a slash, so "/Users/a/" and "Code" give "/Users/a/Code". A remainder that is itself
// absolute wins: "~//x" gives "/x". An empty home leaves just the relative rest: "~/x" gives "x".
// "~alice" and a tilde further in are left alone.
TEST(Paths, JoinAndExpandHome) {
  struct Case {
    std::string_view text, home, expected;
  };
  const Case expand[] = {
      {"~", "/Users/a", "/Users/a"},
      {"~/", "/Users/a", "/Users/a/"},
      {"~/Code", "/Users/a", "/Users/a/Code"},
      {"~/Code", "/Users/a/", "/Users/a/Code"},
      {"~//x", "/Users/a", "/x"},
      {"~alice/x", "/Users/a", "~alice/x"},
      {"", "/Users/a", ""},
      {"/abs/~/x", "/Users/a", "/abs/~/x"},
      {"~/x", "", "x"},
  };
  for (const auto& c : expand) EXPECT_EQ(policy::expand_home(c.text, c.home), c.expected) << c.text;
  // "~/" expands to "/Users/a/", which component comparison treats as the home folder itself.
  EXPECT_TRUE(paths::equal(policy::expand_home("~/", "/Users/a"), "/Users/a"));
}

// basename is everything after the last slash, so a trailing slash gives "" and spaces in names
// are kept.
TEST(PolicyHelpers, BasenameAndSubcommand) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"/bin/rm", "rm"}, {"rm", "rm"}, {"/usr/bin/", ""}, {"", ""}, {"a/b c/d e", "d e"}};
  for (const auto& [text, expected] : names) EXPECT_EQ(policy::basename(text), expected) << text;

  // subcommand skips git's global options, including the ones whose value is a separate word (-C,
  // -c, --git-dir, --work-tree, --namespace, --config-env), and lower-cases the first remaining
  // word. It gives nullopt when nothing but options is left, or when an option lacks its value, as
  // in "git -C".
  const std::pair<std::string_view, std::optional<std::string>> subs[] = {
      {"git -C /repo -c core.x=1 --no-pager checkout main", "checkout"},
      {"git --version", std::nullopt},
      {"git", std::nullopt},
      {"", std::nullopt},
      {"git --git-dir=x STASH pop", "stash"},
      {"git --git-dir x --work-tree y --namespace n --config-env k=v rebase", "rebase"},
      {"git -C", std::nullopt},
      {"  git\t\u00a0 status\u3000now", "status"},  // Unicode white space separates words
  };
  for (const auto& [line, expected] : subs) EXPECT_EQ(policy::subcommand(line), expected) << line;
}

// Actor names are lower-cased with Unicode rules, while folder patterns and marker names keep
// their case. Each recoverable command is split into a program and its first following word; an
// entry with no second word, such as "git" or "", is dropped. Any words after the second are
// ignored, and surrounding ordinary and no-break spaces are trimmed.
TEST(PolicyResolve, NamesLowerCasedAndCommandsSplit) {
  Policy p;
  p.actors.agents = {"CLAUDE", "Cursor-Agent", "\u00c4GENT", "\u03a3\u039f\u03a6\u039f\u03a3"};
  p.actors.boundaries = {"iTerm2"};
  p.actors.trusted = {"MDS"};
  p.actors.recoverable_commands = {"GIT Checkout", "git", "", "git sparse-checkout set", " hg\u00a0update "};
  p.scope.ignore_dir_names = {"Pods"};
  p.scope.rebuildable_markers = {"CACHEDIR.TAG"};
  FakeFiles files;
  const ResolvedPolicy r = p.resolve("/nonexistent-home", "/nonexistent-home/.quellmark", files);
  // Greek capital sigma at the end of a word lower-cases to the final form.
  EXPECT_EQ(r.agents, (Strings{"claude", "cursor-agent", "\u00e4gent", "\u03c3\u03bf\u03c6\u03bf\u03c2"}));
  EXPECT_EQ(r.boundaries, Strings{"iterm2"});
  EXPECT_EQ(r.trusted, Strings{"mds"});
  EXPECT_EQ(r.recoverable, (std::vector<std::pair<std::string, std::string>>{
                               {"git", "checkout"}, {"git", "sparse-checkout"}, {"hg", "update"}}));
  EXPECT_EQ(r.ignore_dir_names, Strings{"Pods"});  // patterns keep their case
  EXPECT_EQ(r.rebuildable_markers, Strings{"CACHEDIR.TAG"});
  EXPECT_EQ(policy::to_lower("\u0130X"), "i\u0307x");
  EXPECT_EQ(policy::to_lower("bad\xff"), "bad\xef\xbf\xbd");
  // equals_lowered lowers its first argument and compares the whole of it to the second, which is
  // already lower-case, so a longer name such as "mdsx" fails.
  EXPECT_TRUE(policy::equals_lowered("MdS", "mds"));
  EXPECT_FALSE(policy::equals_lowered("mdsx", "mds"));
}

// resolve copies the mode and the numeric settings unchanged. The thresholds are read in the order
// window, deletes, renames, and the snapshot settings in the order enabled, interval, on agent
// start, minimum gap, keep.
TEST(PolicyResolve, SettingsCopied) {
  Policy p;
  p.mode = Mode::Observe;
  p.thresholds = {3, 4, 5};
  p.snapshots = {false, 6, false, 7, 8};
  p.actors.git_internal_ok = false;
  FakeFiles files;
  const ResolvedPolicy r = p.resolve("/h", "/h/.q", files);
  EXPECT_EQ(r.mode, Mode::Observe);
  EXPECT_EQ(std::tuple(r.window_secs, r.max_deletes, r.max_renames), std::tuple(3u, 4u, 5u));
  EXPECT_EQ(std::tuple(r.enabled, r.interval_mins, r.on_agent_start, r.min_gap_secs, r.keep),
            std::tuple(false, 6u, false, 7u, 8u));
  EXPECT_FALSE(r.git_internal_ok);
}

// Each entry is home-expanded and added under its real path first, then as spelled if that
// differs. "~/link" gives "/h/real" and then "/h/link". An entry equal by components to one
// already present is skipped, so "~/link/", "~/" and "~/real" add nothing. A path with no real
// path, the empty entry and a name holding NUL are kept as written. The data folder is appended to
// the ignore paths in both spellings, real path first.
TEST(PolicyResolve, RealPathsAddedOnceAndDataFolderIgnored) {
  // /h/link leads to /h/real and /h/data-link to /h/data; /h/missing and
  // /h/real/skip do not exist.
  FakeFiles files;
  files.real = {{"/h", "/h"},
                {"/h/", "/h"},
                {"/h/real", "/h/real"},
                {"/h/link", "/h/real"},
                {"/h/link/", "/h/real"},
                {"/h/data", "/h/data"},
                {"/h/data-link", "/h/data"}};

  Policy p;
  // The length argument keeps the embedded NUL, which the plain literal constructor would stop at.
  p.scope.protected_ = {"~/link", "~/missing", "~/link/", "~", "~/", "~/real", "", std::string("/a\0b", 4)};
  p.scope.ignore_paths = {"~/real/skip", "~/link"};
  const ResolvedPolicy r = p.resolve("/h", "/h/data-link", files);
  EXPECT_EQ(r.protected_, (Strings{"/h/real", "/h/link", "/h/missing", "/h", "", std::string("/a\0b", 4)}));
  EXPECT_EQ(r.ignore_paths, (Strings{"/h/real/skip", "/h/real", "/h/link", "/h/data", "/h/data-link"}));

  // The data folder is ignored even though it lies inside a protected folder,
  // under either spelling.
  EXPECT_FALSE(r.in_scope("/h/data/quellmark.db"));
  // The data folder's spelled path through the link is ignored too, because it is one of the two
  // ignore entries.
  EXPECT_FALSE(r.in_scope("/h/data-link/quellmark.db"));
  EXPECT_TRUE(r.in_scope("/h/file"));
}

// Builds a ResolvedPolicy directly, without resolve, so roots and ignore paths stay exactly as
// written: no home expansion, no real paths, no plain form. That lets in_scope be tried on untidy
// spellings.
ResolvedPolicy scope_policy(Strings roots, Strings ignored, Strings patterns) {
  ResolvedPolicy r;
  r.protected_ = std::move(roots);
  r.ignore_paths = std::move(ignored);
  r.ignore_dir_names = std::move(patterns);
  return r;
}

// A path is in scope when it lies under a protected root, lies under no ignore path, and has no
// folder between its deepest root and the file that matches a pattern. The last component is never
// taken for a folder, so node_modules itself stays in scope. A pattern "*x*" matches names
// containing x, "**" matches any folder name, and an inner star is literal. The empty pattern,
// root or ignore path matches nothing.
TEST(PolicyInScope, RootsIgnoredPathsAndFolderPatterns) {
  const Strings defaults = Scope::defaults().ignore_dir_names;
  Strings with_web = defaults;
  with_web.push_back("web");
  struct Case {
    ResolvedPolicy policy;
    std::string_view path;
    bool in;
  };
  // Each "code" case has one root whose own .quellmark folder is ignored; only the folder patterns
  // vary.
  const auto code = [&](Strings patterns) {
    return scope_policy({"/Users/a/Code"}, {"/Users/a/Code/.quellmark"}, std::move(patterns));
  };
  // Two roots of equal byte length are told apart by list order, not component depth. "/r/a/b" and
  // "/r/a//" are both 6 bytes long. With "/r/a//" later it decides, "b" then lies below it and
  // matches, so the path is out. With "/r/a/b" later, "b" is the root itself and the path is in.
  const Case cases[] = {
      {code(defaults), "/Users/a/Code", true},
      {code(defaults), "/Users/a/Code/x", true},
      {code(defaults), "/Users/a/Codes/x", false},
      {code(defaults), "/Users/a/code/x", false},  // case matters
      {code(defaults), "/Users/a//Code/./x", true},
      {code(defaults), "/elsewhere/x", false},
      {code(defaults), "/Users/a/Code/.quellmark/quellmark.db", false},
      {code(defaults), "/Users/a/Code/app/node_modules/pkg/index.js", false},
      {code(defaults), "/Users/a/Code/app/node_modules", true},  // the folder itself
      {code(defaults), "/Users/a/Code/node_modules", true},
      {code(defaults), "/Users/a/Code/lib.egg-info/x", false},
      {code(defaults), "/Users/a/Code/lib.egg-info.bak/x", true},
      {code(defaults), "/Users/a/Code/cmake-build-release/x", false},
      {code(defaults), "/Users/a/Code/Photos Library.photoslibrary/x", false},
      {code(defaults), "/Users/a/Code/pods/x", true},
      {code(defaults), "/Users/a/Code/Pods/x", false},
      {code({"*cache*"}), "/Users/a/Code/.parcel-cache/x", false},
      {code({"**"}), "/Users/a/Code/d/x", false},
      {code({"*"}), "/Users/a/Code/x", true},        // a file directly in the root
      {code({"*"}), "/Users/a/Code/../x", true},     // ".." is never taken for a folder name
      {code({"a*b"}), "/Users/a/Code/aXb/x", true},  // an inner star is an ordinary character
      {code({"a*b"}), "/Users/a/Code/a*b/x", false},
      {code({""}), "/Users/a/Code/d/x", true},
      // a name that is not UTF-8 is matched in its replaced form
      {code({"\xef\xbf\xbd"}), "/Users/a/Code/\xff/x", false},
      // the deepest root decides, wherever it stands in the list
      {scope_policy({"/Users/a/Code", "/Users/a/Code/web"}, {}, with_web), "/Users/a/Code/web/src/x", true},
      {scope_policy({"/Users/a/Code/web", "/Users/a/Code"}, {}, with_web), "/Users/a/Code/web/src/x", true},
      {scope_policy({"/Users/a/Code/web", "/Users/a/Code"}, {}, with_web), "/Users/a/Code/web2/web/x", false},
      // between roots of equal byte length the later one wins
      {scope_policy({"/r/a/b", "/r/a//"}, {}, {"b"}), "/r/a/b/c/f", false},
      {scope_policy({"/r/a//", "/r/a/b"}, {}, {"b"}), "/r/a/b/c/f", true},
      // roots and paths not written in their plain form
      {scope_policy({"/Users/a/Code/"}, {}, defaults), "/Users/a/Code//app/node_modules//pkg/x", false},
      {scope_policy({"//Users/a/./Code"}, {}, defaults), "/Users/a/Code/app/node_modules/pkg/x", false},
      {scope_policy({"//Users/a/./Code"}, {}, defaults), "/Users/a/Code/app/src/x", true},
      {scope_policy({"/Users/a/Code"}, {"/Users/a/Code/.q/"}, {}), "/Users/a/Code/.q", false},
      {scope_policy({"/Users/a/Code"}, {"/Users/a/Code/.q/"}, {}), "/Users/a/Code//./.q/x", false},
      {scope_policy({"/"}, {}, {"node_modules"}), "/node_modules/x", false},
      {scope_policy({"/"}, {}, {"node_modules"}), "/x/node_modules", true},
      {scope_policy({"rel/dir"}, {}, {"d"}), "rel/dir/d/x", false},
      {scope_policy({"rel/dir"}, {}, {"d"}), "/rel/dir/x", false},
      // empty entries match nothing
      {scope_policy({""}, {}, {}), "/x", false},
      {scope_policy({"", "/x"}, {""}, {}), "/x/y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.in_scope(c.path), c.in) << c.path;

  // root_of points at the deepest root containing the path, or is null when none does; the empty
  // root is never returned.
  const ResolvedPolicy two = scope_policy({"/Users/a/Code/web", "/Users/a/Code", ""}, {}, {});
  ASSERT_NE(two.root_of("/Users/a/Code/web/x"), nullptr);
  EXPECT_EQ(*two.root_of("/Users/a/Code/web/x"), "/Users/a/Code/web");
  EXPECT_EQ(*two.root_of("/Users/a/Code/webx"), "/Users/a/Code");
  EXPECT_EQ(two.root_of("/Users/b"), nullptr);
}

// With the default policy, is_trusted compares the lower-cased basename of the program as a whole
// word, so "MDS" matches while "mdsx" and a trailing slash, whose basename is empty, do not.
// wants_args uses the same basename test for git.
TEST(PolicyPredicates, ProgramsGitAndTrash) {
  FakeFiles files;
  const ResolvedPolicy r = Policy::defaults().resolve("/h", "/h/.quellmark", files);
  EXPECT_TRUE(r.is_trusted("/System/Library/Frameworks/CoreServices.framework/Support/mdworker_shared"));
  EXPECT_TRUE(r.is_trusted("/usr/sbin/MDS"));
  EXPECT_FALSE(r.is_trusted("/usr/bin/mdsx"));
  EXPECT_FALSE(r.is_trusted("/usr/bin/mds/"));

  EXPECT_TRUE(r.wants_args("/usr/bin/git"));
  EXPECT_TRUE(r.wants_args("GIT"));
  EXPECT_FALSE(r.wants_args("/usr/bin/gitk"));

  struct Recoverable {
    std::string_view exe;
    std::optional<std::string> args;
    bool expected;
  };
  // is_recoverable needs a command line that names a listed subcommand. No args, or a bare "git",
  // is false, and the exe's basename is matched without regard to case.
  const Recoverable rec[] = {
      {"/usr/bin/git", "git stash pop", true},
      {"/usr/bin/git", "git -C repo status", false},
      {"/usr/bin/git", std::nullopt, false},
      {"/usr/bin/git", "git", false},
      {"/opt/GIT", "git --no-pager CHECKOUT main", true},
      {"/usr/bin/hg", "hg checkout", false},
  };
  for (const auto& c : rec) {
    ProcessInfo p;
    p.exe = c.exe;
    p.args = c.args;
    EXPECT_EQ(r.is_recoverable(p), c.expected) << c.exe << " " << c.args.value_or("(none)");
  }

  struct Git {
    std::string_view exe, path;
    bool expected;
  };
  // A path counts as git's own only with a component exactly ".git", matched with case: "x.git"
  // and ".GIT" fail. Here git-lfs is accepted along with git, and gitk is not.
  const Git git[] = {
      {"/usr/bin/git", "/repo/.git/index", true},           {"/usr/bin/git", "/repo/src/a.c", false},
      {"/usr/local/bin/git-lfs", "/repo/.git/lfs/x", true}, {"/usr/bin/GIT", "/repo/.git", true},
      {"/usr/bin/gitk", "/repo/.git/index", false},         {"/usr/bin/git", "/repo/.GIT/index", false},
      {"/usr/bin/git", "/repo/x.git/index", false},
  };
  // A copy with git_internal_ok turned off rejects every case, even the ones git itself writes.
  ResolvedPolicy no_git = r;
  no_git.git_internal_ok = false;
  for (const auto& c : git) {
    EXPECT_EQ(r.is_git_internal(c.exe, c.path), c.expected) << c.exe << " " << c.path;
    EXPECT_FALSE(no_git.is_git_internal(c.exe, c.path));
  }

  // A trash folder is a whole component .Trash or .Trashes, or a .local/share/Trash folder. A
  // longer name or one with an invalid byte does not count.
  const std::pair<std::string_view, bool> trash[] = {
      {"/Users/a/.Trash/x", true},      {"/Volumes/D/.Trashes/501/x", true},  {"/Users/a/trash/x", false},
      {"/Users/a/.Trash", true},        {"/home/a/.local/share/Trash", true}, {"/Users/a/.Trash2/x", false},
      {"/Users/a/.Trash\xff/x", false},
  };
  for (const auto& [path, expected] : trash) EXPECT_EQ(policy::is_trash_path(path), expected) << path;
}

// git's recoverable subcommands stay recoverable for what git can give back
// (a branch switch, the index) and are not for the forms that overwrite
// uncommitted changes in the working tree, however the line is spelled.
TEST(PolicyPredicates, GitFormsThatDiscardWorkAreNotRecoverable) {
  FakeFiles files;
  const ResolvedPolicy r = Policy::defaults().resolve("/h", "/h/.quellmark", files);
  struct Case {
    std::string_view line;
    bool recoverable;
  };
  // Across these cases, short options may be bundled ("-qf" forces), but an option that takes a
  // value ends the bundle: "-bf" is a new branch called f. Long options match by prefix ("--forc",
  // "--har", "--incl"). Words after "--", several operands, or an operand with a slash, a leading
  // dot, a colon or a quote are taken as paths. After "--end-of-options" a name is a branch again.
  const Case cases[] = {
      // checkout: a branch, a commit or a new branch is a switch
      {"git checkout main", true},
      {"git checkout feature/login-v1.2", true},
      {"git checkout -b new", true},
      {"git checkout -b new origin/main", true},
      {"git checkout -B main origin/main", true},
      {"git checkout --orphan gh-pages", true},
      {"git checkout -t origin/feature", true},
      {"git checkout --detach HEAD~3", true},
      {"git checkout -", true},
      {"git checkout @{-1}", true},
      {"git checkout main --", true},
      {"git checkout -m other", true},
      {"git -C /repo -c core.x=1 checkout main", true},
      {"git checkout -bf", true},  // a new branch named "f", no force
      // checkout: paths, force, patch, sides of a conflict
      {"git checkout -- .", false},
      {"git checkout .", false},
      {"git checkout -- src/a.c", false},
      {"git checkout main -- src", false},
      {"git checkout HEAD src/a.c", false},
      {"git checkout a.c b.c", false},
      {"git checkout src/", false},
      {"git checkout ./src", false},
      {"git checkout '*.c'", false},
      {"git checkout :/", false},
      {"git checkout .env", false},
      {"git checkout -f", false},
      {"git checkout -f main", false},
      {"git checkout --force main", false},
      {"git checkout --forc main", false},
      {"git checkout -qf main", false},
      {"git checkout -fb new", false},
      {"git checkout -p", false},
      {"git checkout --ours a.c", false},
      {"git checkout --theirs -- a.c", false},
      {"git checkout --pathspec-from-file=list", false},
      {"git -C /repo --no-pager checkout -- .", false},
      {"git checkout --end-of-options main", true},
      // switch
      {"git switch main", true},
      {"git switch -c new", true},
      {"git switch -C main origin/main", true},
      {"git switch -c f", true},
      {"git switch -f main", false},
      {"git switch --discard-changes main", false},
      {"git switch --force main", false},
      // reset
      {"git reset", true},
      {"git reset HEAD~1", true},
      {"git reset --soft HEAD~1", true},
      {"git reset --mixed", true},
      {"git reset -- a.c", true},
      {"git reset --hard", false},
      {"git reset --hard HEAD~2", false},
      {"git reset HEAD --hard", false},
      {"git reset --har", false},
      {"git reset --merge", false},
      {"git reset --keep HEAD~1", false},
      {"git reset -- --hard", true},  // a file named --hard
      // restore: only the index alone is spared
      {"git restore --staged a.c", true},
      {"git restore -S .", true},
      {"git restore --worktree --staged --no-worktree a.c", true},
      {"git restore a.c", false},
      {"git restore .", false},
      {"git restore --staged --worktree .", false},
      {"git restore -SW .", false},
      {"git restore -W --staged a.c", false},
      {"git restore --source HEAD~1 a.c", false},
      {"git restore -s HEAD~1 --staged a.c", true},
      {"git restore --staged --no-staged a.c", false},
      // stash: tracked changes stay in the stash; untracked files taken
      // with it are lost by a drop
      {"git stash", true},
      {"git stash push", true},
      {"git stash push -k -m wip", true},
      {"git stash save wip", true},
      {"git stash -q", true},
      {"git stash push -- src", true},
      {"git stash push -m -u", true},  // a message "-u"
      {"git stash push --message -a", true},
      {"git stash --no-include-untracked", true},
      {"git stash drop", true},
      {"git stash clear", true},
      {"git stash pop", true},
      {"git stash apply -q stash@{0}", true},
      {"git stash list --all", true},  // list's options are not push's
      {"git stash show -u", true},
      {"git stash -u", false},
      {"git stash --include-untracked", false},
      {"git stash -a", false},
      {"git stash --all", false},
      {"git stash --incl", false},
      {"git stash push -u", false},
      {"git stash push -m wip --all", false},
      {"git stash push -kum wip", false},
      {"git stash push -u -- src", false},
      {"git stash save -u wip", false},
      {"git stash save --include-untracked wip", false},
      {"git stash -qa", false},
      {"git stash -- src -u", true},  // a path named -u
      {"git -C /repo -c core.x=1 stash -u", false},
      {"git --git-dir=/repo/.git stash push --all", false},
      // other recoverable subcommands are untouched
      {"git merge --abort", true},
      {"git rm -r --cached x", true},
  };
  // Each line is given as the command line of /usr/bin/git, so only the words of the line decide.
  for (const Case& c : cases) {
    ProcessInfo p;
    p.exe = "/usr/bin/git";
    p.args = std::string(c.line);
    EXPECT_EQ(r.is_recoverable(p), c.recoverable) << c.line;
  }
}

// CACHEDIR.TAG counts only when its text starts with the whole 43-byte signature line. A 42-byte
// prefix, other text, or the name in lower case does not count, while pyvenv.cfg counts just by
// being there.
TEST(HasMarker, MarkersInOrderAndTheCacheTagsSignature) {
  const std::string signature = "Signature: 8a477f597d28d172789f06886806bc55";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // by name, in the folder /d
    bool expected;
  };
  const Case cases[] = {
      {"a tag with the signature line and more", {{"CACHEDIR.TAG", signature + "\n# made by x\n"}}, true},
      {"a tag of exactly the signature", {{"CACHEDIR.TAG", signature}}, true},
      {"a tag of 42 bytes of it", {{"CACHEDIR.TAG", signature.substr(0, 42)}}, false},
      {"a tag with another text", {{"CACHEDIR.TAG", "Signature: something else here, 43 b"}}, false},
      {"a tag named in lower case", {{"cachedir.tag", signature}}, false},
      {"pyvenv.cfg, whatever it holds", {{"pyvenv.cfg", ""}}, true},
      {"another file", {{"setup.cfg", ""}}, false},
  };
  // With no markers configured, has_marker is false whatever files exist.
  const ResolvedPolicy policy = scope_policy({"/"}, {}, {});
  ResolvedPolicy markers = policy;
  markers.rebuildable_markers = Scope::defaults().rebuildable_markers;
  for (const Case& c : cases) {
    FakeFiles files;
    for (const auto& [name, text] : c.files) files.files["/d/" + name] = text;
    EXPECT_EQ(markers.has_marker("/d", files), c.expected) << c.what;
    EXPECT_FALSE(policy.has_marker("/d", files)) << c.what << ": no markers configured";
  }

  // Every marker is looked for, in order; a name that holds a NUL byte
  // cannot name a file and is skipped.
  FakeFiles files;
  // files.asked records every path looked up. The NUL-holding name is never asked about, and "/d/"
  // joins without a doubled slash.
  markers.rebuildable_markers = {"CACHEDIR.TAG", std::string("a\0b", 3), "pyvenv.cfg"};
  EXPECT_FALSE(markers.has_marker("/d/", files));
  EXPECT_EQ(files.asked, (Strings{"/d/CACHEDIR.TAG", "/d/pyvenv.cfg"}));
}

}  // namespace
}  // namespace quellmark
