// Cost of the per-event policy questions during a deletion storm: in_scope
// (roots, ignored paths, folder patterns) and the program and path checks
// the engine asks next, beside a plain byte-prefix test of the same paths
// against the same roots as the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/policy.h"
#include "engine/session/file_probe.h"

namespace {

// Makes 100,000 paths in four equal kinds chosen by i % 4; i = 5 gives
// .../node_modules/pkg5/index5.js, and i = 259 falls in .git/objects/03.
std::vector<std::string> storm_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0: paths.push_back(fmt::format("/Users/a/Code/app/src/module{}/file{}.ts", i % 97, i)); break;
      case 1: paths.push_back(fmt::format("/Users/a/Code/app/node_modules/pkg{}/index{}.js", i % 89, i)); break;
      case 2: paths.push_back(fmt::format("/Users/a/Library/Caches/x/{}", i)); break;
      default: paths.push_back(fmt::format("/Users/a/Code/web/.git/objects/{:02x}/{}", i % 256, i)); break;
    }
  }
  return paths;
}

// Resolved once on first call from the default policy with home /Users/a, so resolve's cost stays
// out of every timed loop; both statics last until the program exits.
const quellmark::ResolvedPolicy& policy() {
  static quellmark::SystemFileProbe files;
  static const quellmark::ResolvedPolicy p =
      quellmark::Policy::defaults().resolve("/Users/a", "/Users/a/.quellmark", files);
  return p;
}

void BM_InScope(benchmark::State& state) {
  const auto paths = storm_paths();
  const auto& p = policy();
  for (auto _ : state) {
    std::size_t n = 0;
    // in_scope's bool adds 0 or 1, and the sum goes to DoNotOptimize so the loop is not dropped.
    for (const auto& path : paths) n += p.in_scope(path);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_InScope);

void BM_EventChecks(benchmark::State& state) {
  const auto paths = storm_paths();
  const auto& p = policy();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& path : paths) {
      n += p.in_scope(path);
      // Every path is paired with the same program, /bin/rm, as in a storm from one rm.
      n += p.is_trusted("/bin/rm");
      n += p.is_git_internal("/bin/rm", path);
      n += quellmark::policy::is_trash_path(path);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_EventChecks);

void BM_BytePrefixBaseline(benchmark::State& state) {
  const auto paths = storm_paths();
  const auto& roots = policy().protected_;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& path : paths) {
      // Counts each root a path starts with, one per root, comparing bytes only, with no look at
      // what follows the root.
      for (const auto& root : roots) n += path.starts_with(root);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_BytePrefixBaseline);

}  // namespace

BENCHMARK_MAIN();
