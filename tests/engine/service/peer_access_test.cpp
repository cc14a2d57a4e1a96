// Who the service takes a peer for, by the credentials the kernel recorded
// when it connected: root, the console user running the app (known by the
// app's group), the console user's other programs, or nobody it answers.
#include "engine/service/peer_access.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(PeerOf, RootTheAppTheConsoleUserAndNobodyElse) {
  constexpr uint32_t kUser = 501;
  constexpr uint32_t kAppGroup = 990;
  struct Case {
    const char* name;
    platform::PeerCredentials peer;
    std::optional<uint32_t> console;
    std::optional<uint32_t> app_group;
    std::optional<Peer> want;
  };
  const Case cases[] = {
      {"root, nobody logged in", {0, 0}, std::nullopt, kAppGroup, Peer::Root},
      {"root with the app's group", {0, kAppGroup}, kUser, kAppGroup, Peer::Root},
      {"the console user's app", {kUser, kAppGroup}, kUser, kAppGroup, Peer::App},
      {"the console user's other program", {kUser, 20}, kUser, kAppGroup, Peer::User},
      {"no app group on this system", {kUser, kAppGroup}, kUser, std::nullopt, Peer::User},
      {"another user's app", {502, kAppGroup}, kUser, kAppGroup, std::nullopt},
      {"the app while nobody is logged in", {kUser, kAppGroup}, std::nullopt, kAppGroup, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_of(c.peer, c.console, c.app_group), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quellmark
