/*
 * Tests the text of copy marks and how `CopyIndex` reads the "snapshots-cp" folder of a copy home.
 * A mark must read back exactly as written, and any damaged or altered mark text parses to
 * nothing. The index lists only directories named like copies, and it credits a copy to a root
 * only when that copy's own well-formed mark matches its time and root. Folders that others can
 * write, or that are reached through a link, yield no entries at all. `root_among` decides between
 * roots that share a safe name. Copies are laid out with `plant_copy`.
 */
#include "engine/recovery/copy_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/engine/recovery/copy_fixture.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::Mark;
using testing::plant_copy;
using testing::TempDir;

// Used to hand a mark to another owner, which only works as root, so the case that needs it is
// skipped otherwise.
constexpr uint32_t kNobody = 65534;

// The bad texts in turn are: empty, missing the final line feed, a different version, a time with
// extra characters, an unknown state, a relative root, and the fields out of order.
TEST(CopyMarkText, ReadsBackWhatWasWrittenAndNothingElse) {
  const CopyMark marks[] = {
      {1700000000000, "/home/anna/proj", true}, {5, "/a/b\nc \xff", false},  // a path may hold line feeds and any bytes
  };
  // A root with a line feed and a non-UTF-8 byte still reads back equal.
  for (const auto& mark : marks) EXPECT_EQ(parse_mark(mark_text(mark)), mark) << mark.root;

  const std::string good = mark_text({12, "/w", true});
  const char* bad[] = {
      "",
      "quellmark copy mark 1\ntime 12\nstate complete\nroot /w",  // cut before its last line feed
      "quellmark copy mark 2\ntime 12\nstate complete\nroot /w\n",
      "quellmark copy mark 1\ntime 12x\nstate complete\nroot /w\n",
      "quellmark copy mark 1\ntime 12\nstate done\nroot /w\n",
      "quellmark copy mark 1\ntime 12\nstate complete\nroot w\n",
      "quellmark copy mark 1\nstate complete\ntime 12\nroot /w\n",
  };
  for (const char* text : bad) EXPECT_EQ(parse_mark(text), std::nullopt) << text;
  // The good text parses, so each rejection above comes from its own single change.
  EXPECT_TRUE(parse_mark(good));
}

// What the index makes of what lies in "snapshots-cp": only root's own marks
// say whose a copy is and whether it is whole; anything planted or damaged
// leaves a copy unproven, and what is no copy is not listed at all.
TEST(CopyIndex, KnowsCopiesByRootsOwnMarksOnly) {
  const std::string root = "/w/proj";
  struct Case {
    const char* name;
    std::function<void(const std::string& home, const std::string& copies)> lay;
    size_t listed;                    // copies of `root` in the index
    std::optional<std::string> mark;  // the root its mark proves; none: unproven
    bool complete;
  };
  // A copy's mark sits beside its folder in snapshots-cp, named after the folder with ".mark"
  // added; the folder names here use w_proj for /w/proj.
  const auto mark_file = [](const std::string& copies, int64_t ts) {
    return copies + "/" + std::to_string(ts) + "-w_proj.mark";
  };
  const Case cases[] = {
      {"a whole copy", [&](auto& home, auto&) { plant_copy(home, root, 100); }, 1, root, true},
      {"a copy cut short", [&](auto& home, auto&) { plant_copy(home, root, 100, {}, Mark::Incomplete); }, 1, root,
       false},
      {"a copy made before marks", [&](auto& home, auto&) { plant_copy(home, root, 100, {}, Mark::None); }, 1,
       std::nullopt, false},
      {"a mark of another time",
       [&](auto& home, auto& copies) {
         // The folder is named for time 100, but its mark says 101.
         plant_copy(home, root, 100, {}, Mark::None);
         const UniqueFd dir(::open(copies.c_str(), O_RDONLY | O_DIRECTORY));
         ASSERT_TRUE(write_copy_mark(dir.get(), "100-w_proj", CopyMark{101, root, true}));
       },
       1, std::nullopt, false},
      {"a mark naming another root",
       [&](auto& home, auto& copies) {
         // The mark is well formed, but it names another root.
         plant_copy(home, root, 100, {}, Mark::None);
         const UniqueFd dir(::open(copies.c_str(), O_RDONLY | O_DIRECTORY));
         ASSERT_TRUE(write_copy_mark(dir.get(), "100-w_proj", CopyMark{100, "/elsewhere", true}));
       },
       1, std::nullopt, false},
      {"a mark that is a link",
       [&](auto& home, auto& copies) {
         // The mark's content is valid, but the mark is a symlink to it.
         plant_copy(home, root, 100, {}, Mark::None);
         const std::string real = home + "/real.mark";
         std::ofstream(real) << mark_text({100, root, true});
         fs::create_symlink(real, mark_file(copies, 100));
       },
       1, std::nullopt, false},
      {"a mark with a second name",
       [&](auto& home, auto& copies) {
         // A mark with a second hard link proves nothing.
         plant_copy(home, root, 100);
         fs::create_hard_link(mark_file(copies, 100), home + "/second-name");
       },
       1, std::nullopt, false},
      {"a mark of another user",
       [&](auto& home, auto& copies) {
         plant_copy(home, root, 100);
         // A mark owned by another uid proves nothing.
         ASSERT_EQ(::chown(mark_file(copies, 100).c_str(), kNobody, kNobody), 0);
       },
       1, std::nullopt, false},
      {"a mark cut short",
       [&](auto& home, auto& copies) {
         plant_copy(home, root, 100);
         // A mark truncated to 30 bytes no longer parses.
         fs::resize_file(mark_file(copies, 100), 30);
       },
       1, std::nullopt, false},
      {"a link named like a copy",
       [&](auto& home, auto& copies) {
         // A symlink in place of the copy folder is not listed at all, even with a valid mark
         // beside it.
         fs::create_directories(home + "/elsewhere");
         fs::create_symlink(home + "/elsewhere", copies + "/100-w_proj");
         std::ofstream(mark_file(copies, 100)) << mark_text({100, root, true});
       },
       0, std::nullopt, false},
      {"a file named like a copy", [&](auto&, auto& copies) { std::ofstream(copies + "/100-w_proj") << "x"; }, 0,
       std::nullopt, false},
      {"foreign names",
       [&](auto&, auto& copies) {
         // None of these names has the shape of a copy of /w/proj, so none is listed.
         for (const char* name : {"notes", ".100-w_proj", "10x-w_proj", "-w_proj", "100-w.proj", "100"}) {
           fs::create_directories(copies + "/" + name);
         }
       },
       0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another uid needs root.
    if (::geteuid() != 0 && std::string_view(c.name) == "a mark of another user") continue;
    TempDir tmp;
    const std::string home = tmp / "home";
    // The folder is made private first, because the index ignores a snapshots-cp that others can
    // write.
    fs::create_directories(home + "/snapshots-cp");
    ::chmod((home + "/snapshots-cp").c_str(), 0700);
    c.lay(home, home + "/snapshots-cp");
    const CopyIndex index = CopyIndex::read(home);
    const auto copies = index.of_root(root);
    ASSERT_EQ(copies.size(), c.listed);
    // When nothing is listed, there are no fields to check.
    if (c.listed == 0) continue;
    EXPECT_EQ(copies[0]->ts_ms, 100);
    EXPECT_EQ(copies[0]->location, home + "/snapshots-cp/100-w_proj");
    // An unproven copy has no root.
    EXPECT_EQ(copies[0]->root, c.mark);
    EXPECT_EQ(copies[0]->complete, c.complete);
  }
}

// The copies of both roots come back merged newest first, and the incomplete one is listed too.
TEST(CopyIndex, NewestFirstAndOnlyInAFolderOfRootsAlone) {
  TempDir tmp;
  const std::string home = tmp / "home";
  fs::create_directories(home);
  plant_copy(home, "/w/a", 200);
  plant_copy(home, "/w/a", 300, {}, Mark::Incomplete);
  plant_copy(home, "/w/b", 250);
  std::vector<int64_t> times;
  for (const CopyEntry& e : CopyIndex::read(home).entries()) times.push_back(e.ts_ms);
  EXPECT_THAT(times, ::testing::ElementsAre(300, 250, 200));

  // Copies in a folder others may write, or reached through a link, prove nothing.
  ::chmod((home + "/snapshots-cp").c_str(), 0777);
  EXPECT_TRUE(CopyIndex::read(home).entries().empty());
  ::chmod((home + "/snapshots-cp").c_str(), 0700);
  // The real folder is moved away and reached through a symlink, so again nothing counts; a home
  // without the folder gives an empty index rather than an error.
  const std::string other = tmp / "other";
  fs::create_directories(other);
  fs::rename(home + "/snapshots-cp", other + "/snapshots-cp");
  fs::create_symlink(other + "/snapshots-cp", home + "/snapshots-cp");
  EXPECT_TRUE(CopyIndex::read(home).entries().empty());
  EXPECT_TRUE(CopyIndex::read(tmp / "missing").entries().empty());
}

// Two roots may share a safe name: a copy with a mark belongs to the root it
// names, one without to neither.
TEST(CopyIndex, AnUnmarkedCopyOfASharedSafeNameBelongsToNoRoot) {
  // /w/a_b and /w/a/b share one safe name. Newest first, entry 0 is the marked copy at 200 and
  // entry 1 is the unmarked copy at 100. The marked copy goes only to the root its mark names. The
  // unmarked one goes to neither when both roots are candidates, but to the only candidate when
  // there is just one.
  TempDir tmp;
  const std::string home = tmp / "home";
  fs::create_directories(home);
  plant_copy(home, "/w/a_b", 100, {}, Mark::None);
  plant_copy(home, "/w/a_b", 200);
  const std::vector<std::string> both = {"/w/a_b", "/w/a/b"};
  const CopyIndex index = CopyIndex::read(home);
  ASSERT_EQ(index.entries().size(), 2u);
  EXPECT_EQ(CopyIndex::root_among(index.entries()[0], both), "/w/a_b");
  EXPECT_EQ(CopyIndex::root_among(index.entries()[1], both), std::nullopt);
  EXPECT_EQ(CopyIndex::root_among(index.entries()[1], {"/w/a/b"}), "/w/a/b");
  EXPECT_EQ(CopyIndex::root_among(index.entries()[0], {"/w/a/b"}), std::nullopt);
}

}  // namespace
}  // namespace quellmark
