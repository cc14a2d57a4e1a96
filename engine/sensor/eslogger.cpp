#include "engine/sensor/eslogger.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/lang.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/work_budget.h"
#include "engine/sensor/eslogger_parse.h"
#include "platform/programs.h"
#include "platform/thread_priority.h"

namespace quellmark::eslogger {

namespace {

constexpr size_t kReadBuffer = 1 << 20;
// One read takes at most this much, so that lines reach the loop while a
// large burst is still being read, and one wake-up of a real-time thread
// does a bounded amount of work.
constexpr size_t kReadAtMost = 64 * 1024;
// eslogger's error output is drained while it runs, so a chatty sensor can
// never fill that pipe and stall; only its tail is kept for the end text.
constexpr size_t kErrorTail = 64 * 1024;
constexpr size_t kShownLineChars = 300;
constexpr int kShownUnrecognised = 5;

// The first `n` characters (not bytes) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < n; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// eslogger's own words when the system refuses it the event stream: macOS
// names the missing Full Disk Access or the client result
// ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED; the Linux stand-in prints the
// system's "Operation not permitted".
bool says_denied(std::string_view error_output) {
  std::string lower(error_output);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view sign : {"not permitted", "not_permitted", "full disk access"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

// A line from the sensor as the terminal may show it: valid UTF-8 with no
// control character (C0, DEL or C1) left to steer the terminal.
std::string printable(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += '?';  // U+0080 to U+009F
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Reader {
 public:
  Reader(Sender<SensorEvent> events, bool verbose) : events_(std::move(events)), verbose_(verbose) {}

  // False once the receiver is gone.
  bool line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string repaired;
    if (!is_valid_utf8(raw)) {
      repaired = utf8_lossy(raw);
      raw = repaired;
    }
    auto event = parse_line(raw, event::now_ms());
    if (!event) {
      ++unrecognised_;
      if (verbose_ && unrecognised_ <= kShownUnrecognised) {
        const std::string shown = terminal_text(first_chars(raw, kShownLineChars));
        std::fprintf(stderr, "[eslogger] %s: %s\n", tr("unrecognised line", "riga non riconosciuta"), shown.c_str());
      }
      return true;
    }
    return events_.send(std::move(*event));
  }

  void keep_error(const char* data, size_t n) {
    error_.append(data, n);
    if (error_.size() > 2 * kErrorTail) error_.erase(0, error_.size() - kErrorTail);
    if (verbose_) show_error_lines(std::string_view(data, n));
  }

  void stopped() {
    std::string_view tail(error_);
    if (tail.size() > kErrorTail) tail.remove_prefix(tail.size() - kErrorTail);
    // The kept tail may begin inside a character; start at the next one.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    std::string text = is_valid_utf8(tail) ? std::string(trim(tail)) : std::string();
    const bool denied = says_denied(text);
    events_.send(SensorStopped{tr("eslogger ended. ", "eslogger terminato. ") + std::move(text), denied});
  }

 private:
  // Each whole line of the sensor's error output as it arrives, so that a
  // verbose session shows the sensor's notes (its scheduling, say) at
  // once; its own "eslogger: " prefix gives way to the session's.
  void show_error_lines(std::string_view data) {
    shown_.append(data);
    size_t start = 0;
    for (size_t nl; (nl = shown_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line = trim(std::string_view(shown_).substr(start, nl - start));
      if (line.starts_with("eslogger: ")) line.remove_prefix(10);
      if (!line.empty()) std::fprintf(stderr, "[eslogger] %s\n", printable(line).c_str());
    }
    shown_.erase(0, start);
    if (shown_.size() > kErrorTail) shown_.clear();  // no line feed in sight: not a note
  }

  Sender<SensorEvent> events_;
  bool verbose_;
  int unrecognised_ = 0;
  std::string error_;
  std::string shown_;
};

ssize_t read_retrying(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void reader_loop(UniqueFd out, UniqueFd err, Sender<SensorEvent> events, bool verbose) {
  const platform::StopPathPriority priority = platform::StopPathPriority::raise_calling_thread();
  if (verbose) {
    std::fprintf(stderr, "[eslogger] %s: %s\n", tr("reader scheduling", "pianificazione del lettore"),
                 priority.description().c_str());
  }
  WorkBudget budget;
  Reader reader(std::move(events), verbose);
  std::vector<char> buf(kReadBuffer);
  size_t filled = 0;
  char err_buf[4096];
  bool receiver_gone = false;

  while (out) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int n = poll(fds, err ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err && fds[1].revents) {
      const ssize_t r = read_retrying(err.get(), err_buf, sizeof err_buf);
      if (r > 0) {
        reader.keep_error(err_buf, static_cast<size_t>(r));
      } else {
        err.reset();
      }
    }
    if (!fds[0].revents) continue;

    if (filled == buf.size()) {
      // A line longer than the buffer: grow rather than cut it.
      buf.resize(buf.size() * 2);
    }
    const size_t want = std::min(kReadAtMost, buf.size() - filled);
    const ssize_t r = read_retrying(out.get(), buf.data() + filled, want);
    if (r <= 0) break;  // end of output or a read error
    filled += static_cast<size_t>(r);
    // A short read emptied the pipe: whatever comes next starts a new burst.
    if (static_cast<size_t>(r) < want) budget.idle();

    size_t start = 0;
    while (true) {
      const void* nl = std::memchr(buf.data() + start, '\n', filled - start);
      if (!nl) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      budget.spend();
      if (!reader.line(std::string_view(buf.data() + start, end - start))) {
        receiver_gone = true;
        break;
      }
      start = end + 1;
    }
    if (receiver_gone) break;
    std::memmove(buf.data(), buf.data() + start, filled - start);
    filled -= start;
  }

  out.reset();
  if (receiver_gone) return;
  if (filled > 0 && !reader.line(std::string_view(buf.data(), filled))) return;
  while (err) {
    const ssize_t r = read_retrying(err.get(), err_buf, sizeof err_buf);
    if (r <= 0) break;
    reader.keep_error(err_buf, static_cast<size_t>(r));
  }
  err.reset();
  reader.stopped();
}

SensorHandle::SensorHandle(child::Process process) : process_(std::move(process)) {
  if (process_.pid() > 0) never_signal(static_cast<uint32_t>(process_.pid()));
}

void SensorHandle::release() {
  const pid_t pid = process_.pid();
  process_.kill_and_reap();
  if (pid > 0) may_signal_again(static_cast<uint32_t>(pid));
}

Result<SensorHandle> start(Sender<SensorEvent> events, bool verbose, const std::vector<std::string>& roots) {
  std::vector<std::string> argv = {
      platform::program_path(platform::Program::Eslogger), "unlink", "rename", "create", "exec", "fork", "exit"};
  for (std::string& option : platform::sensor_options(roots, verbose)) argv.push_back(std::move(option));
  // A group of its own: the sensor leaves out its own group's events, and
  // "the engine's own" work is only what the engine started, which the
  // process tree recognises (a script that shares the engine's group, having
  // started it in the background, is watched like any other program).
  auto process = child::Process::start({.argv = std::move(argv),
                                        .in = child::Stream::Null,
                                        .out = child::Stream::Pipe,
                                        .err = child::Stream::Pipe,
                                        .new_group = true});
  if (!process) {
    return fail(std::move(process.error())
                    .context(tr("could not start eslogger (needs macOS 13 or later)",
                                "impossibile avviare eslogger (serve macOS 13 o successivo)")));
  }
  UniqueFd out = process->take_out();
  UniqueFd err = process->take_err();
  SensorHandle handle(std::move(*process));
  auto started = spawn_detached(
      "eslogger-reader", [out = std::move(out), err = std::move(err), events = std::move(events), verbose]() mutable {
        reader_loop(std::move(out), std::move(err), std::move(events), verbose);
      });
  if (!started) return fail(std::move(started.error()));
  return handle;
}

}  // namespace quellmark::eslogger
