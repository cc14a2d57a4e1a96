// The control socket under load: 10,000 `status` requests from 50
// concurrent clients against the built service, once while its session is
// idle (the baseline) and once while a storm of 200,000 deletions runs
// through that session. Reports requests per second and reply-time
// percentiles of both runs and their ratio, repeated (with the median and
// the worst of the repetitions), and fails unless every event of the storm
// was counted and stored, every agent in it tripped exactly once, and the
// p99 under the storm stayed below 10 ms.
//
// And root's requests while a program of the console user keeps 2,000
// connections open, opening a new one for each the service closes: 100
// `status` requests one after the other, each given the app's 3 s; reports
// how many were answered and their reply times, and fails unless all were.
//
// Runs as root (the service refuses otherwise). The engine is found beside
// this program in the build tree, or at QUELLMARK_ENGINE (so that another
// build can be measured beside this one with the same client).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/store/store.h"
#include "tests/support/socket_peers.h"
#include "tests/support/spawn_logged.h"

extern char** environ;

namespace quellmark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRequests = 10'000;
constexpr int kClients = 50;
constexpr double kTargetP99Ms = 10;
constexpr int kAgents = 40;
constexpr int kDeletesPerAgent = 5'000;  // each agent trips on its last deletion
constexpr int kStormLinesPerTick = 400;  // about 40,000 events/s, so the storm spans the requests
constexpr auto kStormTick = 10ms;

// A fresh folder under the system's temporary folder, removed at the end.
class LoadDir {
 public:
  LoadDir() {
    std::string pattern = "/tmp/quellmark-load-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~LoadDir() {
    // The path always comes from mkdtemp above.
    if (path_.starts_with("/tmp/quellmark-load-")) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  LoadDir(const LoadDir&) = delete;
  LoadDir& operator=(const LoadDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A child process in a group of its own, killed and reaped at the end.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log = "")
      : pid_(testing::spawn_logged(argv, env, log)) {
    if (pid_ < 0) throw std::runtime_error("could not start " + argv.at(0));
  }
  ~Process() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  char state() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }
  // SIGTERM, then the exit status once it ended.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    reaped_ = true;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::optional<std::string> ask(const std::string& socket, const std::string& line) {
  const int fd = testing::connect_to(socket);
  if (fd < 0) return std::nullopt;
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

json status_of(const std::string& socket) {
  const auto reply = ask(socket, "{\"cmd\":\"status\"}\n");
  if (!reply) return json::object();
  auto parsed = json::parse(*reply, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

struct Load {
  double seconds = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int failed = 0;  // requests without a well-formed status reply
};

// kRequests status requests spread over kClients threads, each client one
// connection per request, as the app makes them.
Load hammer(const std::string& socket) {
  std::vector<std::vector<double>> times(kClients);
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kRequests; i += kClients) {
        const auto t0 = Clock::now();
        const auto reply = ask(socket, "{\"cmd\":\"status\"}\n");
        times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!reply || !reply->starts_with("{\"ok\":true,\"version\":") || !reply->ends_with("}\n")) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  Load out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  out.p50_ms = all[all.size() / 2];
  out.p99_ms = all[all.size() * 99 / 100];
  out.max_ms = all.back();
  out.failed = failed.load();
  return out;
}

// The service's environment: ours without PATH and the engine's own
// variables, the stand-in sensor in `dir`/bin first on PATH, the data folder,
// and root's own folders in `dir`.
std::vector<std::string> service_env(const LoadDir& dir, const std::string& data) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("PATH=") && !v.starts_with("QUELLMARK_")) env.emplace_back(v);
  }
  env.push_back("PATH=" + dir / "bin" + ":/usr/bin:/bin");
  env.push_back("QUELLMARK_DATA_DIR=" + data);
  env.push_back("QUELLMARK_TEST_SNAPSHOT_STORE=" + dir / "store");
  return env;
}

std::string engine_path() {
  if (const char* e = std::getenv("QUELLMARK_ENGINE")) return e;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "engine/quellmark-engine")
      .string();
}

std::string unlink_line(pid_t pid, const std::string& exe, const std::string& path) {
  return fmt::format(
             R"({{"event":{{"unlink":{{"target":{{"path":"{}"}}}}}},"process":{{"audit_token":{{"pid":{}}},"ppid":{},"group_id":{},"executable":{{"path":"{}"}}}}}})",
             path, pid, ::getpid(), pid, exe) +
         "\n";
}

void BM_StatusUnderDeletionStorm(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the service runs only as root");
    return;
  }
  LoadDir dir;
  const std::string socket = dir / "quellmark.sock";
  const std::string data = dir / "data";
  const std::string proj = dir / "proj";
  const std::string fifo = dir / "storm.fifo";
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(proj);
  write_file(data + "/config.toml",
             fmt::format("[thresholds]\nmax_deletes = {}\nmax_renames = 1000000\nwindow_secs = 600\n"
                         "[scope]\nprotected = [\"{}\"]\n[snapshots]\nenabled = false\n",
                         kDeletesPerAgent, proj));
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  write_file(dir / "bin/eslogger", fmt::format("#!/bin/sh\ncat '{}'\nexec sleep 600\n", fifo), 0755);
  const std::string agent_exe = dir / "claude";
  std::filesystem::copy_file("/bin/sleep", agent_exe);
  ::chmod(agent_exe.c_str(), 0755);

  std::vector<std::unique_ptr<Process>> agents;
  for (int i = 0; i < kAgents; ++i)
    agents.push_back(std::make_unique<Process>(std::vector<std::string>{agent_exe, "600"}, std::vector<std::string>{}));

  std::vector<std::string> env = service_env(dir, data);
  env.push_back("QUELLMARK_USER=root");
  Process daemon({engine_path(), "daemon", "--socket", socket}, env, dir / "daemon.log");
  if (!wait_for([&] { return status_of(socket).value("state", "") == "watching"; }, 20s)) {
    state.SkipWithError("the service did not start watching");
    return;
  }

  // The storm: each agent's deletions in one run, so trips fall all along it.
  std::string storm;
  for (const auto& agent : agents) {
    for (int i = 0; i < kDeletesPerAgent; ++i)
      storm += unlink_line(agent->pid(), agent_exe, fmt::format("{}/a{}/f{}", proj, agent->pid(), i));
  }
  const uint64_t total = static_cast<uint64_t>(kAgents) * kDeletesPerAgent;

  Load idle, busy;
  double storm_seconds = 0;
  for (auto _ : state) {
    idle = hammer(socket);

    const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const auto storm_start = Clock::now();
    std::thread writer([&] {
      size_t pos = 0;
      while (pos < storm.size()) {
        size_t end = pos;
        for (int n = 0; n < kStormLinesPerTick && end < storm.size(); ++n) end = storm.find('\n', end) + 1;
        for (size_t at = pos; at < end;) {
          const ssize_t w = ::write(out, storm.data() + at, end - at);
          if (w <= 0) return;
          at += static_cast<size_t>(w);
        }
        pos = end;
        std::this_thread::sleep_for(kStormTick);
      }
    });
    busy = hammer(socket);
    writer.join();
    ::close(out);
    wait_for([&] { return status_of(socket).value("events", uint64_t{0}) >= total; }, 120s);
    storm_seconds = std::chrono::duration<double>(Clock::now() - storm_start).count();
  }

  // Nothing lost: every event counted, recorded and stored; every agent
  // tripped once and was paused.
  size_t stored = 0, trips = 0;
  const auto count_stored = [&] {
    if (auto store = Store::open(data + "/quellmark.db")) {
      if (auto rows = store->latest_events(total + 1)) stored = rows->size();
      if (auto rows = store->recent_trips(kAgents + 1)) trips = rows->size();
    }
    return stored == total && trips == static_cast<size_t>(kAgents);
  };
  // The writer stores the last rows a moment after the loop counted them.
  wait_for(count_stored, 30s);
  const json s = status_of(socket);
  const uint64_t events = s.value("events", uint64_t{0});
  const uint64_t recorded = s.value("recorded", uint64_t{0});
  const size_t pending = s.value("pending", json::array()).size();
  int paused = 0;
  for (const auto& a : agents) {
    // Stopped by the signal ('T'), or held by the engine's tracer ('t').
    const char st = a->state();
    paused += st == 'T' || st == 't' ? 1 : 0;
  }
  const int exit_status = daemon.terminate();

  state.counters["idle_req_per_s"] = kRequests / idle.seconds;
  state.counters["idle_p50_ms"] = idle.p50_ms;
  state.counters["idle_p99_ms"] = idle.p99_ms;
  state.counters["storm_req_per_s"] = kRequests / busy.seconds;
  state.counters["storm_p50_ms"] = busy.p50_ms;
  state.counters["storm_p99_ms"] = busy.p99_ms;
  state.counters["storm_max_ms"] = busy.max_ms;
  state.counters["p99_ratio"] = busy.p99_ms / idle.p99_ms;
  state.counters["storm_events"] = static_cast<double>(events);
  state.counters["storm_secs"] = storm_seconds;
  state.counters["trips"] = static_cast<double>(trips);
  std::fprintf(stderr,
               "idle:  %d requests in %.2f s = %.0f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
               "storm: %d requests in %.2f s = %.0f/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
               "storm of %llu deletions by %d agents in %.2f s: received %llu, recorded %llu, stored %zu; "
               "trips %zu, pending %zu, agents paused %d; service exit %d\n",
               kRequests, idle.seconds, kRequests / idle.seconds, idle.p50_ms, idle.p99_ms, idle.max_ms, kRequests,
               busy.seconds, kRequests / busy.seconds, busy.p50_ms, busy.p99_ms, busy.max_ms,
               static_cast<unsigned long long>(total), kAgents, storm_seconds, static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(recorded), stored, trips, pending, paused, exit_status);

  if (idle.failed + busy.failed > 0) state.SkipWithError("some status requests got no well-formed reply");
  if (events != total || recorded != total || stored != total) state.SkipWithError("events were lost");
  if (trips != kAgents || pending != kAgents || paused != kAgents) state.SkipWithError("trips were missed");
  if (exit_status != 0) state.SkipWithError("the service did not end cleanly");
  if (busy.p99_ms >= kTargetP99Ms) state.SkipWithError("p99 reply time under the storm is 10 ms or more");
}
constexpr int kHeldByUser = 2'000;
constexpr int kRootRequests = 100;
constexpr uint32_t kNobody = 65534;

// One status request with the app's time limits: 3 s to send, 3 s for each read.
bool status_within_3s(const std::string& socket) {
  const int fd = testing::connect_to(socket);
  if (fd < 0) return false;
  const timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string line = "{\"cmd\":\"status\"}\n";
  std::string reply;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("{\"ok\":true,\"version\":") && reply.ends_with("}\n");
}

void BM_RootBesideTheUsersConnections(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the service runs only as root");
    return;
  }
  LoadDir dir;
  ::chmod((dir / "").c_str(), 0755);
  const std::string socket = dir / "quellmark.sock";
  const std::string data = dir / "data";
  const std::string proj = dir / "proj";
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(proj);
  write_file(data + "/config.toml", fmt::format("[scope]\nprotected = [\"{}\"]\n[snapshots]\nenabled = false\n", proj));
  write_file(dir / "bin/eslogger", "#!/bin/sh\nexec sleep 600\n", 0755);
  write_file(dir / "console", "");
  // The user's own data folder and console: the service serves "nobody".
  ::chown(data.c_str(), kNobody, kNobody);
  ::chown((dir / "console").c_str(), kNobody, kNobody);

  std::vector<std::string> env = service_env(dir, data);
  env.push_back("QUELLMARK_TEST_CONSOLE=" + dir / "console");
  env.push_back("QUELLMARK_TEST_LOGIN_SESSIONS=" + dir / "no-login-manager");
  Process daemon({engine_path(), "daemon", "--socket", socket}, env, dir / "daemon.log");
  if (!wait_for([&] { return status_of(socket).value("state", "") == "watching"; }, 20s)) {
    state.SkipWithError("the service did not start watching");
    return;
  }

  int answered = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const pid_t hog = testing::hold_connections(socket, kNobody, kHeldByUser);
    if (hog < 0) {
      state.SkipWithError("the user's connections could not be made");
      return;
    }
    answered = 0;
    times.clear();
    for (int i = 0; i < kRootRequests; ++i) {
      const auto t0 = Clock::now();
      if (status_within_3s(socket)) ++answered;
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ::kill(hog, SIGKILL);
    ::waitpid(hog, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  const double p50 = times[times.size() / 2], p99 = times[times.size() * 99 / 100], max = times.back();
  const int exit_status = daemon.terminate();
  state.counters["answered"] = answered;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = max;
  std::fprintf(stderr, "beside %d connections of the user: %d of %d answered, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
               kHeldByUser, answered, kRootRequests, p50, p99, max);
  if (answered != kRootRequests) state.SkipWithError("some of root's requests went unanswered");
  if (exit_status != 0) state.SkipWithError("the service did not end cleanly");
}
BENCHMARK(BM_RootBesideTheUsersConnections)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("worst", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_StatusUnderDeletionStorm)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("worst", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quellmark

BENCHMARK_MAIN();
