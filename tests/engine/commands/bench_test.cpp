// The benchmark's building blocks: the test folder and its files, the policy
// of a run, counting and deleting trees, and the report rows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/commands/bench.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Index i goes into folder i/100 padded to three digits, and the file number is i padded to five,
// so 249 lands in cartella-002/documento-00249; at 100000 both numbers outgrow their width and are
// printed in full, not cut.
TEST(BenchFiles, PathsFollowTheNumberingOfHundredsAndWidenPastTheirWidth) {
  const struct {
    uint64_t i;
    const char* path;
  } cases[] = {
      {0, "cartella-000/documento-00000.txt"},        {99, "cartella-000/documento-00099.txt"},
      {100, "cartella-001/documento-00100.txt"},      {249, "cartella-002/documento-00249.txt"},
      {100000, "cartella-1000/documento-100000.txt"},
  };
  // The index is streamed into the message because the loop has no SCOPED_TRACE to say which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(bench::file_path(c.i), c.path) << c.i;
}

TEST(BenchFiles, CreatesHundredsPerFolderWithNumberedContent) {
  TempDir tmp;
  const std::string files = tmp / "files";
  // 250 files split as 100, 100 and 50, the same grouping by hundreds that file_path gives.
  ASSERT_TRUE(bench::create_test_files(files, 250));

  EXPECT_EQ(count_files(files + "/cartella-000"), 100u);
  EXPECT_EQ(count_files(files + "/cartella-001"), 100u);
  EXPECT_EQ(count_files(files + "/cartella-002"), 50u);
  EXPECT_FALSE(fs::exists(files + "/cartella-003"));
  // Each file's content names its own index, here 249.
  EXPECT_EQ(TempDir::read(files + "/cartella-002/documento-00249.txt"), "Quellmark bench, file 249\n");

  // A second run replaces the files instead of failing on them.
  ASSERT_TRUE(bench::create_test_files(files, 250));
  // count_files on the root counts at every depth, so 250 means the second run neither failed on
  // the existing files nor added extra ones.
  EXPECT_EQ(count_files(files), 250u);
}

TEST(BenchFiles, NoFilesCreateNoFolder) {
  TempDir tmp;
  // With zero files the call succeeds but does not even make the root folder, which matches the
  // end-to-end check that a zero-file run leaves no files folder.
  ASSERT_TRUE(bench::create_test_files(tmp / "files", 0));
  EXPECT_FALSE(fs::exists(tmp / "files"));
}

TEST(BenchFolder, IsFreshPrivateAndCanonical) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "via-link");

  // Two calls on the same parent must give distinct folders; the parent is reached through a
  // symlink so the result can be compared with the canonical real folder.
  auto first = bench::create_test_folder(tmp / "via-link");
  auto second = bench::create_test_folder(tmp / "via-link");
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_NE(*first, *second);
  const std::string real_root = fs::canonical(tmp / "real").string();
  EXPECT_THAT(*first, ::testing::StartsWith(real_root + "/quellmark-bench-"));

  // lstat does not follow a link, so a symlink at the returned path would fail S_ISDIR; the mode
  // masked with 07777 must be exactly 0700, owner only.
  struct stat st {};
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(BenchFolder, MissingTemporaryFolderIsAnError) {
  TempDir tmp;
  // A parent that does not exist is not created; the call fails instead.
  EXPECT_FALSE(bench::create_test_folder(tmp / "missing"));
}

TEST(BenchPolicy, ProtectsOnlyTheTestFolderAtTheThreshold) {
  // The folder name ends in a byte that is not valid UTF-8; the protected path comes back with it
  // replaced by the three bytes in the expectation, so such names are converted, not rejected.
  // Both delete and rename limits take the threshold of 37.
  const Policy p = bench::policy_for("/tmp/quellmark-bench-1-abc\xff", 37);
  EXPECT_EQ(p.scope.protected_, std::vector<std::string>{"/tmp/quellmark-bench-1-abc\xEF\xBF\xBD"});
  EXPECT_EQ(p.thresholds.max_deletes, 37u);
  EXPECT_EQ(p.thresholds.max_renames, 37u);
  EXPECT_FALSE(p.snapshots.enabled);
  EXPECT_EQ(p.mode, Mode::Protect);
  EXPECT_EQ(p.thresholds.window_secs, Policy::defaults().thresholds.window_secs);
  EXPECT_EQ(p.actors, Policy::defaults().actors);
}

// A tree with what a wiped folder may hold besides plain files: nested
// folders, links to files and folders outside it, and a named pipe.
struct MixedTree {
  // tmp is declared first so it is built before root and outside, which are initialised from its
  // path.
  TempDir tmp;
  std::string root = tmp / "root";
  std::string outside = tmp / "outside";

  MixedTree() {
    tmp.write("root/a.txt", "a");
    tmp.write("root/sub/b.txt", "b");
    tmp.write("root/sub/deeper/c.txt", "c");
    fs::create_directory(root + "/empty");
    tmp.write("outside/keep-1.txt", "1");
    tmp.write("outside/keep-2.txt", "2");
    // Both links point out of root, so a function that followed them would count or delete
    // outside's two files.
    fs::create_directory_symlink(outside, root + "/sub/to-outside");
    fs::create_symlink(outside + "/keep-1.txt", root + "/to-file");
    ::mkfifo((root + "/pipe").c_str(), 0600);
  }
};

TEST(CountFiles, CountsRegularFilesAtAnyDepthAndFollowsNoLink) {
  MixedTree t;
  // Three: a.txt, b.txt and c.txt; the file link, the pipe and the files reached through the
  // folder link are not counted. A missing root gives 0 rather than an error.
  EXPECT_EQ(count_files(t.root), 3u);
  EXPECT_EQ(count_files(t.tmp / "missing"), 0u);
}

TEST(DeleteTreeContents, EmptiesTheFolderButKeepsItAndWhatLinksPointTo) {
  MixedTree t;
  // Afterwards root still exists and is empty, while outside keeps both files, so the links were
  // removed without being followed.
  ASSERT_TRUE(delete_tree_contents(t.root));

  EXPECT_TRUE(fs::is_directory(t.root));
  EXPECT_TRUE(fs::is_empty(t.root));
  EXPECT_EQ(count_files(t.outside), 2u);
}

TEST(DeleteTreeContents, MissingFolderIsAnError) {
  TempDir tmp;
  // Unlike count_files, a missing folder here is a failure.
  EXPECT_FALSE(delete_tree_contents(tmp / "missing"));
}

TEST(ReportRow, PadsTheLabelWithItsColonToThirtySixCharacters) {
  // The label and its colon are padded to 36 characters after two spaces: "files created:" is 14
  // long, so 22 spaces follow; the 32-character Italian label plus colon leaves 3.
  EXPECT_EQ(report_row_text("files created", "5000"), "  files created:                      5000\n");
  EXPECT_EQ(report_row_text("dall'avvio dell'agente al blocco", "12 ms"),
            "  dall'avvio dell'agente al blocco:   12 ms\n");
  // A label that does not fit is not cut; the value follows its colon.
  const std::string long_label(40, 'x');
  // At 40 characters there is no padding and no space after the colon.
  EXPECT_EQ(report_row_text(long_label, "v"), "  " + long_label + ":v\n");
}

TEST(ReportRow, PrintsTheLabelOfTheCurrentLanguage) {
  for (Lang lang : {Lang::En, Lang::It}) {
    // The lambda returns an empty string when the printed row matches and a description otherwise,
    // for expect_in_language to report.
    testing::expect_in_language(lang, [lang]() -> std::string {
      ::testing::internal::CaptureStdout();
      // report_row takes the English label first, then the Italian one, and prints the one for the
      // current language.
      report_row("files created", "file creati", "7");
      const std::string out = ::testing::internal::GetCapturedStdout();
      const std::string want =
          lang == Lang::It ? report_row_text("file creati", "7") : report_row_text("files created", "7");
      return out == want ? "" : "printed: " + out;
    });
  }
}

TEST(CleanupTestFolder, RemovesTheFolderButNotWhatItLinksTo) {
  MixedTree t;
  ::testing::internal::CaptureStdout();
  // Without keep, nothing is printed and root is removed, while outside keeps both files.
  cleanup_test_folder(t.root, /*keep=*/false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(t.root));
  EXPECT_EQ(count_files(t.outside), 2u);
}

TEST(CleanupTestFolder, KeptFolderStaysAndIsReported) {
  TempDir tmp;
  tmp.write("bench/files/x.txt", "x");
  ::testing::internal::CaptureStdout();
  cleanup_test_folder(tmp / "bench", /*keep=*/true);
  // A kept folder has its path printed and keeps its contents.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr(tmp / "bench"));
  EXPECT_EQ(count_files(tmp / "bench"), 1u);
}

}  // namespace
}  // namespace quellmark
