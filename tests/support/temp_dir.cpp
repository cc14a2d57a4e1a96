#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quellmark::testing {

namespace {

// The folders of this process not yet removed. A check run in a copy of
// the test program (a death test) ends with exit(), which skips the guards
// of the test body it re-ran: their folders are removed at exit instead.
// Only the process that made a folder removes it, never a forked child.
struct Made {
  std::mutex mutex;
  std::map<std::string, pid_t> folders;
};

Made& made() {
  static Made m;
  return m;
}

void remove(const std::string& path) {
  // The path always comes from mkdtemp, never from an empty variable.
  if (path.size() <= 20) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void remove_left_at_exit() {
  Made& m = made();
  std::lock_guard lock(m.mutex);
  for (const auto& [path, pid] : m.folders) {
    if (pid == ::getpid()) remove(path);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quellmark-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Made before the handler is registered, so that it outlives the handler.
  Made& m = made();
  static const bool registered = std::atexit(remove_left_at_exit) == 0;
  (void)registered;
  std::lock_guard lock(m.mutex);
  m.folders[path_] = ::getpid();
}

TempDir::~TempDir() {
  remove(path_);
  Made& m = made();
  std::lock_guard lock(m.mutex);
  m.folders.erase(path_);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p.string();
}

std::string TempDir::read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace quellmark::testing
