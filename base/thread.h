// The one way the engine starts a thread: with the name it shows in `ps` and
// the debugger, and with a failure to start it returned as an error value
// rather than thrown.
#pragma once

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quellmark {

// Starts `body` on a new thread named `name` (the kernel keeps at most 15
// bytes of it; null leaves the thread unnamed). The caller joins or detaches.
template <typename F>
Result<std::thread> start_thread(const char* name, F&& body) {
  try {
    return std::thread([name, body = std::forward<F>(body)]() mutable {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().value()).context("starting the thread {}", name ? name : "(unnamed)"));
  }
}

// The same for a thread nobody joins: it ends when the channel it reads
// closes, or with the process.
template <typename F>
Result<void> spawn_detached(const char* name, F&& body) {
  auto thread = start_thread(name, std::forward<F>(body));
  if (!thread) return fail(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace quellmark
