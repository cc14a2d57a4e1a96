// A deleting program of the kinds agents run, beyond `rm`: many threads
// calling unlinkat at once, or io_uring batches that hand the kernel a whole
// list of unlinks in one call. The benchmark and the tests start it (under
// an agent's name) against a folder of files.
//
//   quellmark-deleter threads N DIR [PAUSE_US]   N threads share the files of DIR;
//                                                each waits PAUSE_US after each unlink
//   quellmark-deleter uring BATCH DIR            the files of DIR in batches of BATCH
//
// It prints nothing and exits 0 once every file it was given is handled.
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/words.h"

namespace {

using quellmark::UniqueFd;

// The names of the regular files directly in the folder `dir` refers to.
std::vector<std::string> files_in(int dir) {
  std::vector<std::string> out;
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return out;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return out;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type == DT_REG) out.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return out;
}

void with_threads(int dir, const std::vector<std::string>& names, unsigned threads, std::chrono::microseconds pause) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < names.size(); i = next++) {
        (void)::unlinkat(dir, names[i].c_str(), 0);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  for (std::thread& w : workers) w.join();
}

bool with_uring(int dir, const std::vector<std::string>& names, unsigned batch) {
  io_uring ring;
  if (io_uring_queue_init(batch, &ring, 0) != 0) return false;
  for (size_t done = 0; done < names.size();) {
    const size_t end = std::min(names.size(), done + batch);
    for (size_t i = done; i < end; ++i) io_uring_prep_unlinkat(io_uring_get_sqe(&ring), dir, names[i].c_str(), 0);
    io_uring_submit(&ring);
    for (size_t i = done; i < end; ++i) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring, &cqe) != 0) break;
      io_uring_cqe_seen(&ring, cqe);
    }
    done = end;
  }
  io_uring_queue_exit(&ring);
  return true;
}

int usage() {
  std::fputs("usage: quellmark-deleter threads N DIR [PAUSE_US] | uring BATCH DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string method = argv[1];
  const auto count = quellmark::words::number<unsigned>(argv[2]);
  const auto pause = argc > 4 ? quellmark::words::number<unsigned>(argv[4]) : std::optional<unsigned>(0);
  if (!count || *count == 0 || !pause) return usage();
  const UniqueFd dir(::open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    std::perror(argv[3]);
    return 1;
  }
  const std::vector<std::string> names = files_in(dir.get());
  if (method == "threads") {
    with_threads(dir.get(), names, *count, std::chrono::microseconds(*pause));
    return 0;
  }
  if (method == "uring") return with_uring(dir.get(), names, *count) ? 0 : 1;
  return usage();
}
