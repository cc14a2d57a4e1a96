// The Linux sensor's own latency, from an unlink returning to its line
// arriving on the sensor's output, for a sensor under test beside a
// baseline sensor, both driven the same way in the same run: once on a
// quiet machine and once with four busy processes on the sensor's
// processor. Needs root, as the sensor does.
//
//   sensor_latency --baseline OLD --candidate NEW [--files 5000] [--runs 5] [--cpu 5]
//
// The candidate is given the test folder as a protected root, as the
// engine gives the sensor its protected folders; the baseline only the
// event names. Two ways of deleting: a storm (files unlinked back to back,
// each folder removed after its files, as `rm -rf` does) and a paced run
// (one unlink every 200 microseconds: the sensor keeps up, and the figure
// is its latency in lockstep).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/thread.h"
#include "engine/sensor/eslogger_parse.h"

namespace {

using namespace quellmark;
using Steady = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kPerFolder = 100;
constexpr int kBusyProcesses = 4;

struct Options {
  std::string baseline, candidate;
  int files = 5000;
  int runs = 5;
  int cpu = 5;  // the sensor's; the deleter and the reader take the two after it
};

int cpu_after(const Options& o, int n) {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>((o.cpu + n) % (count > 0 ? count : 1));
}

bool pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// A fresh folder of `count` files, `kPerFolder` to a subfolder, named so
// that a path gives its number back.
std::string make_tree(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string sub = fmt::format("{}/d{:03}", dir, i / kPerFolder);
    if (i % kPerFolder == 0) ::mkdir(sub.c_str(), 0755);
    const int fd = ::open(fmt::format("{}/f{:05}", sub, i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  return dir;
}

// One sensor, started as the engine starts it but in a process group of its
// own, its output read on a thread that stamps each deletion's line.
class Sensor {
 public:
  Sensor(const std::string& program, const std::vector<std::string>& extra, int cpu, int reader_cpu, std::string tree,
         int files)
      : tree_(std::move(tree)), arrived_(static_cast<size_t>(files)) {
    std::vector<std::string> argv = {program, "unlink", "rename", "create", "exec", "fork", "exit"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = child::Process::start({.argv = argv,
                                          .in = child::Stream::Null,
                                          .out = child::Stream::Pipe,
                                          .err = child::Stream::Null,
                                          .new_group = true});
    if (!started) throw std::runtime_error(started.error().alternate());
    process_ = std::make_unique<child::Process>(std::move(*started));
    pin(process_->pid(), cpu);
    out_ = process_->take_out();
    auto reader = start_thread("reader", [this, reader_cpu] {
      // Read as the engine's reader would be: at a real-time priority, so
      // that the figure is the sensor's and not this thread's wait.
      pin(0, reader_cpu);
      const sched_param rt{.sched_priority = 1};
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
      read();
    });
    if (!reader) throw std::runtime_error(reader.error().alternate());
    reader_ = std::move(*reader);
  }
  ~Sensor() {
    process_->kill_and_reap();
    if (reader_.joinable()) reader_.join();
  }

  // Touches and removes a probe until its deletion comes back.
  bool ready(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    for (int i = 0; i < 200 && !probe_seen_; ++i) {
      const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      ::unlink(probe.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return probe_seen_;
  }

  // Waits until every file's line came, or `limit` passed.
  void settle(std::chrono::seconds limit) {
    const auto deadline = Steady::now() + limit;
    while (seen_ < arrived_.size() && Steady::now() < deadline) std::this_thread::sleep_for(microseconds(500));
  }

  const std::vector<Steady::time_point>& arrived() const { return arrived_; }

  // The sensor's time on a processor so far, from the scheduler's count.
  double cpu_us() const {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/schedstat", process_->pid()).c_str(), "r");
    if (!f) return 0;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
    std::fclose(f);
    return static_cast<double>(ns) / 1000.0;
  }

 private:
  void read() {
    std::string pending;
    char buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return;
      const Steady::time_point at = Steady::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        note(std::string_view(pending).substr(start, nl - start), at);
      }
      pending.erase(0, start);
    }
  }

  void note(std::string_view line, Steady::time_point at) {
    if (line.find("\"unlink\"") == std::string_view::npos) return;
    const std::optional<SensorEvent> event = eslogger::parse_line(line, 0);
    const auto* file = event ? std::get_if<FileEvent>(&*event) : nullptr;
    if (!file) return;
    if (file->path.ends_with("/.probe")) probe_seen_ = true;
    if (!file->path.starts_with(tree_ + "/")) return;
    const size_t f = file->path.rfind("/f");
    if (f == std::string::npos) return;
    const size_t i = std::strtoul(file->path.c_str() + f + 2, nullptr, 10);
    if (i < arrived_.size() && arrived_[i] == Steady::time_point{}) {
      arrived_[i] = at;
      ++seen_;
    }
  }

  std::string tree_;
  std::unique_ptr<child::Process> process_;
  UniqueFd out_;
  std::thread reader_;
  std::vector<Steady::time_point> arrived_;
  std::atomic<size_t> seen_{0};
  std::atomic<bool> probe_seen_{false};
};

struct Figures {
  std::vector<double> latencies_us;
  size_t missing = 0;
  double cpu_us = 0;  // the sensor's processor time for the deletions
};

// Deletes the tree like `rm -rf`, or one file per `pace`, and returns when
// each unlink returned.
std::vector<Steady::time_point> delete_tree(const std::string& dir, int files, microseconds pace) {
  std::vector<Steady::time_point> done(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    const std::string sub = fmt::format("{}/d{:03}", dir, i / kPerFolder);
    ::unlink(fmt::format("{}/f{:05}", sub, i).c_str());
    done[static_cast<size_t>(i)] = Steady::now();
    if (i % kPerFolder == kPerFolder - 1 || i == files - 1) ::rmdir(sub.c_str());
    if (pace.count() > 0) {
      const auto until = done[static_cast<size_t>(i)] + pace;
      while (Steady::now() < until) {
      }
    }
  }
  return done;
}

Figures measure(const std::string& program, bool candidate, const Options& o, const std::string& work, int files,
                microseconds pace) {
  static int serial = 0;
  const std::string tree = make_tree(fmt::format("{}/t{}", work, ++serial), files);
  std::vector<std::string> extra;
  if (candidate) extra = {"--root", work};
  Sensor sensor(program, extra, o.cpu, cpu_after(o, 2), tree, files);
  Figures out;
  if (!sensor.ready(work)) {
    out.missing = static_cast<size_t>(files);
    return out;
  }
  const double cpu_before = sensor.cpu_us();
  const std::vector<Steady::time_point> done = delete_tree(tree, files, pace);
  sensor.settle(std::chrono::seconds(20));
  out.cpu_us = sensor.cpu_us() - cpu_before;
  std::filesystem::remove(tree);
  for (size_t i = 0; i < done.size(); ++i) {
    const Steady::time_point at = sensor.arrived()[i];
    if (at == Steady::time_point{}) {
      ++out.missing;
      continue;
    }
    out.latencies_us.push_back(std::chrono::duration<double, std::micro>(at - done[i]).count());
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void report(const char* condition, const char* workload, const char* who, const std::vector<Figures>& runs) {
  std::vector<double> all;
  size_t missing = 0;
  double cpu = 0;
  for (const Figures& f : runs) {
    all.insert(all.end(), f.latencies_us.begin(), f.latencies_us.end());
    missing += f.missing;
    cpu += f.cpu_us;
  }
  // Every deletion brings the sensor its file's event and, each hundredth,
  // its folder's: the processor time is shared out over the files.
  const double per_event = all.empty() ? 0 : cpu / static_cast<double>(all.size() + missing);
  std::printf("%-6s %-7s %-10s %10.0f %10.0f %10.0f %8zu %10.1f\n", condition, workload, who, percentile(all, 0.5),
              percentile(all, 0.99), percentile(all, 1.0), missing, per_event);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: sensor_latency --baseline OLD --candidate NEW [--files N] [--runs N] [--cpu N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--baseline") o.baseline = value;
    else if (key == "--candidate") o.candidate = value;
    else if (key == "--files") o.files = std::atoi(value);
    else if (key == "--runs") o.runs = std::atoi(value);
    else if (key == "--cpu") o.cpu = std::atoi(value);
    else return usage();
  }
  if (o.baseline.empty() || o.candidate.empty() || o.files <= 0 || o.runs <= 0) return usage();
  if (geteuid() != 0) {
    std::fprintf(stderr, "sensor_latency: the sensor needs root\n");
    return 1;
  }
  // The deleter runs beside the sensor's processor, never on it.
  pin(0, cpu_after(o, 1));
  char pattern[] = "/tmp/sensor-latency-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string work = std::filesystem::canonical(pattern).string();

  std::printf("unlink -> line read, microseconds; %d runs of each, sensor on cpu %d\n", o.runs, o.cpu);
  std::printf("%-6s %-7s %-10s %10s %10s %10s %8s %10s\n", "load", "deletes", "sensor", "median", "p99", "max",
              "missing", "cpu/file");
  for (const bool busy : {false, true}) {
    std::vector<child::Process> spinners;
    if (busy) {
      for (int i = 0; i < kBusyProcesses; ++i) {
        auto p = child::Process::start(
            {.argv = {"/usr/bin/taskset", "-c", std::to_string(o.cpu), "/bin/sh", "-c", "while :; do :; done"},
             .new_group = true});
        if (p) spinners.push_back(std::move(*p));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const char* load = busy ? "busy" : "quiet";
    for (const auto& [workload, files, pace] :
         {std::tuple{"storm", o.files, microseconds(0)}, std::tuple{"paced", o.files / 5, microseconds(200)}}) {
      std::vector<Figures> base, cand;
      for (int r = 0; r < o.runs; ++r) {
        base.push_back(measure(o.baseline, false, o, work, files, pace));
        cand.push_back(measure(o.candidate, true, o, work, files, pace));
      }
      report(load, workload, "baseline", base);
      report(load, workload, "candidate", cand);
    }
    for (child::Process& p : spinners) p.kill_and_reap();
  }
  std::filesystem::remove_all(work);
  return 0;
}
