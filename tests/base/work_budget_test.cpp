#include "base/work_budget.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

using namespace std::chrono_literals;

// Work that never runs out pauses once per burst; work that keeps running
// out (the thread waits between pieces) never pauses.
TEST(WorkBudget, PausesOnlyAfterABurstWithoutRest) {
  for (const bool rests : {false, true}) {
    WorkBudget budget(1ms, 100us);
    const auto until = WorkBudget::Clock::now() + 50ms;
    while (WorkBudget::Clock::now() < until && budget.pauses() < 3) {
      if (rests) budget.idle();
      budget.spend();
    }
    if (rests) {
      EXPECT_EQ(budget.pauses(), 0u);
    } else {
      EXPECT_GE(budget.pauses(), 3u);
    }
  }
}

}  // namespace
}  // namespace quellmark
