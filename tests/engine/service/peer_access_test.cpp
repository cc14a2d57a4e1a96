// Who may ask the service what: root everything, the console user the
// status, and only the installed app (a root-owned file in a root-owned
// place) run by the console user anything more.
#include "engine/service/peer_access.h"

#include <gtest/gtest.h>

namespace quellmark {
namespace {

using platform::FileIdentity;

TEST(AccessOf, RootTheConsoleUserAndTheApp) {
  const FileIdentity app{10, 20};
  const FileIdentity other{10, 21};
  const Result<FileIdentity> installed = app;
  const Result<FileIdentity> none = std::unexpected(Error("the app at /x: not root's alone"));
  struct Case {
    const char* name;
    uint32_t peer;
    std::optional<uint32_t> console;
    std::optional<FileIdentity> program;
    const Result<FileIdentity>& app;
    std::optional<Access> want;
  };
  const Case cases[] = {
      {"root, nobody logged in", 0, std::nullopt, std::nullopt, none, Access::Full},
      {"root, any program", 0, 501, other, installed, Access::Full},
      {"the console user's app", 501, 501, app, installed, Access::Full},
      {"the console user's other program", 501, 501, other, installed, Access::StatusOnly},
      {"the console user, program unknown", 501, 501, std::nullopt, installed, Access::StatusOnly},
      {"the console user, no app installed soundly", 501, 501, app, none, Access::StatusOnly},
      {"another user's app", 502, 501, app, installed, std::nullopt},
      {"anyone while nobody is logged in", 501, std::nullopt, app, installed, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_of(c.peer, c.console, c.program, c.app), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quellmark
