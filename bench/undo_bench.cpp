// How fast undo brings files back from a folder copy: a trip of many
// single-file deletions (one cp per file), and one whole deleted folder (one
// cp for the folder, every file inside then found in place), the latter
// against one plain `cp -Rp` of the same folder measured beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <benchmark/benchmark.h>

#include "base/child_process.h"
#include "core/tree.h"
#include "engine/recovery/files.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"
#include "engine/store/store.h"

namespace quellmark {
namespace {

constexpr uint32_t kActor = 777;
constexpr int kFilesPerFolder = 1000;
constexpr uint32_t kNobody = 65534;

// A fresh folder under the system's temporary folder, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = "/tmp/quellmark-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    // The path always comes from mkdtemp above.
    if (path_.starts_with("/tmp/quellmark-bench-")) (void)files::remove_tree(path_);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

template <typename T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().alternate());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Writes `count` small files in folders of a thousand below `folder`.
std::vector<std::string> write_files(const std::string& folder, int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string dir = fmt::format("{}/d{:03}", folder, i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0) ::mkdir(dir.c_str(), 0755);
    out.push_back(fmt::format("{}/f{:05}.txt", dir, i));
    std::ofstream(out.back()) << fmt::format("file {} of the protected folder\n", i);
  }
  return out;
}

// A protected folder with its copy and a trip whose actor deleted `deleted`
// (paths of files and folders, in the order of deletion) after the copy.
struct Scene {
  BenchDir tmp;
  std::string data = tmp.path() + "/data";
  std::string proj = tmp.path() + "/proj";
  Store store = must(Store::open(data + "/quellmark.db"));
  int64_t trip = 0;
  int64_t snapshot_ts = 0;
  std::string copy_location;

  Scene() { ::mkdir(proj.c_str(), 0755); }

  UndoScope scope() const { return UndoScope{.copy_home = data, .roots = {proj}}; }

  void take_copy() {
    auto row = must(folder_snapshot(store, data, proj, "bench"));
    if (!row) throw std::runtime_error("no copy");
    snapshot_ts = row->ts_ms;
    copy_location = row->location;
  }

  void record_deletions(const std::vector<std::string>& deleted) {
    Actor actor;
    actor.pid = kActor;
    actor.label = "agent";
    int64_t ts = snapshot_ts + 1;
    for (const auto& path : deleted) {
      FileEvent e;
      e.ts_ms = static_cast<uint64_t>(ts++);
      e.process.pid = kActor;
      e.op = FileOp::remove();
      e.path = path;
      store.push_event(e, actor);
    }
    must(store.flush());
    TripRow row;
    row.actor_pid = kActor;
    row.first_event_ms = snapshot_ts + 1;
    row.reason = "mass_delete";
    row.status = TripStatus::Stopped;
    trip = must(store.insert_trip(row));
  }
};

void report_rate(benchmark::State& state, double files) {
  state.counters["files_per_s"] = benchmark::Counter(files, benchmark::Counter::kIsRate);
}

// Undo of `count` single files deleted one by one.
void undo_single_files(benchmark::State& state, const std::optional<Owner>& owner) {
  const int count = static_cast<int>(state.range(0));
  Scene scene;
  const auto paths = write_files(scene.proj, count);
  if (owner) {
    // The user's own folder, as undo finds it when it works for that user.
    ::chmod(scene.tmp.path().c_str(), 0755);
    ::chown(scene.proj.c_str(), owner->uid, owner->gid);
    for (const auto& p : paths) {
      ::chown(p.c_str(), owner->uid, owner->gid);
      ::chown(files::parent_of(p).c_str(), owner->uid, owner->gid);
    }
  }
  scene.take_copy();
  scene.record_deletions(paths);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& p : paths) ::unlink(p.c_str());
    state.ResumeTiming();
    const auto report = must(undo_trip(scene.store, scene.scope(), scene.trip, false, owner));
    if (report.restored != static_cast<uint64_t>(count)) state.SkipWithError("not every file came back");
  }
  report_rate(state, count);
}

void BM_UndoSingleFiles(benchmark::State& state) { undo_single_files(state, std::nullopt); }

void BM_UndoSingleFilesAsOwner(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root to act as another user");
    return;
  }
  undo_single_files(state, Owner{kNobody, kNobody});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Undo of one folder deleted as a whole (its files first, then the folder),
// and, beside it, one plain copy of the same folder.
void BM_UndoWholeFolder(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Scene scene;
  const std::string folder = scene.proj + "/big";
  ::mkdir(folder.c_str(), 0755);
  auto deleted = write_files(folder, count);
  for (int d = 0; d * kFilesPerFolder < count; ++d) deleted.push_back(fmt::format("{}/d{:03}", folder, d));
  deleted.push_back(folder);
  scene.take_copy();
  scene.record_deletions(deleted);
  double undo_secs = 0;
  double cp_secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)files::remove_tree(folder);
    const auto copy_start = std::chrono::steady_clock::now();
    const auto plain =
        must(child::run({{"/bin/cp", "-Rp", "--", scene.copy_location + "/big", scene.tmp.path() + "/plain-copy"}}));
    cp_secs += seconds_since(copy_start);
    (void)files::remove_tree(scene.tmp.path() + "/plain-copy");
    if (!plain.succeeded()) state.SkipWithError("cp -Rp failed");
    state.ResumeTiming();
    const auto undo_start = std::chrono::steady_clock::now();
    const auto report = must(undo_trip(scene.store, scene.scope(), scene.trip, false, std::nullopt));
    undo_secs += seconds_since(undo_start);
    if (report.restored != 1 || report.in_place != deleted.size() - 1) {
      state.SkipWithError("the folder did not come back whole");
    }
  }
  report_rate(state, count);
  state.counters["cp_Rp_s"] = cp_secs / static_cast<double>(state.iterations());
  state.counters["undo_vs_cp_Rp"] = cp_secs > 0 ? undo_secs / cp_secs : 0;
}

BENCHMARK(BM_UndoSingleFiles)->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UndoSingleFilesAsOwner)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UndoWholeFolder)->Arg(20000)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quellmark

BENCHMARK_MAIN();
