#include "core/origin_table.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

// The table against a plain map under a long run of random settings,
// lookups and cutoffs over a few keys, in a table small enough that keys
// share home slots, the table fills up, grows and frees places in the
// middle of probe runs.
TEST(OriginTable, AgreesWithAPlainMap) {
  constexpr size_t kCapacity = 31;  // the first 64 slots, nearly half full
  OriginTable table(kCapacity);
  std::map<std::string, PathOrigin> model;
  std::mt19937 random(17);
  uint64_t now = 1000;
  uint64_t cutoff = 0;
  const auto key = [&] { return "/w/root/f" + std::to_string(random() % 100); };
  for (int step = 0; step < 1'000'000; ++step) {
    now += random() % 3;
    switch (random() % 8) {
      case 0: {  // the window moves on
        cutoff = now - std::min<uint64_t>(now, 20 + random() % 40);
        table.drop_before(cutoff);
        std::erase_if(model, [&](const auto& entry) { return entry.second.ts_ms < cutoff; });
        break;
      }
      case 1:
      case 2:
      case 3: {
        const std::string k = key();
        const PathOrigin origin{static_cast<PathOrigin::Kind>(random() % 4), now, k + "~"};
        const bool held = model.contains(k);
        const bool set = table.set(k, origin);
        ASSERT_EQ(set, held || model.size() < kCapacity) << step;
        if (set) model[k] = origin;
        break;
      }
      default: {
        const std::string k = key();
        const PathOrigin* found = table.find(k);
        const auto it = model.find(k);
        ASSERT_EQ(found != nullptr, it != model.end()) << step << " " << k;
        if (found) {
          EXPECT_EQ(found->kind, it->second.kind);
          EXPECT_EQ(found->ts_ms, it->second.ts_ms);
          EXPECT_EQ(found->from, it->second.from);
        }
      }
    }
    ASSERT_EQ(table.size(), model.size()) << step;
  }
}

}  // namespace
}  // namespace quellmark
