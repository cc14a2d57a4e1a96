// Who the service takes a peer for, by the credentials the kernel recorded
// when it connected: root, the console user running the app (known by the
// app's group), the console user's other programs, or nobody it answers;
// and what each may have carried out, at once or once the person confirmed.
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

// Root's decisions are the person's own; the app's are the person's only
// where they help a paused program or protect less; the console user's
// other programs may read and stop, nothing else.
TEST(Access, WhatEachPeerMayHaveCarriedOut) {
  constexpr Access G = Access::Granted, P = Access::AskPerson, R = Access::Refused;
  struct Case {
    Ask ask;
    Access root, app, user;
  };
  const Case cases[] = {
      {Ask::Read, G, G, G},        {Ask::Stop, G, G, G},    {Ask::KeepPaused, G, G, R},
      {Ask::LetContinue, G, P, R}, {Ask::Restart, G, G, R}, {Ask::RestartWeaker, G, P, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ask));
    EXPECT_EQ(access(Peer::Root, c.ask), c.root);
    EXPECT_EQ(access(Peer::App, c.ask), c.app);
    EXPECT_EQ(access(Peer::User, c.ask), c.user);
  }
}

}  // namespace
}  // namespace quellmark
