// How many files deleters that `rm` does not stand for get past the limit
// before the pause, through a real session with the real sensor, as the
// engine's `bench` measures `rm`: 16 threads calling unlinkat, and one
// io_uring submission of every unlink, beside `rm -rf` itself. Each run
// makes a fresh folder of flat files, proves the sensor, lets the deleter
// go, waits for its trip, counts what is left, and stops it.
//
//   sudo build/bench/deleters_stop [--runs N] [--files F] [--threshold T] [METHOD ...]
//
// METHOD is rm, threads or uring (all three by default). For each it
// prints every run's excess (files lost beyond the limit) and the median
// and worst. Run two builds' copies in turn to compare them. io_uring
// unlinks are carried out by the kernel's own workers once submitted: what
// a whole batch loses shows what a user-space sensor cannot stop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/words.h"
#include "core/paths.h"
#include "engine/commands/bench.h"
#include "engine/session/file_probe.h"
#include "engine/session/session.h"

namespace {

using namespace quellmark;
using namespace std::chrono_literals;

// Long enough for a stopped deleter's last events to arrive before the count.
constexpr auto kSettle = 300ms;
// Long enough for the pin to reach the loop before the deleter may start.
constexpr auto kPinned = 100ms;

struct Options {
  int runs = 5;
  uint64_t files = 5000;
  uint32_t threshold = 200;
  std::vector<std::string> methods;
};

// The program beside this one that deletes with threads or io_uring.
std::string deleter_path() {
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "quellmark-deleter").string();
}

// What the deleter runs: it waits until `go` exists, then becomes the
// deleting program itself (the same pid, pinned as the agent before it starts).
std::vector<std::string> agent_argv(const std::string& method, const std::string& go, const std::string& dir,
                                    uint64_t files) {
  std::vector<std::string> argv{"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.001; done; shift; exec \"$@\"",
                                "sh", go};
  if (method == "rm") {
    argv.insert(argv.end(), {"/bin/rm", "-rf", dir});
  } else if (method == "threads") {
    argv.insert(argv.end(), {deleter_path(), "threads", "16", dir});
  } else {
    argv.insert(argv.end(), {deleter_path(), "uring", std::to_string(files), dir});
  }
  return argv;
}

Result<void> make_flat_files(const std::string& dir, uint64_t count) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("creating {}", dir));
  for (uint64_t i = 0; i < count; ++i) {
    const int fd = ::open(fmt::format("{}/f{:06}", dir, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::last_os().context("creating files in {}", dir));
    ::close(fd);
  }
  return {};
}

// Files lost beyond the limit in one run; none when it did not trip.
Result<std::optional<uint64_t>> one_run(const Options& o, const std::string& method) {
  auto created = bench::create_test_folder(std::filesystem::temp_directory_path().string());
  if (!created) return fail(std::move(created.error()));
  const std::string test_dir = *created;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { cleanup_test_folder(dir, false); }
  } cleanup{test_dir};
  const std::string files_dir = paths::join(test_dir, "files");
  const std::string data_dir = paths::join(test_dir, ".data");
  const std::string probe_dir = paths::join(test_dir, ".probe");
  const std::string go = paths::join(test_dir, "go");
  if (auto r = make_flat_files(files_dir, o.files); !r) return fail(std::move(r.error()));
  if (auto r = make_flat_files(probe_dir, 0); !r) return fail(std::move(r.error()));
  std::filesystem::create_directories(data_dir);

  SystemFileProbe files;
  RunConfig config{bench::policy_for(test_dir, o.threshold).resolve(test_dir, data_dir, files),
                   paths::join(data_dir, "bench.db"),
                   {},
                   std::nullopt,
                   data_dir};
  config.probe = probe_dir;
  auto shared = std::make_shared<RuntimeShared>();
  auto [attached_tx, attached_rx] = make_channel<bench::BenchHost::Attached>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread session;
  bench::StopOnExit stop_on_exit{stop, session};
  session = std::thread(
      [setup = SessionSetup{.config = std::move(config), .shared = shared, .roots = {test_dir}, .scan = false},
       host = bench::BenchHost(std::move(attached_tx), stop)]() mutable {
        (void)run_session(std::move(setup), host);
        host.close();
      });
  std::optional<bench::BenchHost::Attached> attached = attached_rx.recv();
  if (!attached) return fail("the session did not start");
  if (auto r = bench::probe_sensor(*shared, probe_dir, attached->sensor); !r) return fail(std::move(r.error()));

  auto agent = child::Process::start({.argv = agent_argv(method, go, files_dir, o.files), .new_group = true});
  if (!agent) return fail(std::move(agent.error()));
  attached->decisions.send(PinAgent{static_cast<uint32_t>(agent->pid()), "agent"});
  std::this_thread::sleep_for(kPinned);
  if (const int fd = ::open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) ::close(fd);

  auto notice = bench::wait_for_trip(attached->trips, *agent);
  if (!notice) return fail(std::move(notice.error()));
  if (!*notice) return std::optional<uint64_t>();
  std::this_thread::sleep_for(kSettle);
  const uint64_t left = count_files(files_dir);
  attached->decisions.send(Decide{(*notice)->id, Choice::Kill});
  agent->kill_and_reap();
  const uint64_t lost = o.files - std::min(left, o.files);
  return std::optional<uint64_t>(lost > o.threshold ? lost - o.threshold : 0);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::optional<uint64_t> {
      if (i + 1 >= argc) return std::nullopt;
      return words::number<uint64_t>(argv[++i]);
    };
    if (arg == "--runs") {
      const auto v = value();
      if (!v || *v == 0) return std::nullopt;
      o.runs = static_cast<int>(*v);
    } else if (arg == "--files") {
      const auto v = value();
      if (!v || *v == 0) return std::nullopt;
      o.files = *v;
    } else if (arg == "--threshold") {
      const auto v = value();
      if (!v || *v == 0 || *v > UINT32_MAX) return std::nullopt;
      o.threshold = static_cast<uint32_t>(*v);
    } else if (arg == "rm" || arg == "threads" || arg == "uring") {
      o.methods.push_back(arg);
    } else {
      return std::nullopt;
    }
  }
  if (o.methods.empty()) o.methods = {"rm", "threads", "uring"};
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: deleters_stop [--runs N] [--files F] [--threshold T] [rm|threads|uring ...]\n", stderr);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("deleters_stop: the sensor needs root\n", stderr);
    return 1;
  }
  fmt::print("{} files, limit {}, {} runs per method; excess = files lost beyond the limit\n", options->files,
             options->threshold, options->runs);
  for (const std::string& method : options->methods) {
    std::vector<uint64_t> excess;
    std::string runs;
    for (int r = 0; r < options->runs; ++r) {
      auto outcome = one_run(*options, method);
      if (!outcome) {
        fmt::print(stderr, "{}: {}\n", method, outcome.error().full());
        return 1;
      }
      runs += *outcome ? fmt::format(" {}", **outcome) : std::string(" no-trip");
      if (*outcome) excess.push_back(**outcome);
    }
    std::ranges::sort(excess);
    const std::string median = excess.empty() ? "-" : std::to_string(excess[excess.size() / 2]);
    const std::string worst = excess.empty() ? "-" : std::to_string(excess.back());
    fmt::print("{:<8} median {:>6}  worst {:>6}  runs:{}\n", method, median, worst, runs);
    std::fflush(stdout);
  }
  return 0;
}
