// Reading and writing config.toml: defaults, the exact error texts and their
// positions, and the fixed layout that `init` writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/policy.h"

namespace quellmark {
namespace {

// The whole text `init` writes for the defaults. Written out literally, so a
// change to any default or to the layout shows here.
constexpr std::string_view kDefaultToml = R"(mode = "protect"

[thresholds]
window_secs = 10
max_deletes = 200
max_renames = 300

[scope]
protected = [
    "~/Developer",
    "~/Projects",
    "~/projects",
    "~/Code",
    "~/code",
    "~/src",
    "~/dev",
    "~/repos",
    "~/workspace",
    "~/github",
]
ignore_dir_names = [
    "node_modules",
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
    "*.musiclibrary",
]
rebuildable_markers = [
    "pyvenv.cfg",
    "CACHEDIR.TAG",
]
ignore_paths = []

[actors]
agents = [
    "claude",
    "codex",
    "cursor-agent",
    "cursor",
    "gemini",
    "antigravity",
    "copilot",
    "aider",
    "opencode",
    "goose",
    "kiro",
    "windsurf",
    "openclaw",
    "qwen",
    "kimi",
    "amp",
]
boundaries = [
    "launchd",
    "Terminal",
    "iTerm2",
    "Ghostty",
    "WezTerm",
    "Alacritty",
    "kitty",
    "login",
    "sshd",
    "tmux",
    "screen",
    "systemd",
    "init",
]
trusted = [
    "mds",
    "mds_stores",
    "mdworker",
    "mdworker_shared",
    "backupd",
    "photoanalysisd",
    "photolibraryd",
]
git_internal_ok = true
recoverable_commands = [
    "git checkout",
    "git switch",
    "git restore",
    "git reset",
    "git stash",
    "git merge",
    "git rebase",
    "git pull",
    "git cherry-pick",
    "git revert",
    "git am",
    "git rm",
    "git mv",
    "git bisect",
    "git sparse-checkout",
]

[snapshots]
enabled = true
interval_mins = 30
on_agent_start = true
min_gap_secs = 300
keep = 6
)";

// Parses text that must be valid. On failure the test is marked failed with the input and the
// parser's message, and a default Policy is returned so the caller can carry on.
Policy read_ok(std::string_view text) {
  auto p = Policy::from_toml(text);
  // p.error() is reached only when p holds no value, so the success path never touches the error.
  EXPECT_TRUE(p.has_value()) << "input:\n" << text << "\nerror:\n" << (p ? "" : p.error().message());
  return p ? *p : Policy{};
}

// The error message for `text`, checked to point at `line` and `column`.
std::string error_at(std::string_view text, int line, int column) {
  auto p = Policy::from_toml(text);
  // A successful parse is itself the failure here. The empty message returned lets the caller's
  // later checks run on nothing.
  if (p.has_value()) {
    ADD_FAILURE() << "read without error: " << text;
    return {};
  }
  const std::string& m = p.error().message();
  const std::string head =
      "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n";
  EXPECT_TRUE(m.starts_with(head)) << text << "\n" << m;
  return m;
}

TEST(PolicyDefaults, WrittenInTheFixedLayout) {
  // Written out from the built-in defaults, the text must match the literal byte for byte.
  const std::string text = Policy::defaults().to_toml();
  EXPECT_EQ(text, kDefaultToml);
  // The newline count is checked as well, in case the literal and the writer gain or lose a line
  // together.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 138);
}

TEST(PolicyDefaults, EmptyTextAndDefaultTextBothGiveTheDefaults) {
  // Empty text and comment-only text both give every default, so absent tables and keys are filled
  // in rather than zeroed.
  EXPECT_EQ(read_ok(""), Policy::defaults());
  EXPECT_EQ(read_ok("# nothing but a comment\n"), Policy::defaults());
  // Reading back the written defaults closes the round trip.
  EXPECT_EQ(read_ok(kDefaultToml), Policy::defaults());
}

TEST(PolicyDefaults, OneKeyKeepsEveryOtherDefault) {
  // Only protected is given. The rest of scope stays at its defaults, including all 42 ignore
  // names, so defaults are filled key by key, not table by table.
  const Policy p = read_ok("[scope]\nprotected = [\"/work\"]\n");
  // A default-constructed Policy is taken to hold the same values as Policy::defaults().
  Policy expected;
  expected.scope.protected_ = {"/work"};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(p.scope.ignore_dir_names.size(), 42u);
  EXPECT_EQ(p.scope.rebuildable_markers, (std::vector<std::string>{"pyvenv.cfg", "CACHEDIR.TAG"}));
  EXPECT_TRUE(p.scope.ignore_paths.empty());
}

TEST(PolicyRead, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::function<void(Policy&)> expect;  // applied to the defaults
  };
  // mode is accepted as a bare string, or as a table holding exactly one variant whose value is an
  // empty table or empty array, written inline or under a header.
  const Case cases[] = {
      {"mode = \"observe\"", [](Policy& p) { p.mode = Mode::Observe; }},
      {"mode = \"protect\"", [](Policy&) {}},
      {"mode = { observe = {} }", [](Policy& p) { p.mode = Mode::Observe; }},
      {"mode = { observe = [] }", [](Policy& p) { p.mode = Mode::Observe; }},
      {"[mode.observe]\n", [](Policy& p) { p.mode = Mode::Observe; }},
      {"[mode]\nobserve = []\n", [](Policy& p) { p.mode = Mode::Observe; }},
      {"thresholds = [5, 50]",
       [](Policy& p) {
         // A table given as an array fills its fields in declaration order: window_secs becomes 5,
         // max_deletes becomes 50, and max_renames keeps its default 300.
         p.thresholds = {5, 50, 300};
       }},
      {"thresholds = [5, 50, 60, 70]",
       [](Policy& p) {
         // Elements past the third are dropped rather than rejected, so 70 is ignored.
         p.thresholds = {5, 50, 60};
       }},
      {"thresholds = []", [](Policy&) {}},
      {"thresholds = { max_renames = 7 }", [](Policy& p) { p.thresholds.max_renames = 7; }},
      {"[thresholds]\nmax_deletes = 0\nmax_renames = 4294967295\nwindow_secs = 9223372036854775807",
       [](Policy& p) {
         // The keys are written out of order. window_secs reaches 2^63-1, the largest integer TOML
         // can hold, and max_renames reaches the u32 maximum.
         p.thresholds = {9223372036854775807u, 0, 4294967295u};
       }},
      {"scope = [[\"/a\", \"/a\"], [], [\"m\"]]",
       [](Policy& p) {
         p.scope.protected_ = {"/a", "/a"};  // duplicates kept as written
         // An empty array clears the list instead of keeping its defaults. ignore_paths, the
         // fourth field, is not given and keeps its default.
         p.scope.ignore_dir_names = {};
         p.scope.rebuildable_markers = {"m"};
       }},
      {"[actors]\ngit_internal_ok = false\nagents = []\n",
       [](Policy& p) {
         p.actors.git_internal_ok = false;
         p.actors.agents = {};
       }},
      {"[snapshots]\nkeep = 0\nenabled = false\ninterval_mins = 1\nmin_gap_secs = 2\non_agent_start = false",
       [](Policy& p) {
         // Snapshot fields in declaration order: enabled, interval_mins, on_agent_start,
         // min_gap_secs, keep. A keep of 0 is accepted.
         p.snapshots = {false, 1, false, 2, 0};
       }},
  };
  for (const auto& c : cases) {
    Policy expected;
    // Each case edits a fresh default Policy, so its expect function lists only what differs.
    c.expect(expected);
    EXPECT_EQ(read_ok(c.text), expected) << c.text;
  }
}

// Each error: the message (the report's last line) and where it points.
TEST(PolicyRead, ErrorsNameTheFirstProblemAndItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
    int line;
    int column;
  };
  // Errors inside an inline table point at the inner token. In `mode = { observe = 1 }` the `1` is
  // at column 20, while `mode = {}` points at the brace, column 8. A datetime reaches the reader
  // as a map. Floats are named in full decimal, so 1e20 appears with all its digits and nan as
  // NaN.
  const Case cases[] = {
      // unknown keys point at the key
      {"[thresholds]\nmax_delete = 5",
       "unknown field `max_delete`, expected one of `window_secs`, `max_deletes`, `max_renames`", 2, 1},
      {"watch = 1", "unknown field `watch`, expected one of `mode`, `thresholds`, `scope`, `actors`, `snapshots`", 1,
       1},
      {"[snapshots]\n  keeep = 1",
       "unknown field `keeep`, expected one of `enabled`, `interval_mins`, `on_agent_start`, `min_gap_secs`, "
       "`keep`",
       2, 3},
      // the first problem in file order wins, not the first by name
      {"[thresholds]\nzzz = 1\n[actors]\naaa = 1",
       "unknown field `zzz`, expected one of `window_secs`, `max_deletes`, `max_renames`", 2, 1},
      {"[thresholds]\nmax_renames = -1\nmax_deletes = -2", "invalid value: integer `-1`, expected u32", 2, 15},
      // mode
      {"mode = \"Protect\"", "unknown variant `Protect`, expected `observe` or `protect`", 1, 8},
      {"mode = 1", "wanted string or table", 1, 8},
      {"mode = true", "wanted string or table", 1, 8},
      {"mode = [\"observe\"]", "wanted string or table", 1, 8},
      {"mode = 2024-01-01", "wanted string or table", 1, 8},
      {"mode = {}", "wanted exactly 1 element, found 0 elements", 1, 8},
      {"mode = { observe = {}, protect = {} }", "wanted exactly 1 element, more than 1 element", 1, 8},
      {"mode = { watch = {} }", "unknown variant `watch`, expected `observe` or `protect`", 1, 10},
      {"mode = { observe = { a = 1 } }", "expected empty table", 1, 20},
      {"mode = { observe = [1] }", "expected empty table", 1, 20},
      {"[[mode.observe]]\n", "expected empty array", 1, 1},
      {"mode = { observe = 1 }", "expected table, found integer", 1, 20},
      {"mode = { observe = \"x\" }", "expected table, found string", 1, 20},
      {"mode = { observe = 1.5 }", "expected table, found float", 1, 20},
      // numbers
      {"[thresholds]\nmax_deletes = -1", "invalid value: integer `-1`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = 4294967296", "invalid value: integer `4294967296`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = 2.5", "invalid type: floating point `2.5`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = 3.0", "invalid type: floating point `3.0`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = 1e20", "invalid type: floating point `100000000000000000000.0`, expected u32", 2,
       15},
      {"[thresholds]\nmax_deletes = 1e-7", "invalid type: floating point `0.0000001`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = -inf", "invalid type: floating point `-inf`, expected u32", 2, 15},
      {"[thresholds]\nmax_deletes = nan", "invalid type: floating point `NaN`, expected u32", 2, 15},
      {"[thresholds]\nwindow_secs = \"ten\"", "invalid type: string \"ten\", expected u64", 2, 15},
      {"[thresholds]\nwindow_secs = 'a\"b\\'", "invalid type: string \"a\\\"b\\\\\", expected u64", 2, 15},
      {"[thresholds]\nwindow_secs = -5", "invalid value: integer `-5`, expected u64", 2, 15},
      {"[thresholds]\nwindow_secs = 1979-05-27T07:32:00Z", "invalid type: map, expected u64", 2, 15},
      {"thresholds = [[1]]", "invalid type: sequence, expected u64", 1, 15},
      {"[snapshots]\nkeep = -1", "invalid value: integer `-1`, expected usize", 2, 8},
      {"[snapshots]\ninterval_mins = -1", "invalid value: integer `-1`, expected u64", 2, 17},
      {"[snapshots]\nenabled = \"yes\"", "invalid type: string \"yes\", expected a boolean", 2, 11},
      {"[actors]\ngit_internal_ok = 1", "invalid type: integer `1`, expected a boolean", 2, 19},
      // lists
      {"[scope]\nprotected = [\"~/a\", 3]", "invalid type: integer `3`, expected a string", 2, 21},
      {"[scope]\nprotected = \"~/a\"", "invalid type: string \"~/a\", expected a sequence", 2, 13},
      {"[scope]\nprotected = {}", "invalid type: map, expected a sequence", 2, 13},
      {"[actors]\nagents = [[\"claude\"]]", "invalid type: sequence, expected a string", 2, 11},
      // tables given as something else
      {"thresholds = 5", "invalid type: integer `5`, expected struct Thresholds", 1, 14},
      {"scope = \"x\"", "invalid type: string \"x\", expected struct Scope", 1, 9},
      {"actors = true", "invalid type: boolean `true`, expected struct Actors", 1, 10},
      {"snapshots = 1.5", "invalid type: floating point `1.5`, expected struct Snapshots", 1, 13},
      {"thresholds = 1979-05-27",
       "unknown field `1979-05-27`, expected one of `window_secs`, `max_deletes`, `max_renames`", 1, 14},
  };
  for (const auto& c : cases) {
    // The position is checked first; the returned message is then matched against the expected
    // last line.
    const std::string m = error_at(c.text, c.line, c.column);
    // A newline on both sides pins the expected text to the report's whole last line, so a message
    // that only ends the same way fails.
    EXPECT_TRUE(m.ends_with("\n" + std::string(c.message) + "\n")) << c.text << "\n" << m;
  }
}

TEST(PolicyRead, ReportShowsTheOffendingLine) {
  auto p = Policy::from_toml("mode = \"observe\"\n[thresholds]\nmax_delete = 5\n");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | max_delete = 5\n"
            "  | ^^^^^^^^^^\n"
            "unknown field `max_delete`, expected one of `window_secs`, `max_deletes`, `max_renames`\n");
}

TEST(PolicyRead, SyntaxErrorsAndDuplicatesAreReportedWithoutThrowing) {
  // Cut-off values, a repeated key or table, an unclosed string, a byte that is not UTF-8, a NUL
  // inside a string (kept by the explicit length 12) and deeply nested arrays must all come back
  // as an error value instead of a throw or crash.
  const std::string_view bad[] = {
      "mode = ",
      "[thresholds]\nmax_deletes = 1\nmax_deletes = 2",
      "[scope]\n[scope]",
      "mode = \"observe",
      "a = \"\xff\"",
      std::string_view("mode = \"a\0b\"", 12),
      "x = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
  };
  for (const auto text : bad) {
    auto p = Policy::from_toml(text);
    // ASSERT stops this test at the first text that parses, since calling error() on it would be
    // invalid.
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_TRUE(p.error().message().starts_with("TOML parse error at line ")) << p.error().message();
  }
}

// Letters outside ASCII are text inside strings and comments, and an error
// at their place anywhere else, the letter named. Where they are an error,
// the TOML reader that Debian 12 ships runs into undefined behaviour when it
// meets them itself, which only a sanitizer shows: the configuration's fuzz
// target replays the inputs that found it (in its corpus/policy/).
TEST(PolicyRead, LettersOutsideAscii) {
  struct Valid {
    std::string_view text;
    std::vector<std::string> protected_;
  };
  // Non-ASCII letters are accepted in comments and in all four string forms. The newline right
  // after an opening triple quote is dropped, a leading byte-order mark is skipped, and up to two
  // quotes beside a multi-line delimiter belong to the content.
  const Valid valid[] = {
      {"# коммент é\n[scope]\nprotected = [\"~/Café\", '~/Ελληνικά', \"\"\"\n~/かな\"\"\", '''~/ж'''] # ж\n",
       {"~/Café", "~/Ελληνικά", "~/かな", "~/ж"}},
      // after a line-ending backslash, white space and line breaks are skipped
      {"[scope]\nprotected = [\"\"\"~/a\\\n    é/b\"\"\", \"\"\"~/c\\   \n\n\t\U0001F600\"\"\", \"\"\"\\\nか\"\"\"]\n",
       {"~/aé/b", "~/c\U0001F600", "か"}},
      {"\xEF\xBB\xBF[scope]\nprotected = [\"\"\"\"é\"\"\"\"\", '''''ж''''', \"é\\\"ж\"]\n",
       {"\"é\"\"", "''ж''", "é\"ж"}},
      // strings start after "=", "[" and "," of a value, and in quoted keys
      {"\"scope\" . protected = [\n  'é', # ж\n  \"ж\",\n]\n", {"é", "ж"}},
      {"scope = { \"protected\" = [\"é\", 'ж'] }\n", {"é", "ж"}},
  };
  // Only protected differs from the defaults in each valid case.
  for (const auto& c : valid) {
    Policy expected;
    expected.scope.protected_ = c.protected_;
    EXPECT_EQ(read_ok(c.text), expected) << c.text;
  }

  struct Invalid {
    std::string_view text;
    int line;
    int column;
    std::string_view named;  // in the message; empty when the reader names none
  };
  // A letter outside strings, comments and quoted keys is an error at that letter. In `protegé = `
  // the é is the seventh character, so column 7. A bad escape points past its backslash, at column
  // 19 for `x\é`.
  const Invalid invalid[] = {
      {"protegé = [\"/w\"]\n", 1, 7, "'é'"},
      {"mode = \"protect\" é\n", 1, 18, "'é'"},
      {"[thresholds]\nmax_deletes = 1é\n", 2, 16, "'é'"},
      {"[scopé]\n", 1, 6, "'é'"},
      {"[scope]\nprotected = [ \"/x\", é ]\n", 2, 21, ""},
      {"actors = { agents = [] ж }\n", 1, 24, "'ж'"},
      {"[scope]\nprotected = [\"\"\"x\\é\"\"\"]\n", 2, 19, "'\\é'"},
      {"[scope]\nprotected = [\"\"\"x\\  か\"\"\"]\n", 2, 21, ""},
      // a quote where no string can start: the reader looks past it
      {"[snapshots]\nkeep = 1\"é\"\n", 2, 9, ""},
      {"key\"é\" = 1\n", 1, 4, ""},
      // both found by the fuzz target
      {"N1\xC9\xA0_cxxabiv120_sipe_in", 1, 3, "'\xC9\xA0'"},
      {std::string_view("mode =0\"\0\0a`\0\x12+\x10p[udsho\x01\0`0\0\xCA\x90;|esholds]\nxnm\"\"\"\"\n", 49), 1, 7, ""},
      {std::string_view("mode0=0[\"\0sho\x01\0`0\0\xCA\x90;|eshmesholds]\x06\x06\x06,\"\x06 \"* f\n\n", 47), 1, 8, ""},
  };
  // m.find with an empty `named` matches at position 0, so those cases check the position only.
  for (const auto& c : invalid) {
    const std::string m = error_at(c.text, c.line, c.column);
    EXPECT_NE(m.find(c.named), std::string::npos) << c.text << "\n" << m;
  }
}

TEST(PolicyWrite, ListLayouts) {
  Policy p;
  // A one-element list is written inline and an empty one as []. Two or more items go one per
  // line, indented four spaces, each with a trailing comma.
  p.scope.protected_ = {"/one"};
  p.scope.ignore_dir_names = {};
  p.scope.rebuildable_markers = {"a", "b"};
  const std::string text = p.to_toml();
  EXPECT_NE(text.find("\nprotected = [\"/one\"]\nignore_dir_names = []\nrebuildable_markers = [\n    \"a\",\n"
                      "    \"b\",\n]\nignore_paths = []\n"),
            std::string::npos)
      << text;
}

TEST(PolicyWrite, ValuesBeyondTomlIntegersOrTextThatIsNotUtf8GiveNothing) {
  Policy big;
  // 2^63 is one past the largest TOML integer, so to_toml gives an empty string rather than text
  // it cannot express. 2^63-1 in keep still writes.
  big.thresholds.window_secs = uint64_t{1} << 63;
  EXPECT_EQ(big.to_toml(), "");
  Policy largest;
  largest.snapshots.keep = (uint64_t{1} << 63) - 1;
  EXPECT_NE(largest.to_toml(), "");
  Policy bad_text;
  // A byte that is not valid UTF-8 in any string also empties the output.
  bad_text.scope.protected_ = {"/a/\xff"};
  EXPECT_EQ(bad_text.to_toml(), "");
}

TEST(PolicyWrite, NonDefaultPolicyReadsBackTheSame) {
  Policy p;
  p.mode = Mode::Observe;
  // In order: window_secs 1, max_deletes 0, max_renames at the u32 maximum.
  p.thresholds = {1, 0, 4294967295u};
  // Quotes, backslashes, tabs and control bytes must be escaped on writing and unescaped on
  // reading, so each string comes back byte for byte.
  p.scope.protected_ = {"/w", "~/quote\"d", "back\\slash", "tab\there", "ctl\x01\x7f", "ünïcødé"};
  p.scope.ignore_dir_names = {"*"};
  p.scope.rebuildable_markers = {};
  // Duplicate entries must survive the round trip.
  p.scope.ignore_paths = {"/tmp/x", "/tmp/x"};
  p.actors.agents = {"Claude"};
  p.actors.boundaries = {};
  p.actors.trusted = {"a", "b", "c"};
  p.actors.git_internal_ok = false;
  p.actors.recoverable_commands = {"hg update"};
  // Snapshots in declaration order: the interval sits at the largest writable integer, while
  // min_gap_secs and keep are zero.
  p.snapshots = {false, 9223372036854775807u, false, 0, 0};
  const std::string text = p.to_toml();
  // Empty text means writing failed. It is checked first, because empty text would read back as
  // the defaults and hide the failure.
  ASSERT_NE(text, "");
  EXPECT_EQ(read_ok(text), p) << text;
}

}  // namespace
}  // namespace quellmark
