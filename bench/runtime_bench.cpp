// The whole runtime loop fed the way the sensor feeds it: eslogger lines
// written into a pipe, read and stamped by reader_loop, parsed, attributed,
// judged and batched into SQLite by runtime::run.
//
// BM_Storm: 200,000 events of an agent's workers in a protected folder, all of
// them recorded (the limits are out of reach), beside its two stages alone:
// BM_StormReaderOnly, the same lines read and parsed with nothing behind the
// channel (the baseline), and BM_StormLoopOnly, the loop working through the
// storm already parsed and waiting in the channel.
// BM_TripToStop: from the write of the line that completes a trip to the
// moment the kernel reports the agent, a real process, stopped. This bounds
// the time from the line's arrival to the SIGSTOP from above; beside it
// BM_TripToStopBaseline, the same thread hops with no engine work on them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "engine/sensor/eslogger.h"
#include "engine/sensor/eslogger_parse.h"
#include "engine/session/file_probe.h"
#include "engine/session/runtime.h"
#include "tests/support/eslogger_lines.h"

extern char** environ;

namespace {

using namespace quellmark;
namespace lines = quellmark::testing::eslogger_lines;
using Clock = std::chrono::steady_clock;

constexpr size_t kStormEvents = 200'000;

// A fresh folder of its own, removed with everything in it.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~BenchDir() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  bool ok() const { return !dir_.empty(); }
  std::string path() const { return dir_; }

 private:
  std::string dir_;
};

// CPU time of the calling thread. The machine may be busy with other work, so
// the capacity of each stage is its CPU time per event, not the wall clock.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

RunConfig run_config(const BenchDir& dir, uint32_t limit) {
  Policy p;
  p.mode = Mode::Protect;
  p.thresholds.max_deletes = limit;
  p.thresholds.max_renames = limit;
  p.scope.protected_ = {dir.path() + "/proj"};
  p.snapshots.enabled = false;
  SystemFileProbe files;
  return RunConfig{p.resolve(dir.path(), dir.path() + "/data", files),
                   dir.path() + "/data/quellmark.db",
                   {},
                   std::nullopt,
                   dir.path() + "/data"};
}

// An agent and eight workers it started, none of them real: the storm trips
// nobody, so nobody is signalled. Six deletions, three creations and one
// rename inside the folder in every ten events, across forty folders.
std::string storm_text(const std::string& project) {
  const lines::Proc agent{4'000'001, 1, 4'000'001, "/opt/agents/claude"};
  std::vector<lines::Proc> workers;
  std::string text = lines::fork({1, 0, 1, "/sbin/launchd"}, agent) + "\n";
  for (uint32_t w = 0; w < 8; ++w) {
    workers.push_back({4'000'100 + w, agent.pid, agent.pid, "/bin/rm"});
    text += lines::fork(agent, workers.back()) + "\n";
  }
  for (size_t i = 0; i < kStormEvents; ++i) {
    const auto& by = workers[i % workers.size()];
    const std::string path = fmt::format("{}/src/module{}/file{}.ts", project, i % 40, i);
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: text += lines::unlink(by, path); break;
      case 6:
      case 7:
      case 8: text += lines::create(by, path); break;
      default: text += lines::rename(by, path, path + ".bak"); break;
    }
    text += "\n";
  }
  return text;
}

// reader_loop over a pipe the caller writes into; the error pipe is closed
// at once, as a sensor that never complains.
struct Feed {
  Feed() {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    ::close(err[1]);
    read_fd = out[0];
    err_fd = err[0];
    write_fd = out[1];
  }
  void write_all(const std::string& text) const {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t w = ::write(write_fd, text.data() + done, text.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  void close_writer() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  ~Feed() { close_writer(); }

  int read_fd = -1, err_fd = -1, write_fd = -1;
};

// reader_loop on a thread of its own, measuring its CPU time.
class ReaderThread {
 public:
  ReaderThread(const Feed& feed, Sender<SensorEvent> events) {
    thread_ = std::thread([this, out = feed.read_fd, err = feed.err_fd, events = std::move(events)]() mutable {
      const double start = thread_cpu_seconds();
      eslogger::reader_loop(UniqueFd(out), UniqueFd(err), std::move(events), false);
      cpu_ = thread_cpu_seconds() - start;
    });
  }
  ~ReaderThread() { join(); }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Returns once the feed has been closed and read to its end.
  double join() {
    if (thread_.joinable()) thread_.join();
    return cpu_;
  }

 private:
  double cpu_ = 0;
  std::thread thread_;
};

// runtime::run on a thread of its own, as the benchmark command runs it,
// measuring its CPU time.
class LoopThread {
 public:
  LoopThread(RunConfig config, Receiver<SensorEvent> events) {
    auto [dtx, drx] = make_channel<Control>();
    auto [ttx, trx] = make_channel<TripNotice>();
    decisions.emplace(std::move(dtx));
    notices.emplace(std::move(trx));
    thread_ = std::thread([this, config = std::move(config), events = std::move(events), drx = std::move(drx),
                           ttx = std::move(ttx)]() mutable {
      const double start = thread_cpu_seconds();
      end = runtime::run(std::move(config), std::move(events), std::move(drx), std::move(ttx), stop, std::nullopt,
                         shared);
      cpu_ = thread_cpu_seconds() - start;
    });
  }
  ~LoopThread() { finish(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void wait_for_events(uint64_t n) const {
    while (shared->events.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  // Stops the loop; its last batch is written before this returns.
  double finish() {
    stop->store(true);
    if (thread_.joinable()) thread_.join();
    return cpu_;
  }

  std::shared_ptr<RuntimeShared> shared = std::make_shared<RuntimeShared>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Sender<Control>> decisions;
  std::optional<Receiver<TripNotice>> notices;
  runtime::RunEnd end;

 private:
  double cpu_ = 0;
  std::thread thread_;
};

void BM_Storm(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  const std::string text = storm_text(dir.path() + "/proj");
  uint64_t recorded = 0;
  std::chrono::duration<double> wall{0};
  double reader_cpu = 0, loop_cpu = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir.path() + "/data");
    auto [tx, rx] = make_channel<SensorEvent>();
    Feed feed;
    const auto start = Clock::now();
    ReaderThread reader(feed, std::move(tx));
    LoopThread loop(run_config(dir, UINT32_MAX), std::move(rx));
    feed.write_all(text);
    feed.close_writer();
    loop.wait_for_events(kStormEvents);
    loop_cpu += loop.finish();
    const std::chrono::duration<double> took = Clock::now() - start;
    reader_cpu += reader.join();
    wall += took;
    state.SetIterationTime(took.count());
    if (loop.end.error) return state.SkipWithError(loop.end.error->full().c_str());
    recorded = loop.shared->recorded.load();
  }
  const double events = static_cast<double>(state.iterations() * kStormEvents);
  state.counters["events_per_s"] = events / wall.count();
  state.counters["reader_cpu_us_per_event"] = reader_cpu * 1e6 / events;
  state.counters["loop_cpu_us_per_event"] = loop_cpu * 1e6 / events;
  // What the two stages sustain, each on a core of its own.
  state.counters["capacity_events_per_s"] = events / std::max(reader_cpu, loop_cpu);
  state.counters["recorded"] = static_cast<double>(recorded);
}

void BM_StormReaderOnly(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  const std::string text = storm_text(dir.path() + "/proj");
  std::chrono::duration<double> wall{0};
  double reader_cpu = 0;
  for (auto _ : state) {
    auto [tx, rx] = make_channel<SensorEvent>();
    Feed feed;
    const auto start = Clock::now();
    ReaderThread reader(feed, std::move(tx));
    size_t files = 0;
    std::thread drain([&, rx = std::move(rx)]() mutable {
      while (auto ev = rx.recv()) files += std::holds_alternative<FileEvent>(*ev);
    });
    feed.write_all(text);
    feed.close_writer();
    reader_cpu += reader.join();
    drain.join();
    const std::chrono::duration<double> took = Clock::now() - start;
    wall += took;
    state.SetIterationTime(took.count());
    if (files != kStormEvents) return state.SkipWithError("events lost");
  }
  const double events = static_cast<double>(state.iterations() * kStormEvents);
  state.counters["events_per_s"] = events / wall.count();
  state.counters["reader_cpu_us_per_event"] = reader_cpu * 1e6 / events;
}

// The loop alone: the storm already parsed and waiting in the channel.
void BM_StormLoopOnly(benchmark::State& state) {
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  const std::string text = storm_text(dir.path() + "/proj");
  std::vector<SensorEvent> parsed;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    if (auto ev = eslogger::parse_line(std::string_view(text).substr(at, nl - at), event::now_ms())) {
      parsed.push_back(std::move(*ev));
    }
  }
  std::chrono::duration<double> wall{0};
  double loop_cpu = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir.path() + "/data");
    auto [tx, rx] = make_channel<SensorEvent>();
    for (const auto& ev : parsed) tx.send(ev);
    const auto start = Clock::now();
    LoopThread loop(run_config(dir, UINT32_MAX), std::move(rx));
    loop.wait_for_events(kStormEvents);
    loop_cpu += loop.finish();
    const std::chrono::duration<double> took = Clock::now() - start;
    wall += took;
    state.SetIterationTime(took.count());
    if (loop.end.error) return state.SkipWithError(loop.end.error->full().c_str());
  }
  const double events = static_cast<double>(state.iterations() * kStormEvents);
  state.counters["events_per_s"] = events / wall.count();
  state.counters["loop_cpu_us_per_event"] = loop_cpu * 1e6 / events;
}

// A real process to stop: sleep, in a process group of its own.
pid_t start_sleeper() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char prog[] = "/bin/sleep";
  char arg[] = "60";
  char* argv[] = {prog, arg, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void report_latency(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// Kills and reaps a child of ours.
void end_child(pid_t child) {
  (void)send_signal(static_cast<uint64_t>(child), SIGKILL);
  waitpid(child, nullptr, 0);
}

// Microseconds from writing `line` into the feed until the kernel reports
// `child` stopped; nothing when it never stops.
std::optional<double> time_to_stop(const Feed& feed, const std::string& line, pid_t child) {
  const auto t0 = Clock::now();
  feed.write_all(line);
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED) != 0) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_TripToStop(benchmark::State& state) {
  constexpr uint32_t kLimit = 20;
  BenchDir dir;
  if (!dir.ok()) return state.SkipWithError("no temporary folder");
  const std::string project = dir.path() + "/proj";
  auto [tx, rx] = make_channel<SensorEvent>();
  Feed feed;
  ReaderThread reader(feed, std::move(tx));
  LoopThread loop(run_config(dir, kLimit), std::move(rx));

  std::vector<double> micros;
  uint64_t sent = 0;
  const auto me = static_cast<uint32_t>(getpid());
  for (auto _ : state) {
    const pid_t child = start_sleeper();
    if (child < 0) return state.SkipWithError("could not start sleep");
    const lines::Proc agent{static_cast<uint32_t>(child), me, static_cast<uint32_t>(child), "/opt/agents/claude"};
    std::string before = lines::fork({me, 1, me, "/bin/sh"}, agent) + "\n";
    for (uint32_t i = 0; i + 1 < kLimit; ++i) {
      before += lines::unlink(agent, fmt::format("{}/{}/file{}", project, child, i)) + "\n";
    }
    sent += kLimit - 1;
    feed.write_all(before);
    // The loop is idle again when the tripping line comes, as between bursts.
    loop.wait_for_events(sent);
    ++sent;
    const auto took = time_to_stop(feed, lines::unlink(agent, fmt::format("{}/{}/last", project, child)) + "\n", child);
    auto notice = loop.notices->recv_for(std::chrono::seconds(5));
    if (!took || !notice) {
      end_child(child);
      return state.SkipWithError("the agent was not stopped");
    }
    state.SetIterationTime(*took / 1e6);
    micros.push_back(*took);
    loop.decisions->send(Control{Decide{notice->id, Choice::Kill}});
    waitpid(child, nullptr, 0);
  }
  feed.close_writer();
  loop.finish();
  if (loop.end.error) return state.SkipWithError(loop.end.error->full().c_str());
  report_latency(state, std::move(micros));
}

// The same hops with nothing of the engine on them: a thread reads the pipe
// and hands each line over a channel to a thread waiting as the loop waits,
// which stops the process the line names. What the machine itself costs.
void BM_TripToStopBaseline(benchmark::State& state) {
  Feed feed;
  ::close(feed.err_fd);
  auto [tx, rx] = make_channel<std::string>();
  std::thread reader([fd = feed.read_fd, tx = std::move(tx)]() mutable {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        tx.send(pending.substr(0, nl));
      }
    }
    ::close(fd);
  });
  std::thread stopper([rx = std::move(rx)]() mutable {
    while (true) {
      RecvStatus status;
      auto line = rx.recv_for(std::chrono::milliseconds(100), &status);
      if (status == RecvStatus::Closed) return;
      if (line) (void)send_signal(std::stoull(*line), SIGSTOP);
    }
  });

  std::vector<double> micros;
  for (auto _ : state) {
    const pid_t child = start_sleeper();
    if (child < 0) return state.SkipWithError("could not start sleep");
    const auto took = time_to_stop(feed, std::to_string(child) + "\n", child);
    end_child(child);
    if (!took) return state.SkipWithError("the process was not stopped");
    state.SetIterationTime(*took / 1e6);
    micros.push_back(*took);
  }
  feed.close_writer();
  reader.join();
  stopper.join();
  report_latency(state, std::move(micros));
}

BENCHMARK(BM_StormReaderOnly)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StormLoopOnly)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Storm)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TripToStopBaseline)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TripToStop)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
