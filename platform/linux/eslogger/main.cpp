// eslogger for Linux: the engine's sensor, speaking macOS eslogger's JSON
// lines so that the engine's reader and parser run unchanged. One thread,
// one poll loop over fanotify (file events) and the process-event
// connector; every pass reads what is queued and writes it out at once.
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

#include "platform/linux/eslogger/file_watch.h"
#include "platform/linux/eslogger/pipeline.h"
#include "platform/linux/eslogger/proc_watch.h"
#include "platform/linux/proc_table.h"
#include "base/unique_fd.h"

namespace {

using namespace quellmark;
using namespace quellmark::linux_sensor;

// A batch ends here even when more is queued, so that lines leave while a
// large `rm -rf` is still running; latency beats the sensor's own cost.
constexpr size_t kBatchBytes = 1024 * 1024;
constexpr size_t kBatchProcMessages = 65536;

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

int run(Selection selection) {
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

  platform::ProcFsTable proc;
  Pipeline pipeline(selection, static_cast<uint32_t>(getpgrp()), proc, *files);
  std::vector<FileRecord> file_batch;
  std::vector<ProcRecord> proc_batch;
  std::string out;
  int status = 0;
  pollfd fds[3] = {{files->fd(), POLLIN, 0}, {procs->fd(), POLLIN, 0}, {stop.get(), POLLIN, 0}};

  while (true) {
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

    // File events first: they are what the engine counts. The process
    // events read after them cover every process those file events name;
    // a second look at the file queue catches the executables those
    // processes opened meanwhile.
    Result<bool> behind = files->drain(file_batch, kBatchBytes);
    if (!behind) {
      status = fatal(behind.error());
      break;
    }
    if (Result<void> r = procs->drain(proc_batch, pipeline.losses().proc_overruns, kBatchProcMessages); !r) {
      status = fatal(r.error());
      break;
    }
    if (!proc_batch.empty() && !*behind) {
      behind = files->drain(file_batch, kBatchBytes);
      if (!behind) {
        status = fatal(behind.error());
        break;
      }
    }
    const Clock::time_point now = Clock::now();
    pipeline.process(file_batch, proc_batch, now, !*behind, out);
    proc_batch.clear();
    pipeline.expire(now);
    if (!out.empty()) {
      if (!write_all(STDOUT_FILENO, out)) {
        status = 1;  // the engine has gone; nobody reads on
        break;
      }
      out.clear();
    }
  }
  const Losses& lost = pipeline.losses();
  say(fmt::format("eslogger stopped: {} file events lost (folder gone), {} process-event overruns, "
                  "{} file events without a parent pid",
                  lost.paths, lost.proc_overruns, lost.without_parent));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> names(argv + 1, argv + argc);
  const Result<Selection> selection = parse_selection(names);
  if (!selection) {
    say("eslogger: " + selection.error().alternate());
    say("usage: eslogger EVENT... (unlink rename create exec fork exit)");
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
  return run(*selection);
}
