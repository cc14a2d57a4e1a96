#include "base/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/thread.h"
#include "base/unique_fd.h"

namespace quellmark {

namespace {

struct StopPipe {
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> flag;  // guarded by mutex
  UniqueFd read_end;
  UniqueFd write_end;
};

StopPipe& stop_pipe() {
  static StopPipe* pipe = new StopPipe;  // never destroyed: the handler may run at exit
  return *pipe;
}

// The handler's descriptor, read without a lock inside the handler.
std::atomic<int> g_write_fd{-1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Never blocks: a full pipe already holds a stop for the thread to see.
  (void)!::write(g_write_fd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

}  // namespace

Result<void> install_stop_signals(std::shared_ptr<std::atomic<bool>> flag) {
  StopPipe& p = stop_pipe();
  std::lock_guard lock(p.mutex);
  p.flag = std::move(flag);
  if (p.read_end) return {};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os().context("making the stop pipe"));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The handler's end never blocks; the thread's end does.
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail(Error::last_os());
  const int read_fd = read_end.get();
  auto started = spawn_detached("ctrl-c", [read_fd, &p] {
    char byte;
    while (::read(read_fd, &byte, 1) > 0 || errno == EINTR) {
      std::lock_guard inner(p.mutex);
      if (p.flag) p.flag->store(true);
    }
  });
  if (!started) return started;
  g_write_fd.store(write_end.get());
  p.read_end = std::move(read_end);
  p.write_end = std::move(write_end);

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(Error::last_os());
  }
  return {};
}

}  // namespace quellmark
