#include "base/work_budget.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace quellmark {
namespace {

using namespace std::chrono_literals;

// Work that never runs out pauses once per burst, whether the clock is read
// for every piece or every few; work that keeps running out (the thread
// waits between pieces) never pauses.
TEST(WorkBudget, PausesOnlyAfterABurstWithoutRest) {
  for (const auto& [rests, pieces_per_look] : {std::pair{false, 16u}, std::pair{false, 1u}, std::pair{true, 1u}}) {
    SCOPED_TRACE(::testing::Message() << (rests ? "rests" : "never rests") << ", looks every " << pieces_per_look);
    WorkBudget budget(1ms, 100us, pieces_per_look);
    // Work that rests is watched for many bursts; work that never rests
    // until its third pause, however long a busy machine makes that.
    const auto until = WorkBudget::Clock::now() + (rests ? 50ms : testing::kPatience);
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
