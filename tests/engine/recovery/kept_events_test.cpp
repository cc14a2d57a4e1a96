#include "engine/recovery/kept_events.h"

#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

// Events are packed into shared chunks of bounded size: every event must
// come back whole, in order, across chunk ends, after the oldest are dropped,
// and for paths longer than a chunk holds; and the memory of events dropped
// on another thread (an undo's) serves the next storm.
TEST(KeptEvents, EveryEventComesBackWholeAcrossChunksAndDrops) {
  const std::string long_path = "/w/" + std::string(40'000, 'l');
  const std::string longer_than_a_chunk = "/w/" + std::string(70'000, 'x');
  std::deque<KeptEvent> want;
  KeptEvents kept;
  const auto add = [&](KeptEvent e) {
    kept.push_back(e);
    want.push_back(std::move(e));
  };
  const auto same = [&] {
    if (kept.size() != want.size()) return ::testing::AssertionFailure() << kept.size() << " kept, " << want.size();
    for (size_t i = 0; i < want.size(); ++i) {
      if (kept[i].owned() != want[i]) return ::testing::AssertionFailure() << "event " << i << " differs";
    }
    return ::testing::AssertionSuccess();
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "/w/f" + std::to_string(i);
    switch (i % 500) {
      case 7: add({i, 1, KeptEvent::Op::Rename, long_path, long_path + "-to"}); break;
      case 8: add({i, 2, KeptEvent::Op::Delete, longer_than_a_chunk, ""}); break;
      case 9: add({i, 3, KeptEvent::Op::Rename, "", ""}); break;
      default: add({i, 4, KeptEvent::Op::Create, path, i % 3 ? "" : path + ".bak"}); break;
    }
  }
  ASSERT_TRUE(same());
  for (const size_t n : {1u, 1023u, 1u, 700u, 0u}) {
    kept.drop_front(n);
    want.erase(want.begin(), want.begin() + static_cast<long>(n));
    ASSERT_TRUE(same()) << "after dropping " << n;
  }
  for (int i = 0; i < 1500; ++i) add({10'000 + i, 5, KeptEvent::Op::Modify, "/w/m" + std::to_string(i), ""});
  ASSERT_TRUE(same());
  kept.drop_front(want.size() + 1);
  want.clear();
  EXPECT_TRUE(kept.empty());
  add({1, 6, KeptEvent::Op::Delete, "/w/after", ""});
  EXPECT_TRUE(same());

  std::thread([moved = std::move(kept)]() mutable { moved.drop_front(moved.size()); }).join();
  KeptEvents next;
  for (int i = 0; i < 5000; ++i) next.add(i, 7, KeptEvent::Op::Delete, "/w/n" + std::to_string(i), "");
  EXPECT_EQ(next.back().path, "/w/n4999");
}

}  // namespace
}  // namespace quellmark
