// Waiting in tests for what another thread or process does by itself.
//
// A test waits for the condition it needs, never for a number of polls or a
// span of sleep: the suite runs in parallel on busy machines, where anything
// may take many times longer than it does alone. The one limit, kPatience,
// is there only so that a hung test ends; a good run never comes near it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace quellmark::testing {

// How long any wait in the tests lasts before it gives up.
inline constexpr std::chrono::seconds kPatience{60};
// The same in the milliseconds that Qt's waits take (QTRY_*_WITH_TIMEOUT,
// qWaitForWindowExposed, QProcess::waitFor*).
inline constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

// Succeeds once `done` holds, asked every 10 ms; fails when `limit` passes
// first, saying what it waited for ("the trip to be paused") and how long.
// `done` is asked once more at the limit, so a slow last step still counts.
inline ::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& done,
                                             std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (done()) break;
      return ::testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quellmark::testing
