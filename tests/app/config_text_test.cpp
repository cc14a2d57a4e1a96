/*
 * Tests the text-level editing of config.toml. withProtected takes a TOML text, the absolute
 * folders to set and a home, and replaces only the protected list of the scope table, in every
 * layout the cases show: table header, dotted key, inline table and array form. It keeps comments,
 * other keys and line endings, and writes folders under the home in "~/" form. Each parameterised
 * case is also parsed with Policy::from_toml before and after, so every edit stays a file the
 * engine reads. Further tests cover refusals, reading the file from disk, choosing the list an
 * edit starts from, and adding or removing folders by the folder they name rather than by
 * spelling.
 */
#include "app/core/config_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/policy.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {
namespace {

// The home every case passes. "/home/annex/b" shares its first characters without a slash between,
// and the case HomeAndOtherFolders shows it is not shortened to "~".
const std::string kHome = "/home/ann";

// One layout case: the text before the edit, the absolute folders to set, and the exact text
// expected after it.
struct Edit {
  const char* name;
  std::string before;
  std::vector<std::string> folders;
  std::string after;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }

class ConfigEditTest : public ::testing::TestWithParam<Edit> {};

TEST_P(ConfigEditTest, ChangesOnlyTheProtectedList) {
  const Edit& e = GetParam();
  const auto out = withProtected(e.before, e.folders, kHome);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, e.after);
  // Every layout here is one the engine reads, before and after the edit.
  EXPECT_TRUE(Policy::from_toml(e.before)) << Policy::from_toml(e.before).error().full();
  // The edited text must parse, and its list must have as many entries as folders were given; the
  // spelling of each entry is checked by the exact comparison above.
  const auto read = Policy::from_toml(*out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scope.protected_.size(), e.folders.size());
}

const std::vector<std::string> kX = {"/x"};
const std::vector<std::string> kNone = {};

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConfigEditTest,
    ::testing::Values(
        Edit{"MissingFile", "", kNone, "[scope]\nprotected = []\n"},
        Edit{"SingleLineToEmpty", "[scope]\nprotected = [\"~/a\"]\n", kNone, "[scope]\nprotected = []\n"},
        Edit{"IndentedOverSeveralLines",
             "mode = \"protect\"\n\n[scope]\n  protected = [\n    \"~/a\",\n    \"~/b\",\n  ]\nignore_paths = []\n",
             {"/home/ann/c"},
             "mode = \"protect\"\n\n[scope]\nprotected = [\n    \"~/c\",\n]\nignore_paths = []\n"},
        Edit{"HomeAndOtherFolders",
             "[scope]\nprotected = []\n",
             {"/home/ann/Documents", "/Volumes/Work", "/home/ann", "/home/annex/b"},
             "[scope]\nprotected = [\n    \"~/Documents\",\n    \"/Volumes/Work\",\n    \"/home/ann\",\n"
             "    \"/home/annex/b\",\n]\n"},
        Edit{"BracketInAPath",
             "[scope]\nprotected = []\n",
             {"/home/ann/x]y"},
             "[scope]\nprotected = [\n    \"~/x]y\",\n]\n"},
        Edit{"EscapedCharacters",
             "[scope]\nprotected = []\n",
             {"/home/ann/a\"b\\c\nd\te\x7f", "/srv/caf\xc3\xa9"},
             "[scope]\nprotected = [\n    \"~/a\\\"b\\\\c\\u000Ad\\u0009e\\u007F\",\n    \"/srv/caf\xc3\xa9\",\n]\n"},
        Edit{"ScopeWithoutTheKey", "[scope]\nignore_paths = [\"/tmp\"]\n", kX,
             "[scope]\nprotected = [\n    \"/x\",\n]\nignore_paths = [\"/tmp\"]\n"},
        Edit{"HeaderWithTrailingBlanks", "[scope]  \nignore_paths = []\n", kNone,
             "[scope]  \nprotected = []\nignore_paths = []\n"},
        Edit{"NoScopeNoFinalNewline", "mode = \"observe\"", kNone, "mode = \"observe\"\n\n[scope]\nprotected = []\n"},
        Edit{"NoScope", "mode = \"observe\"\n", kNone, "mode = \"observe\"\n\n[scope]\nprotected = []\n"},
        Edit{"CommentsAndOtherTablesKept",
             "# my config\n[thresholds]\nmax_deletes = 50 # lower\n\n[scope] # folders\n# the list:\n"
             "protected = [ # start\n  \"~/a\", # a ] in a comment\n  '~/b]',\n] # end\n\n[snapshots]\nkeep = 3\n",
             {"/home/ann/a"},
             "# my config\n[thresholds]\nmax_deletes = 50 # lower\n\n[scope] # folders\n# the list:\n"
             "protected = [\n    \"~/a\",\n] # end\n\n[snapshots]\nkeep = 3\n"},
        Edit{"StringsOfAllFourKinds",
             "[actors]\nagents = [\"\"\"\nprotected = [\"~/no\"]\n[scope]\n\"\"\", '''\n]\n''', "
             "\"q\\\"] [scope]\", 'x]'\n]\n\n[scope]\nprotected = [\"\"\"~/a\"\"\", '''~/b]''']\n",
             kX,
             "[actors]\nagents = [\"\"\"\nprotected = [\"~/no\"]\n[scope]\n\"\"\", '''\n]\n''', "
             "\"q\\\"] [scope]\", 'x]'\n]\n\n[scope]\nprotected = [\n    \"/x\",\n]\n"},
        Edit{"CrLf",
             "[scope]\r\nprotected = [\"~/a\"]\r\nignore_paths = []\r\n",
             {"/home/ann/b", "/x"},
             "[scope]\r\nprotected = [\r\n    \"~/b\",\r\n    \"/x\",\r\n]\r\nignore_paths = []\r\n"},
        Edit{"CrLfAppended", "mode = \"protect\"\r\n", kNone,
             "mode = \"protect\"\r\n\r\n[scope]\r\nprotected = []\r\n"},
        Edit{"HeaderWithBlanks", "[ scope ]\nprotected = [\"~/a\"]\n", kX,
             "[ scope ]\nprotected = [\n    \"/x\",\n]\n"},
        Edit{"HeaderQuoted", "[\"scope\"]\nprotected = []\n", kX, "[\"scope\"]\nprotected = [\n    \"/x\",\n]\n"},
        Edit{"HeaderLiteralWithComment", "[ 'scope' ] # c\nignore_paths = []\n", kNone,
             "[ 'scope' ] # c\nprotected = []\nignore_paths = []\n"},
        Edit{"QuotedKey", "[scope]\n\"protected\" = [\"~/a\"]\n", kX, "[scope]\n\"protected\" = [\n    \"/x\",\n]\n"},
        Edit{"DottedKey", "mode = \"protect\"\nscope . 'protected' = [\"~/a\"] # mine\n", kX,
             "mode = \"protect\"\nscope . 'protected' = [\n    \"/x\",\n] # mine\n"},
        Edit{"DottedSiblingOnly", "scope.ignore_paths = []\n", kNone,
             "scope.protected = []\nscope.ignore_paths = []\n"},
        Edit{"InlineTable", "scope = { protected = [\"~/a\"], ignore_paths = [] }\n", kX,
             "scope = { protected = [\n    \"/x\",\n], ignore_paths = [] }\n"},
        Edit{"InlineTableWithoutTheKey", "scope = { ignore_paths = [] }\n", kNone,
             "scope = { protected = [], ignore_paths = [] }\n"},
        Edit{"EmptyInlineTable", "scope = {}\n", kNone, "scope = { protected = [] }\n"},
        Edit{"ArrayForm", "scope = [[\"~/a\"], [\"node_modules\"]]\n", kNone, "scope = [[], [\"node_modules\"]]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Editing the text from Policy::defaults().to_toml() must give exactly to_toml() of a policy
// holding the new list, so the editor's layout for the array matches the serialiser's.
// "/home/ann/work" comes out as "~/work"; "/srv/code" stays absolute.
TEST(ConfigTextTest, TheDefaultFileKeepsItsLayout) {
  Policy wanted = Policy::defaults();
  wanted.scope.protected_ = {"~/work", "/srv/code"};
  const auto out = withProtected(Policy::defaults().to_toml(), {"/home/ann/work", "/srv/code"}, kHome);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, wanted.to_toml());
}

// The second edit parses the first one's output, including the entry "~/x]y", whose bracket inside
// a string must not end the array. The second edit replaces both old entries rather than adding to
// them.
TEST(ConfigTextTest, ALaterEditReplacesTheWholeArray) {
  auto first = withProtected("[scope]\nignore_paths = []\n", {"/home/ann/x]y", "/z"}, kHome);
  ASSERT_TRUE(first);
  auto second = withProtected(*first, {"/home/ann/q"}, kHome);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "[scope]\nprotected = [\n    \"~/q\",\n]\nignore_paths = []\n");
}

TEST(ConfigTextTest, AFileTheEngineRejectsIsStillEditedInPlace) {
  // The unknown key stays the user's to fix; the list is still replaced.
  const auto out = withProtected("[scope]\nprotected = []\nbogus = 1\n", {"/x"}, kHome);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "[scope]\nprotected = [\n    \"/x\",\n]\nbogus = 1\n");
}

// The line `protected = ["~/a` is 17 characters long, so column 18 is where the line ends with the
// string still open.
TEST(ConfigTextTest, Refusals) {
  const auto unterminated = withProtected("[scope]\nprotected = [\"~/a\n", {"/x"}, kHome);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message(), "config.toml cannot be edited: unterminated string at line 2, column 18");

  // The folder's name is not valid UTF-8, and the message shows the bad byte as U+FFFD instead of
  // copying it.
  const auto not_utf8 = withProtected("", {"/srv/\xff"}, kHome);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "the folder /srv/\xEF\xBF\xBD cannot be written: its name is not UTF-8");
}

// A missing file is a success holding no text, not an error, which lets an edit start from an
// empty file.
TEST(ConfigTextTest, ReadingTheFile) {
  testing::TempDir dir;
  const auto missing = readConfigText(dir / "none.toml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const auto ok = readConfigText(dir.write("ok.toml", "mode = \"observe\"\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, "mode = \"observe\"\n");

  // Bytes that are not valid UTF-8 make the read fail rather than be passed on to the editor.
  const auto binary = readConfigText(dir.write("bad.toml", "mode = \"\xC0\xAF\"\n"));
  ASSERT_FALSE(binary);
  EXPECT_NE(binary.error().message().find("is not UTF-8 text"), std::string::npos);

  // Neither a folder nor a FIFO (whose read would wait for a writer) is read.
  ASSERT_EQ(::mkdir((dir / "folder.toml").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  for (const char* name : {"folder.toml", "fifo.toml"}) {
    const auto odd = readConfigText(dir / name);
    ASSERT_FALSE(odd) << name;
    EXPECT_EQ(odd.error().message(), dir / name + " is not a regular file");
  }
}

// startingList chooses the list an edit begins from: the defaults when there is no file, otherwise
// the file's own list as written.
TEST(ConfigTextTest, TheListAnEditStartsFrom) {
  testing::TempDir home;
  DaemonStatus status;
  status.protectedRoots = {"/home/ann/Code"};

  const auto defaults = startingList(home.path(), std::nullopt);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, Policy::defaults().scope.protected_);

  // The entries keep their "~" form, and "~/missing" is kept even though the service's list does
  // not contain it.
  home.write(".quellmark/config.toml", "[scope]\nprotected = [\"~/missing\", \"/b\"]\n");
  EXPECT_EQ(startingList(home.path(), status), (std::vector<std::string>{"~/missing", "/b"}))
      << "the file, not the service's list of folders that existed";

  // A list that is not strings cannot be read as TOML folders. With a service status the status's
  // protectedRoots are used instead; without one, startingList fails with the parse error.
  home.write(".quellmark/config.toml", "[scope]\nprotected = [1]\n");
  EXPECT_EQ(startingList(home.path(), status), status.protectedRoots);
  const auto neither = startingList(home.path(), std::nullopt);
  ASSERT_FALSE(neither);
  EXPECT_TRUE(neither.error().message().starts_with("config.toml cannot be read (TOML parse error at line 2"))
      << neither.error().message();

  // Even with a status at hand, a file that is not UTF-8 fails, so the caller never writes over
  // it.
  home.write(".quellmark/config.toml", "[scope]\nprotected = [\"\xff\"]\n");
  EXPECT_FALSE(startingList(home.path(), status)) << "an unreadable file is never replaced";
}

// Removal drops every entry that names the folder, whether written with "~", in full or with a
// trailing slash. "~" itself names a different folder and stays. Adding skips "/home/ann/Code",
// already present as "~/Code", and "/srv//new/", which is the same folder as "/srv/new" added just
// before it; the others keep their order.
TEST(ConfigTextTest, AddingAndRemovingFolders) {
  EXPECT_EQ(withFolderRemoved({"~/Code", "/home/ann/Code/", "~/src", "~"}, "/home/ann/Code", kHome),
            (std::vector<std::string>{"~/src", "~"}));
  EXPECT_EQ(withFolderRemoved({"~/src"}, "/elsewhere", kHome), (std::vector<std::string>{"~/src"}));
  EXPECT_EQ(withFoldersAdded({"~/Code"}, {"/home/ann/Code", "/srv/new", "/srv//new/"}, kHome),
            (std::vector<std::string>{"~/Code", "/srv/new"}));

  // The service reports real paths; the file may name the folder through a link.
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(sameFolder(dir / "link", dir / "real", kHome));
  // The entry written through the link is removed because it resolves to the real folder the
  // service reports.
  EXPECT_EQ(withFolderRemoved({dir / "link", "/other"}, dir / "real", kHome), (std::vector<std::string>{"/other"}));
}

}  // namespace
}  // namespace quellmark::app
