// Waiting in tests for what another thread or process does by itself.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quellmark::testing {

// True once `done` holds, asked every 10 ms; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quellmark::testing
