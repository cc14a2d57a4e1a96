// eslogger for Linux: the engine's sensor, speaking macOS eslogger's JSON
// lines so that the engine's reader and parser run unchanged. One thread,
// one poll loop over fanotify (file events) and the process-event
// connector; every read of a bounded size is formatted and written out at
// once, so the engine sees the first deletions of a storm while the sensor
// is still reading the rest.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "base/work_budget.h"
#include "platform/linux/eslogger/file_watch.h"
#include "platform/linux/eslogger/pipeline.h"
#include "platform/linux/eslogger/proc_watch.h"
#include "platform/linux/proc_table.h"
#include "platform/thread_priority.h"

namespace {

using namespace quellmark;
using namespace quellmark::linux_sensor;

// Process events read between two looks at the work budget.
constexpr size_t kProcMessagesPerRead = 4096;

// The sensor's pieces of work are whole steps (a read of the file queue,
// the process events, the lines out), each long enough to look at the
// clock after.
constexpr WorkBudget::Clock::duration kBurst = std::chrono::milliseconds(10);
constexpr WorkBudget::Clock::duration kPause = std::chrono::milliseconds(1);
constexpr uint32_t kStepsPerLook = 1;

void say(const std::string& text) { std::fputs((text + "\n").c_str(), stderr); }

int fatal(const Error& e) {
  say("eslogger: " + e.alternate());
  return 1;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<dev_t> temp_device() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  struct stat st {};
  if (ec || ::stat(tmp.c_str(), &st) != 0) return fail(Error::last_os().context("cannot find the temporary folder"));
  return st.st_dev;
}

Result<std::vector<MountInfo>> mounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return fail("cannot read /proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

int run(const Arguments& args) {
  const Result<dev_t> temp_dev = temp_device();
  if (!temp_dev) return fatal(temp_dev.error());
  const Result<std::vector<MountInfo>> all = mounts();
  if (!all) return fatal(all.error());
  Result<FileWatch> files = FileWatch::open(watched_filesystems(*all, *temp_dev), *temp_dev);
  if (!files) return fatal(files.error());
  Result<ProcWatch> procs = ProcWatch::open();
  if (!procs) return fatal(procs.error());

  // SIGTERM ends the loop in order, so the loss counters still get printed.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  const UniqueFd stop(signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop) return fatal(Error::last_os().context("cannot watch for SIGTERM"));

  // Every millisecond the sensor waits behind other programs lets a fast
  // `rm` delete dozens of files past the limit.
  const platform::StopPathPriority priority = platform::StopPathPriority::raise_calling_thread();
  if (args.verbose) say("eslogger: scheduling: " + priority.description());
  WorkBudget budget(kBurst, kPause, kStepsPerLook);

  platform::ProcFsTable proc;
  Pipeline pipeline(args.selection, static_cast<uint32_t>(getpgrp()), proc, *files);
  // The marks are in place: what changes during the walk queues up and
  // brings the index up to date once the loop reads it.
  size_t indexed = 0;
  for (const std::string& root : args.roots) indexed += pipeline.index_root(root);
  if (args.verbose && !args.roots.empty()) {
    say(fmt::format("eslogger: index of the protected folders: {} folders under {} roots", indexed, args.roots.size()));
  }

  std::vector<FileRecord> file_batch;
  std::vector<ProcRecord> proc_batch;
  std::string out;
  int status = 0;
  bool procs_waiting = false;  // the last read of process events stopped at its limit
  pollfd fds[3] = {{files->fd(), POLLIN, 0}, {procs->fd(), POLLIN, 0}, {stop.get(), POLLIN, 0}};

  while (status == 0) {
    int timeout = -1;
    if (const auto deadline = pipeline.next_deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    if (poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      status = fatal(Error::last_os().context("cannot wait for events"));
      break;
    }
    if (fds[2].revents) break;

    // One step: a read of the file queue, then the process events up to the
    // end of their queue, which then cover every process those file events
    // name, then the lines out. Steps follow each other until a read finds
    // the queues empty.
    bool files_waiting = false;
    Clock::time_point files_read{};
    while (true) {
      budget.spend();
      if (!procs_waiting) {
        const Result<bool> more = files->read(file_batch);
        if (!more) {
          status = fatal(more.error());
          break;
        }
        files_waiting = *more;
        files_read = Clock::now();
      }
      const Result<bool> more_procs = procs->drain(proc_batch, pipeline.losses().proc_overruns, kProcMessagesPerRead);
      if (!more_procs) {
        status = fatal(more_procs.error());
        break;
      }
      procs_waiting = *more_procs;
      if (!procs_waiting) {
        const Clock::time_point now = Clock::now();
        pipeline.process(file_batch, proc_batch, now, !files_waiting, out, files_read);
        proc_batch.clear();
        pipeline.expire(now);
        if (!out.empty()) {
          if (!write_all(STDOUT_FILENO, out)) {
            status = 1;  // the engine has gone; nobody reads on
            break;
          }
          out.clear();
        }
        // An exec held back gets its last chance from the next read.
        if (!files_waiting && !pipeline.holding()) break;
      }
    }
    budget.idle();
  }
  const Losses& lost = pipeline.losses();
  say(
      fmt::format("eslogger stopped: {} file events lost (folder gone), {} process-event overruns, "
                  "{} file events without a parent pid, {} file events waited for their folder "
                  "({} in protected folders)",
                  lost.paths, lost.proc_overruns, lost.without_parent, pipeline.waited(), pipeline.waited_protected()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  const Result<Arguments> args = parse_arguments(words);
  if (!args) {
    say("eslogger: " + args.error().alternate());
    say("usage: eslogger EVENT... [--root FOLDER]... [--verbose]  (events: unlink rename create exec fork exit)");
    return 2;
  }
  // The engine runs it in its own process group: a Ctrl-C or hang-up meant
  // for the session must not end the sensor under it.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // It must never outlive the engine that reads it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  return run(*args);
}
