/*
 * Tests serve_user, which picks the served user's home, owner and data folder from the effective
 * uid and an environment lookup. Root reached through sudo by another known user gets that user's
 * passwd home and owner, and HOME is ignored. In every other case HOME is used with no owner, and
 * QUELLMARK_DATA_DIR replaces the data folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <map>
#include <optional>
#include <string>

#include "engine/entry.h"

namespace quellmark {
namespace {

// A system account that exists on every Debian machine and is not root.
constexpr const char* kOther = "daemon";

// An unknown name yields a default UserHome with no owner, which the ASSERT in the test turns into
// a failure.
UserHome passwd_home(const char* name) {
  const passwd* pw = getpwnam(name);
  if (!pw) return {};
  return UserHome{pw->pw_dir, Owner{pw->pw_uid, pw->pw_gid}};
}

struct ServeCase {
  const char* what;
  uint32_t euid;
  std::map<std::string, std::string> env;
  ServeContext expected;
};

TEST(Users, ServeUser) {
  const UserHome other = passwd_home(kOther);
  ASSERT_TRUE(other.owner);
  const std::string other_data = other.home + "/.quellmark";
  const std::vector<ServeCase> cases = {
      {"sudo by another user ignores HOME", 0, {{"SUDO_USER", kOther}, {"HOME", "/elsewhere"}}, {other, other_data}},
      {"sudo by root", 0, {{"SUDO_USER", "root"}, {"HOME", "/h"}}, {{"/h", std::nullopt}, "/h/.quellmark"}},
      {"not root", 1000, {{"SUDO_USER", kOther}, {"HOME", "/h"}}, {{"/h", std::nullopt}, "/h/.quellmark"}},
      {"unknown sudo user",
       0,
       {{"SUDO_USER", "no-such-user-quellmark"}, {"HOME", "/h/"}},
       {{"/h/", std::nullopt}, "/h/.quellmark"}},
      {"sudo user not UTF-8",
       0,
       {{"SUDO_USER", "dae\xffmon"}, {"HOME", "/h"}},
       {{"/h", std::nullopt}, "/h/.quellmark"}},
      {"nothing set", 0, {}, {{"/", std::nullopt}, "/.quellmark"}},
      {"empty HOME", 1000, {{"HOME", ""}}, {{"", std::nullopt}, ".quellmark"}},
      {"data folder from the environment", 0, {{"SUDO_USER", kOther}, {"QUELLMARK_DATA_DIR", "/d/q"}}, {other, "/d/q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Absent names give nullopt, which differs from an empty value, as the "empty HOME" case
    // shows.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(serve_user(c.euid, lookup), c.expected);
  }
}

}  // namespace
}  // namespace quellmark
