// What the hold of a pause costs: from the moment the loop has stopped a
// trip's processes with SIGSTOP until every thread of every one of them is
// held (platform::ProcessHold::hold), for one process and for twenty, of one
// thread each and of eight (an agent's runtime has several). The pause must
// hold a set of twenty within 50 ms. Needs root.
//
//   build/bench/process_hold_bench --benchmark_repetitions=10
//
// reports each case's mean per repetition (median and "max" of those over
// the repetitions) and, as counters, the median and the worst single hold.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_hold.h"

extern char** environ;

namespace {

using namespace quellmark;
using Clock = std::chrono::steady_clock;

// A process that sleeps in `threads` threads, in a group of its own.
pid_t start_sleeper(int threads) {
  std::vector<std::string> args{"/bin/sleep", "600"};
  if (threads > 1) {
    args = {
        "/usr/bin/python3", "-c",
        "import sys, threading, time\n"
        "for _ in range(int(sys.argv[1]) - 1): threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
        "time.sleep(600)\n",
        std::to_string(threads)};
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Until `pid` shows `threads` threads (an interpreter takes a moment to start them).
bool wait_threads(pid_t pid, int threads) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    if (n >= threads) return true;
    usleep(10'000);
  }
  return false;
}

void BM_Hold(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  if (::geteuid() != 0) return state.SkipWithError("holding needs root");
  std::vector<pid_t> pids;
  std::vector<platform::ProcessHandle> handles;
  const auto end_all = [&] {
    handles.clear();
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  for (int i = 0; i < count; ++i) {
    const pid_t pid = start_sleeper(threads);
    if (pid < 0) {
      end_all();
      return state.SkipWithError("could not start a process");
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    std::optional<platform::ProcessHandle> handle;
    if (!wait_threads(pid, threads) || !(handle = platform::ProcessHandle::open(static_cast<uint64_t>(pid)))) {
      end_all();
      return state.SkipWithError("a process did not start its threads");
    }
    handles.push_back(std::move(*handle));
  }
  std::vector<const platform::ProcessHandle*> set;
  for (const platform::ProcessHandle& h : handles) set.push_back(&h);

  platform::ProcessHold& hold = platform::ProcessHold::instance();
  std::vector<double> micros;
  for (auto _ : state) {
    for (const platform::ProcessHandle& h : handles) (void)h.signal(SIGSTOP);
    const auto t0 = Clock::now();
    const std::vector<std::optional<platform::HoldRefusal>> answers = hold.hold(set);
    const auto took = Clock::now() - t0;
    for (const platform::ProcessHandle& h : handles) {
      (void)h.signal(SIGCONT);
      hold.release(h);
    }
    if (std::ranges::any_of(answers, [](const auto& a) { return a.has_value(); })) {
      end_all();
      return state.SkipWithError("a process was not held");
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  end_all();
  std::ranges::sort(micros);
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["max_us"] = micros.back();
  }
}

BENCHMARK(BM_Hold)
    ->ArgNames({"processes", "threads"})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Args({1, 8})
    ->Args({20, 8})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::ranges::max_element(v); });

}  // namespace

BENCHMARK_MAIN();
