// Attribution plus judgement for every file event of a storm: one rm under an
// agent deletes 100,000 files spread over 1,000 nested folders of a protected
// tree; in the mixed storm, of every ten events six are deletions, three
// creations and one a rename inside the tree, as an agent's tools make and
// remove files. The marker probes run against a real folder tree, so the
// figure includes the file-system lookups of a cold marker cache.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/engine.h"
#include "core/policy.h"
#include "core/tree.h"
#include "engine/session/file_probe.h"

namespace quellmark {
namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr uint32_t kRmPid = 400;

// Everything the storm's chain needs is known from spawns: a lookup here
// would be a fault of the tree, and would make the figure meaningless.
class NoSource : public ProcSource {
 public:
  std::optional<ProcNode> lookup(uint32_t) override {
    ++calls;
    return std::nullopt;
  }
  int64_t calls = 0;
};

class StormTree {
 public:
  StormTree() {
    char pattern[] = "/tmp/quellmark-detect-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    for (int i = 0; i < kFolders; ++i) {
      std::filesystem::create_directories(folder(i));
    }
  }
  ~StormTree() {
    // The path comes from mkdtemp above and is never empty when set.
    if (path_.starts_with("/tmp/quellmark-detect-bench-")) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  StormTree(const StormTree&) = delete;
  StormTree& operator=(const StormTree&) = delete;

  const std::string& path() const { return path_; }
  std::string folder(int i) const { return fmt::format("{}/a{:02}/b{}/c{}", path_, i / 100, (i / 10) % 10, i % 10); }

 private:
  std::string path_;
};

void run_storm(benchmark::State& state, bool mixed) {
  const StormTree tree_on_disk;
  if (tree_on_disk.path().empty()) {
    state.SkipWithError("cannot create the temporary tree");
    return;
  }

  Policy config;
  config.scope.protected_ = {tree_on_disk.path()};
  config.thresholds.max_deletes = 1'000'000;  // the storm must not trip mid-run
  SystemFileProbe files;
  const ResolvedPolicy policy = config.resolve("/nonexistent-home", "/nonexistent-home/.quellmark", files);

  const uint64_t start_ms = event::now_ms();
  std::vector<FileEvent> storm;
  storm.reserve(kFolders * kFilesPerFolder);
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = tree_on_disk.folder(i);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string path = fmt::format("{}/file-{:03}.txt", folder, f);
      FileOp op = FileOp::remove();
      if (mixed && f % 10 >= 6) op = f % 10 == 9 ? FileOp::rename(path + ".bak") : FileOp::create();
      storm.push_back(
          FileEvent{.ts_ms = start_ms + storm.size() / 100,
                    .process = {.pid = kRmPid, .ppid = 300, .pgid = kRmPid, .exe = "/bin/rm", .args = std::nullopt},
                    .op = std::move(op),
                    .path = path});
    }
  }

  NoSource source;
  int64_t tripped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ProcessTree tree(50, 50);
    tree.upsert(1, ProcNode{.exe = "/sbin/launchd", .args = std::nullopt, .ppid = std::nullopt, .pgid = 1});
    tree.upsert(100, ProcNode{.exe = "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
                              .args = std::nullopt,
                              .ppid = 1,
                              .pgid = 100});
    tree.upsert(200, ProcNode{.exe = "/bin/zsh", .args = "-zsh", .ppid = 100, .pgid = 200});
    tree.upsert(300, ProcNode{.exe = "/usr/local/bin/claude", .args = "claude", .ppid = 200, .pgid = 300});
    tree.upsert(kRmPid, ProcNode{.exe = "/bin/rm", .args = "rm -rf .", .ppid = 300, .pgid = kRmPid});
    Engine engine(files);
    SystemPrograms programs(files);
    state.ResumeTiming();

    // As the runtime loop does it: the attribution is remembered per process.
    for (const FileEvent& ev : storm) {
      tree.note_process(ev.process);
      const ProcessTree::Attribution who = tree.attribute(ev.process.pid, policy, source, programs);
      const Outcome outcome = engine.on_file_event_from(ev, who.actor, policy, who.recoverable);
      if (outcome.kind == Outcome::Kind::Tripped) ++tripped;
      benchmark::DoNotOptimize(outcome.kind);
    }
  }
  if (source.calls != 0) state.SkipWithError("the tree asked the process source during the storm");
  if (tripped != 0) state.SkipWithError("the storm tripped mid-run");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(storm.size()));
}

void BM_DeletionStorm(benchmark::State& state) { run_storm(state, /*mixed=*/false); }
void BM_MixedStorm(benchmark::State& state) { run_storm(state, /*mixed=*/true); }

BENCHMARK(BM_DeletionStorm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MixedStorm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quellmark

BENCHMARK_MAIN();
