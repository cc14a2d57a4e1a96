// `bench` end to end through the built engine, with the real sensor, runtime
// loop, fake agent and undo. Needs root and the built sensor stand-in; each
// run's test folder lands in the test's own temporary folder.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_binary;
using testing::run_engine;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

const std::string kSensorDir = std::string(QUELLMARK_BINARY_DIR) + "/platform/linux/eslogger";

std::string current_path_var() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// The engine with the sensor stand-in first on PATH and its temporary
// folder inside `tmp`.
RunOptions bench_options(const TempDir& tmp, const std::string& sensor_dir = kSensorDir) {
  RunOptions options;
  options.env = {{"TMPDIR", tmp.path()}, {"PATH", sensor_dir + ":" + current_path_var()}};
  options.timeout_secs = 240;
  return options;
}

// The benchmark folders a run left in `tmp`.
std::vector<std::string> left_folders(const TempDir& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("quellmark-bench-")) out.push_back(e.path().string());
  }
  return out;
}

class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the benchmark needs root";
    if (!fs::exists(kSensorDir + "/eslogger")) GTEST_SKIP() << "the sensor stand-in is not built";
  }
};

class BenchMethod : public BenchRun, public ::testing::WithParamInterface<const char*> {};

// Every method trips the switch, the agent is recognised, and undo brings
// every file back; the folder is removed afterwards unless kept.
TEST_P(BenchMethod, TripsAndLosesNoFile) {
  TempDir tmp;
  const std::string method = GetParam();
  const bool keep = method == "find";
  // find starts an rm for every file, which a busy machine slows to a few
  // files a second: its limit is one it reaches at that pace within the
  // window of 10 s.
  const std::string threshold = method == "find" ? "20" : "200";
  std::vector<std::string> args = {"--lang",      "en",      "bench",    "--files", "1000",
                                   "--threshold", threshold, "--method", method};
  if (keep) args.push_back("--keep");
  const RunResult r = run_engine(args, bench_options(tmp));

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Benchmark result (Linux, eslogger stand-in (fanotify), method " + method + ", limit " +
                               threshold + " in 10 s)"));
  EXPECT_THAT(r.out, HasSubstr("  files created:                      1000\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("did NOT trip")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("author recognised: +fake-agent \\(pid [0-9]+\\)")));
  EXPECT_TRUE(
      std::regex_search(r.out, std::regex("files lost before the pause: +[0-9]+  \\([0-9]+ over the limit\\)")));
  EXPECT_THAT(r.out, HasSubstr("files present after undo:           1000 of 1000\n"));
  EXPECT_THAT(r.out, HasSubstr("  RESULT: no files lost.\n"));
  EXPECT_THAT(r.err, HasSubstr("Creating 1000 files in "));

  const auto left = left_folders(tmp);
  if (keep) {
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(r.out, HasSubstr("  test folder kept:                   " + left[0] + "\n"));
  } else {
    EXPECT_TRUE(left.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, BenchMethod, ::testing::Values("rm", "find", "loop"));

// Without a trip the report says how many files are left, in the language
// asked for, and the folder still goes.
TEST_F(BenchRun, NoTripReportsTheFilesLeft) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      // The agent does not know the method and ends at once.
      {{"--lang", "it", "bench", "--files", "50", "--method", "RM"},
       "  l'interruttore NON è scattato: file rimasti 50\n"},
      // The agent deletes everything without reaching the threshold.
      {{"--lang", "en", "bench", "--files", "100", "--threshold", "500", "--method", "loop"},
       "  the switch did NOT trip: files left 0\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const RunResult r = run_engine(c.args, bench_options(tmp));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.line));
    EXPECT_THAT(r.out, Not(HasSubstr("RESULT")));
    EXPECT_TRUE(left_folders(tmp).empty());
  }
}

TEST_F(BenchRun, NoFilesMeansNoSnapshotAndTheFolderStays) {
  TempDir tmp;
  const RunResult r = run_engine({"--lang", "en", "bench", "--files", "0"}, bench_options(tmp));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("snapshot failed"));
  const auto left = left_folders(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::exists(left[0] + "/files"));
}

TEST_F(BenchRun, SensorThatSaysNothingIsReportedAfterTheProbe) {
  TempDir tmp;
  const std::string fake = tmp.write("fake-bin/eslogger", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(fake, fs::perms::owner_all);
  const RunResult r = run_engine({"--lang", "en", "bench", "--files", "10"}, bench_options(tmp, tmp / "fake-bin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the sensor (eslogger) receives no events"));
  EXPECT_EQ(left_folders(tmp).size(), 1u);
}

TEST_F(BenchRun, RefusedWithoutRootAndCreatesNothing) {
  TempDir tmp;
  RunOptions options = bench_options(tmp);
  const RunResult r = run_binary(
      "/usr/bin/setpriv",
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QUELLMARK_ENGINE_PATH, "--lang", "en", "bench"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the benchmark watches system events: run it with sudo"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace quellmark
