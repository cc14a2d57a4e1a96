#include "platform/process_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/signals.h"
#include "base/words.h"
#include "platform/linux/proc_table.h"

namespace quellmark::platform {

namespace {

// The "State:", "PPid:" and "Uid:" lines of /proc/PID/status. Its owner
// and the stat file would be cheaper, but a process that made itself
// non-dumpable shows root as the owner of its /proc folder; this file always
// tells the real ids.
std::optional<ProcessStatus> read_status(uint32_t pid) {
  const std::optional<std::string> text = read_small_file(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;

  ProcessStatus out;
  bool have_state = false, have_uid = false, have_ppid = false, have_threads = false;
  std::string_view rest(*text);
  while (!rest.empty() && !(have_state && have_uid && have_ppid && have_threads)) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("State:")) {
      const size_t at = line.find_first_not_of(" \t", 6);
      if (at == std::string_view::npos) return std::nullopt;
      out.state = line[at];
      have_state = true;
    } else if (line.starts_with("PPid:")) {
      std::string_view value = line.substr(5), word;
      if (!words::next(value, word)) return std::nullopt;
      const std::optional<uint32_t> ppid = words::number<uint32_t>(word);
      if (!ppid) return std::nullopt;
      out.ppid = *ppid;
      have_ppid = true;
    } else if (line.starts_with("Threads:")) {
      std::string_view value = line.substr(8), word;
      if (words::next(value, word)) out.threads = words::number<uint32_t>(word).value_or(1);
      have_threads = true;
    } else if (line.starts_with("Uid:")) {
      // Real, effective, saved and file-system uid, in that order.
      std::string_view ids = line.substr(4), real, effective;
      if (!words::next(ids, real) || !words::next(ids, effective)) return std::nullopt;
      const std::optional<uint32_t> r = words::number<uint32_t>(real), e = words::number<uint32_t>(effective);
      if (!r || !e) return std::nullopt;
      out.real_uid = *r;
      out.effective_uid = *e;
      have_uid = true;
    }
  }
  if (!have_state || !have_uid || !have_ppid) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(uint64_t pid) {
  if (!signal_allowed(pid)) return std::nullopt;
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd >= 0) return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd(static_cast<int>(fd)));
  if (errno == ESRCH) return std::nullopt;
  // A kernel before pidfds: the bare pid, checked again at every signal.
  return ProcessHandle(static_cast<uint32_t>(pid), UniqueFd());
}

Result<void> ProcessHandle::signal(int sig) const {
  if (fd_) {
    if (syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0) return fail(Error::last_os());
    return {};
  }
  return send_signal(pid_, sig);
}

void ProcessHandle::signal_threads(int sig) const {
  if (!alive()) return;
  DIR* dir = ::opendir(fmt::format("/proc/{}/task", pid_).c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    // A thread of this process only: the kernel refuses a number that went
    // to another process since.
    if (const auto tid = words::number<pid_t>(entry->d_name)) {
      (void)syscall(SYS_tgkill, static_cast<pid_t>(pid_), *tid, sig);
    }
  }
  ::closedir(dir);
}

bool ProcessHandle::alive() const {
  if (fd_) return syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0;
  return ::kill(static_cast<pid_t>(pid_), 0) == 0 || errno == EPERM;
}

std::optional<ProcessStatus> ProcessHandle::status() const {
  std::optional<ProcessStatus> status = read_status(pid_);
  // Read first, then ask the descriptor: a process that still exists after
  // the read (a zombie counts) held its pid all along, so the file was its own.
  if (status && fd_ && syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) != 0) return std::nullopt;
  return status;
}

}  // namespace quellmark::platform
