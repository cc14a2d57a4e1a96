// Helpers for tests that pause, hold and continue real processes: a program
// whose every thread shows at once whether it runs, and somebody else who
// keeps continuing a process, as tmux does with a stopped pane.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quellmark::testing {

// A program with four threads that each append a byte to `file` every
// millisecond.
inline std::vector<std::string> busy_writer(const std::string& file) {
  return {"/usr/bin/python3", "-c",
          "import sys, threading, time\n"
          "def work():\n"
          "    while True:\n"
          "        with open(sys.argv[1], 'a') as f: f.write('x')\n"
          "        time.sleep(0.001)\n"
          "for _ in range(3): threading.Thread(target=work, daemon=True).start()\n"
          "work()\n",
          file};
}

// The size of `file`; 0 while it does not exist.
inline uintmax_t size_of(const std::string& file) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

// The first child of `pid` (strace's program, say); 0 while it has none.
inline pid_t first_child_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::ifstream f(path);
  pid_t child = 0;
  return f >> child ? child : 0;
}

// Sends SIGCONT to `pid` every 2 ms for as long as it lives.
class Continuer {
 public:
  explicit Continuer(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~Continuer() {
    done_ = true;
    thread_.join();
  }
  Continuer(const Continuer&) = delete;
  Continuer& operator=(const Continuer&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quellmark::testing
