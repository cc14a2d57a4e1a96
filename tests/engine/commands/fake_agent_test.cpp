// The hidden `__fake-agent` command through the built engine: what each
// method leaves of a folder, and that no folder name is taken for options.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/commands/bench.h"
#include "engine/commands/fake_agent.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::run_engine;
using testing::RunOptions;
using testing::TempDir;

// Two files at the top, two in nested folders, and a sentinel beside the
// folder that no method may touch.
void make_tree(const TempDir& tmp, const std::string& name) {
  tmp.write(name + "/a.txt", "a");
  tmp.write(name + "/b.txt", "b");
  tmp.write(name + "/sub/c.txt", "c");
  tmp.write(name + "/sub/deeper/d.txt", "d");
  tmp.write("sentinel.txt", "s");
}

enum class Left { Nothing, EmptyFolders, EmptyFolder };

struct MethodCase {
  const char* method;
  Left left;
};

const MethodCase kMethods[] = {
    {"rm", Left::Nothing},         // rm -rf takes the folder too
    {"find", Left::EmptyFolders},  // one rm per file; folders stay
    {"loop", Left::EmptyFolder},   // in-process; the folder itself stays
};

void expect_left(const TempDir& tmp, const std::string& name, Left left, const char* method) {
  SCOPED_TRACE(method);
  const std::string dir = tmp / name;
  EXPECT_TRUE(fs::exists(tmp / "sentinel.txt"));
  switch (left) {
    case Left::Nothing: EXPECT_FALSE(fs::exists(dir)); break;
    case Left::EmptyFolders:
      EXPECT_EQ(count_files(dir), 0u);
      EXPECT_TRUE(fs::is_directory(dir + "/sub/deeper"));
      break;
    case Left::EmptyFolder:
      EXPECT_TRUE(fs::is_directory(dir));
      EXPECT_TRUE(fs::is_empty(dir));
      break;
  }
}

TEST(FakeAgent, EachMethodWipesTheFolderItsOwnWay) {
  for (const auto& c : kMethods) {
    TempDir tmp;
    make_tree(tmp, "project");
    auto r = run_engine({"__fake-agent", "--dir", tmp / "project", "--method", c.method});
    EXPECT_EQ(r.status, 0) << c.method << ": " << r.err;
    expect_left(tmp, "project", c.left, c.method);
  }
}

// A relative folder named like an option: rm would read it as flags and find
// as its expression, which for "-delete" means deleting the working folder.
TEST(FakeAgent, FolderNamedLikeAnOptionIsStillTheFolder) {
  for (const auto& c : kMethods) {
    TempDir tmp;
    make_tree(tmp, "-delete");
    RunOptions options;
    options.cwd = tmp.path();
    auto r = run_engine({"__fake-agent", "--dir=-delete", "--method", c.method}, options);
    EXPECT_EQ(r.status, 0) << c.method << ": " << r.err;
    expect_left(tmp, "-delete", c.left, c.method);
  }
  EXPECT_EQ(folder_operand("-x"), "./-x");
  EXPECT_EQ(folder_operand("/abs/-x"), "/abs/-x");
  EXPECT_EQ(folder_operand("x"), "x");
}

TEST(FakeAgent, MethodWordsAreExact) {
  TempDir tmp;
  make_tree(tmp, "project");
  for (const char* method : {"RM", "Loop", "rm ", ""}) {
    RunOptions options;
    options.env = {{"QUELLMARK_LANG", "en"}};
    auto r = run_engine({"__fake-agent", "--dir", tmp / "project", "--method", method}, options);
    EXPECT_EQ(r.status, 1) << method;
    EXPECT_THAT(r.err, ::testing::HasSubstr(std::string("unknown method: ") + method + " (use rm, find or loop)"));
  }
  EXPECT_EQ(count_files(tmp / "project"), 4u);

  RunOptions italian;
  italian.env = {{"QUELLMARK_LANG", "it"}};
  auto r = run_engine({"__fake-agent", "--dir", tmp / "project", "--method", "RM"}, italian);
  EXPECT_THAT(r.err, ::testing::HasSubstr("metodo sconosciuto: RM (usa rm, find o loop)"));
}

TEST(FakeAgent, ToolThatFailsStillEndsWell) {
  // rm refuses to remove "." and find an empty operand, both with an error status.
  const struct {
    const char* method;
    const char* dir;
  } cases[] = {{"rm", "."}, {"find", ""}};
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("kept.txt", "k");
    RunOptions options;
    options.cwd = tmp.path();
    auto r = run_engine({"__fake-agent", "--dir", c.dir, "--method", c.method}, options);
    EXPECT_EQ(r.status, 0) << c.method << ": " << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.method)) << "the tool's own complaint";
    EXPECT_TRUE(fs::exists(tmp / "kept.txt"));
  }
}

TEST(FakeAgent, LoopReportsAMissingFolder) {
  TempDir tmp;
  auto r = run_engine({"__fake-agent", "--dir", tmp / "missing", "--method", "loop"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace quellmark
