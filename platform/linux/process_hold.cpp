// The hold through ptrace: a tracee in a ptrace stop is not woken by SIGCONT,
// its parent hears nothing of that stop, and SIGKILL still ends it. The
// kernel takes ptrace requests for a tracee only from the one thread that
// attached it, and reports its stops and its end to that thread first (its
// parent learns of its end only once the tracer has waited for it), so each
// held process has one holder thread that makes every ptrace and wait call
// about it, for the whole life of the engine.
//
// Measured beside it, the v2 cgroup freezer held 20 stopped processes no
// faster, and it would move them out of the cgroups the system keeps them in
// (a systemd unit and its limits) or freeze everybody else in theirs.
#include "platform/process_hold.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "base/words.h"
#include "platform/linux/proc_table.h"
#include "platform/thread_priority.h"

namespace quellmark::platform {

namespace {

using namespace std::chrono_literals;

// While a thread still has to be let go (it had not reached its stop, or it
// is on its way out), the holder looks again this soon; otherwise this
// often, for held processes somebody killed, whose ends it must reap before
// their parents can.
constexpr auto kLookBusy = 5ms;
constexpr auto kLookIdle = 100ms;
// The threads of a process are listed again after each round of seizing,
// for threads started meanwhile; a stopped process starts none, so a few
// rounds are plenty.
constexpr int kSeizeRounds = 8;
// A worker of the kernel's asynchronous I/O (io_uring) is a thread of the
// process that runs none of its code: it cannot be traced and need not be.
constexpr unsigned long kIoWorkerFlag = 0x10;  // PF_IO_WORKER

// The threads of `pid` as /proc lists them; empty once it has gone.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto tid = words::number<pid_t>(entry->d_name); tid && *tid > 0) out.push_back(*tid);
  }
  ::closedir(dir);
  return out;
}

struct ThreadFacts {
  pid_t tracer = 0;
  bool io_worker = false;
  bool ended = false;  // a zombie, waiting to be reaped
};

// What /proc says of thread `tid` of `pid`; nothing once it has gone or when
// it belongs to another process. Read through the process's own folder, so
// the answer is about a thread of that process.
std::optional<ThreadFacts> facts_of(pid_t pid, pid_t tid) {
  const std::string dir = fmt::format("/proc/{}/task/{}", pid, tid);
  const std::optional<std::string> status = read_small_file(dir + "/status");
  const std::optional<std::string> stat = read_small_file(dir + "/stat");
  if (!status || !stat) return std::nullopt;
  ThreadFacts out;
  if (const size_t at = status->find("\nTracerPid:"); at != std::string::npos) {
    std::string_view rest = std::string_view(*status).substr(at + 11), word;
    if (words::next(rest, word)) out.tracer = words::number<pid_t>(word).value_or(0);
  }
  // The flags are the seventh field after the name, which may hold anything
  // up to its last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1), word;
  for (int field = 0; field < 7; ++field) {
    if (!words::next(rest, word)) return std::nullopt;
    if (field == 0) out.ended = word == "Z" || word == "X";
  }
  out.io_worker = (words::number<unsigned long>(word).value_or(0) & kIoWorkerFlag) != 0;
  return out;
}

bool is_thread_of(pid_t pid, pid_t tid) {
  return tid == pid || ::access(fmt::format("/proc/{}/task/{}", pid, tid).c_str(), F_OK) == 0;
}

using Answers = std::vector<std::optional<HoldRefusal>>;

// Attaching to a stopped thread waits until that thread has run far enough
// to be traced: on a busy machine, a wait for a core. Several holders, each
// with its own share of the processes, wait side by side.
constexpr size_t kHolders = 4;

class Holder {
 public:
  // The holder of `pid`: all its threads, always the same one. Never
  // destroyed: each holder's thread uses it until the process ends.
  static Holder& of(pid_t pid) {
    static Holder* holders = new Holder[kHolders];
    return holders[static_cast<size_t>(pid) % kHolders];
  }

  // Starts the holder's thread. Without it nothing is ever held: every
  // pause falls back to SIGSTOP.
  Holder() {
    auto [tx, rx] = make_channel<Request>();
    auto started = spawn_detached("holder", [this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
    if (started) requests_.emplace(std::move(tx));
  }

  // Hands the processes to the holder's thread; the answers, in their
  // order, are ready once it has held or refused each one.
  std::future<Answers> ask_to_hold(std::span<const ProcessHandle* const> processes) {
    Request request{.processes = processes};
    std::future<Answers> answers = request.done.get_future();
    if (!requests_ || !requests_->send(std::move(request))) {
      std::promise<Answers> refused;
      refused.set_value(Answers(processes.size(), HoldRefusal::Unsupported));
      return refused.get_future();
    }
    return answers;
  }

  bool holds(const ProcessHandle& process) const {
    const auto pid = static_cast<pid_t>(process.pid());
    return held_.with_lock([&](const auto& held) { return held.contains(pid); }) && process.alive();
  }

  void release(const ProcessHandle& process) {
    if (!requests_) return;
    Request request{.release = true, .pid = static_cast<pid_t>(process.pid())};
    std::future<Answers> done = request.done.get_future();
    if (requests_->send(std::move(request))) done.wait();
  }

 private:
  struct Request {
    bool release = false;
    std::span<const ProcessHandle* const> processes = {};  // to hold; the caller waits meanwhile
    pid_t pid = 0;                                         // to release
    std::promise<Answers> done = {};
  };

  struct Seized {
    bool ours = false;
    std::optional<HoldRefusal> refusal = std::nullopt;
  };

  void run(Receiver<Request> requests) {
    // On the stop path: the loop waits for each hold.
    const StopPathPriority priority = StopPathPriority::raise_calling_thread();
    self_ = ::gettid();
    while (true) {
      std::optional<Request> request = requests.recv_for(letting_go_.empty() ? kLookIdle : kLookBusy);
      if (request) serve(*request);
      look_after();
    }
  }

  void serve(Request& request) {
    Answers answers;
    if (request.release) {
      release_one(request.pid);
    } else {
      for (const ProcessHandle* process : request.processes) answers.push_back(hold_one(*process));
    }
    request.done.set_value(std::move(answers));
  }

  std::optional<HoldRefusal> hold_one(const ProcessHandle& process) {
    const auto pid = static_cast<pid_t>(process.pid());
    if (held_.with_lock([&](const auto& held) { return held.contains(pid); })) {
      hold_new_threads(process);
      return std::nullopt;
    }
    std::vector<pid_t> seized;
    std::optional<HoldRefusal> refusal;
    for (int round = 0; round < kSeizeRounds && !refusal; ++round) {
      bool more = false;
      for (pid_t tid : threads_of(pid)) {
        if (std::ranges::find(seized, tid) != seized.end()) continue;
        const Seized s = seize(process, tid);
        if (s.refusal) {
          refusal = s.refusal;
          break;
        }
        if (s.ours) {
          seized.push_back(tid);
          more = true;
        }
      }
      if (!more) break;
    }
    if (!refusal && (seized.empty() || !process.alive())) refusal = HoldRefusal::Gone;
    if (refusal) {
      for (pid_t tid : seized) let_go(tid);
      return refusal;
    }
    held_.with_lock([&](auto& held) { held[pid] = std::move(seized); });
    return std::nullopt;
  }

  // A held process may still gain a thread the kernel starts for it
  // untraced (a worker of its asynchronous I/O): held as well.
  void hold_new_threads(const ProcessHandle& process) {
    const auto pid = static_cast<pid_t>(process.pid());
    std::vector<pid_t> known = held_.with_lock([&](const auto& held) { return held.at(pid); });
    std::vector<pid_t> added;
    for (pid_t tid : threads_of(pid)) {
      if (std::ranges::find(known, tid) != known.end()) continue;
      if (seize(process, tid).ours) added.push_back(tid);
    }
    if (added.empty()) return;
    held_.with_lock([&](auto& held) {
      std::vector<pid_t>& tids = held[pid];
      tids.insert(tids.end(), added.begin(), added.end());
    });
  }

  Seized seize(const ProcessHandle& process, pid_t tid) {
    const auto pid = static_cast<pid_t>(process.pid());
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACECLONE) != 0) {
      const int err = errno;
      const std::optional<ThreadFacts> facts = facts_of(pid, tid);
      if (!facts || err == ESRCH || facts->ended) return {};  // the thread has ended
      if (facts->tracer == self_) {
        // Started by a thread seized a moment ago: it is ours, and stopped.
        (void)::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        return {true};
      }
      if (facts->io_worker) return {};
      return {false, facts->tracer != 0 ? HoldRefusal::Traced : HoldRefusal::Forbidden};
    }
    // Traced by us, the thread cannot be reaped without us, so what is read
    // now stays true. Its number may have gone to a thread of somebody else
    // since it was listed: that one is let go at once, untouched but for the
    // moment a thread needs to stop and be detached.
    const bool ours = is_thread_of(pid, tid) && process.alive();
    (void)::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    if (!ours) {
      let_go(tid);
      return {};
    }
    return {true};
  }

  void release_one(pid_t pid) {
    std::vector<pid_t> tids;
    held_.with_lock([&](auto& held) {
      if (auto it = held.find(pid); it != held.end()) {
        tids = std::move(it->second);
        held.erase(it);
      }
    });
    if (tids.empty()) return;
    // A thread started by a seized one just as it was stopped became ours
    // without being counted: it is let go too.
    for (pid_t tid : threads_of(pid)) {
      if (std::ranges::find(tids, tid) != tids.end()) continue;
      if (const auto facts = facts_of(pid, tid); facts && facts->tracer == self_) tids.push_back(tid);
    }
    for (pid_t tid : tids) let_go(tid);
  }

  // A thread is detached only from a ptrace stop; one that has not reached
  // it yet (or is on its way out) is tried again at every look.
  void let_go(pid_t tid) {
    if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0 && errno == ESRCH) letting_go_.push_back(tid);
  }

  // True once `tid` is no tracee of ours any more: ended and reaped here,
  // or not ours at all. Its stop reports are left where they are: the
  // holder never needs them, and a parent in this very process (a
  // benchmark's agent) waits for them.
  static bool reaped(pid_t tid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(tid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
      return errno == ECHILD;
    }
    if (info.si_pid == 0 || info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED ||
        info.si_code == CLD_CONTINUED) {
      return false;
    }
    (void)::waitid(P_PID, static_cast<id_t>(tid), &info, WEXITED | WNOHANG | __WALL);
    return true;
  }

  void look_after() {
    std::erase_if(letting_go_, [](pid_t tid) {
      if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0) return true;
      return reaped(tid) || ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0;
    });
    held_.with_lock([](auto& held) {
      for (auto it = held.begin(); it != held.end();) {
        std::erase_if(it->second, reaped);
        it = it->second.empty() ? held.erase(it) : std::next(it);
      }
    });
  }

  std::optional<Sender<Request>> requests_;  // none when the thread could not start
  // The held processes and their threads. Written by the holder thread only.
  Guarded<std::map<pid_t, std::vector<pid_t>>> held_;
  // Holder thread only.
  std::vector<pid_t> letting_go_;
  pid_t self_ = 0;
};

}  // namespace

ProcessHold& ProcessHold::instance() {
  static ProcessHold hold;
  return hold;
}

std::vector<std::optional<HoldRefusal>> ProcessHold::hold(std::span<const ProcessHandle* const> processes) {
  // Each holder gets its share at once; the answers are put back in order.
  std::vector<const ProcessHandle*> shares[kHolders];
  for (const ProcessHandle* p : processes) shares[p->pid() % kHolders].push_back(p);
  std::vector<std::future<Answers>> pending;
  for (size_t h = 0; h < kHolders; ++h) {
    pending.push_back(shares[h].empty() ? std::future<Answers>()
                                        : Holder::of(static_cast<pid_t>(h)).ask_to_hold(shares[h]));
  }
  Answers got[kHolders];
  for (size_t h = 0; h < kHolders; ++h) {
    if (pending[h].valid()) got[h] = pending[h].get();
  }
  Answers out;
  size_t next[kHolders] = {};
  for (const ProcessHandle* p : processes) {
    const size_t h = p->pid() % kHolders;
    out.push_back(got[h][next[h]++]);
  }
  return out;
}

std::optional<HoldRefusal> ProcessHold::hold(const ProcessHandle& process) {
  const ProcessHandle* one[] = {&process};
  return hold(one).front();
}

bool ProcessHold::holds(const ProcessHandle& process) const {
  return Holder::of(static_cast<pid_t>(process.pid())).holds(process);
}

bool ProcessHold::held_by_an_engine(const ProcessHandle& process) {
  const auto pid = static_cast<pid_t>(process.pid());
  const std::optional<ThreadFacts> facts = facts_of(pid, pid);
  if (!facts || facts->tracer <= 0) return false;
  struct stat tracer {
  }, self{};
  if (::stat(fmt::format("/proc/{}/exe", facts->tracer).c_str(), &tracer) != 0 ||
      ::stat("/proc/self/exe", &self) != 0) {
    return false;
  }
  // Read after the tracer's program: the same process still, or the answer is about nobody.
  return tracer.st_dev == self.st_dev && tracer.st_ino == self.st_ino && process.alive();
}

void ProcessHold::release(const ProcessHandle& process) {
  Holder::of(static_cast<pid_t>(process.pid())).release(process);
}

}  // namespace quellmark::platform
