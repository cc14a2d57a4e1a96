#include "core/origin_table.h"

#include <list>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

// The table against a plain map and a list of its paths in the order they
// were last set, under a long run of random settings and lookups over a few
// keys, in a table small enough that keys share home slots, the table fills
// up, grows, forgets its oldest path and frees places in the middle of probe
// runs.
TEST(OriginTable, AgreesWithAPlainMapThatForgetsTheOldestSetting) {
  constexpr size_t kCapacity = 31;  // the first 64 slots, nearly half full
  OriginTable table(kCapacity);
  std::map<std::string, PathOrigin> model;
  std::list<std::string> by_age;  // least recently set first
  std::mt19937 random(17);
  const auto key = [&] { return "/w/root/f" + std::to_string(random() % 100); };
  for (int step = 0; step < 1'000'000; ++step) {
    const std::string k = key();
    if (random() % 2 == 0) {
      const PathOrigin origin{static_cast<PathOrigin::Kind>(random() % 4), k + "~" + std::to_string(step)};
      table.set(k, origin);
      if (model.contains(k)) {
        by_age.remove(k);
      } else if (model.size() == kCapacity) {
        model.erase(by_age.front());
        by_age.pop_front();
      }
      model[k] = origin;
      by_age.push_back(k);
    } else {
      const PathOrigin* found = table.find(k);
      const auto it = model.find(k);
      ASSERT_EQ(found != nullptr, it != model.end()) << step << " " << k;
      if (found) {
        EXPECT_EQ(found->kind, it->second.kind);
        EXPECT_EQ(found->from, it->second.from);
      }
    }
    ASSERT_EQ(table.size(), model.size()) << step;
  }
}

}  // namespace
}  // namespace quellmark
