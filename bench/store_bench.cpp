// Cost per stored event of the store's batched flush (one transaction and one
// cached statement per batch of 500, as the runtime loop writes a burst of
// deletions) beside a flush after every event, the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/tree.h"
#include "engine/store/store.h"

namespace {

// A database in a fresh folder of its own, removed with the folder.
class BenchDb {
 public:
  BenchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~BenchDb() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  BenchDb(const BenchDb&) = delete;
  BenchDb& operator=(const BenchDb&) = delete;
  bool ok() const { return !dir_.empty(); }
  std::string path() const { return dir_ + "/bench.db"; }

 private:
  std::string dir_;
};

void run(benchmark::State& state, size_t events_per_flush) {
  BenchDb db;
  auto store = db.ok() ? quellmark::Store::open(db.path()) : quellmark::fail("no temporary folder");
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  quellmark::Actor actor;
  actor.pid = 4242;
  actor.label = "claude";
  quellmark::FileEvent event;
  event.process.pid = 4300;
  event.process.exe = "/bin/rm";
  event.op = quellmark::FileOp::remove();
  uint64_t n = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < 500; ++i) {
      event.ts_ms = ++n;
      event.path = fmt::format("/Users/me/project/src/module{}/file{}.ts", n % 40, n);
      store->push_event(event, actor);
      if (store->pending_events() >= events_per_flush && !store->flush()) {
        state.SkipWithError("flush failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_FlushEveryEvent(benchmark::State& state) { run(state, 1); }
void BM_FlushBatchOf500(benchmark::State& state) { run(state, 500); }

BENCHMARK(BM_FlushEveryEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlushBatchOf500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
