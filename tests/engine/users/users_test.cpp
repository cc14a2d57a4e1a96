// User accounts and file ownership, and the entry point's choice of the user
// it serves. Ownership changes need root; those tests skip without it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "engine/users/users.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using testing::TempDir;

// A system account that exists on every Debian machine and is not root.
constexpr const char* kOther = "daemon";

UserHome passwd_home(const char* name) {
  const passwd* pw = getpwnam(name);
  if (!pw) return {};
  return UserHome{pw->pw_dir, Owner{pw->pw_uid, pw->pw_gid}};
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Users, UserByName) {
  EXPECT_EQ(user_by_name("root"), (UserHome{passwd_home("root").home, Owner{0, 0}}));
  EXPECT_EQ(user_by_name(kOther), passwd_home(kOther));
  EXPECT_EQ(user_by_name("no-such-user-quellmark"), std::nullopt);
  EXPECT_EQ(user_by_name(""), std::nullopt);
  // Cut at the NUL, the C lookup would find root.
  EXPECT_EQ(user_by_name(std::string("root\0x", 6)), std::nullopt);
}

TEST(Users, ConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the console file away";
  TempDir dir;
  const std::string console = dir.write("console", "");
  ScopedEnv console_env("QUELLMARK_TEST_CONSOLE", console);
  // No login manager here: the console device decides.
  ScopedEnv no_logind("QUELLMARK_TEST_LOGIN_SESSIONS", dir / "no-login-manager");
  const UserHome other = passwd_home(kOther);
  ASSERT_TRUE(other.owner);

  {
    ScopedEnv user("QUELLMARK_USER", std::nullopt);
    // Owned by root: the login window, nobody logged in.
    EXPECT_EQ(console_user(), std::nullopt);
    ASSERT_EQ(::chown(console.c_str(), other.owner->uid, other.owner->gid), 0);
    EXPECT_EQ(console_user(), other);
  }
  {
    // A named user wins, and an unknown name has no fallback to the console.
    ScopedEnv user("QUELLMARK_USER", "no-such-user-quellmark");
    EXPECT_EQ(console_user(), std::nullopt);
  }
  {
    ScopedEnv user("QUELLMARK_USER", "root");
    EXPECT_EQ(console_user(), (UserHome{passwd_home("root").home, Owner{0, 0}}));
  }
  {
    ScopedEnv user("QUELLMARK_USER", std::nullopt);
    ScopedEnv missing("QUELLMARK_TEST_CONSOLE", dir / "missing");
    EXPECT_EQ(console_user(), std::nullopt);
  }
}

// Who is at the screen: the override, then the login manager's sessions on
// the screen's seat, then (only without a login manager) the console device.
TEST(Users, ConsoleUserRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the console file away";
  const UserHome root = passwd_home("root");
  const UserHome other = passwd_home(kOther);
  const UserHome nobody = passwd_home("nobody");
  ASSERT_TRUE(other.owner && nobody.owner);
  const std::string o = std::to_string(other.owner->uid);
  const std::string n = std::to_string(nobody.owner->uid);

  struct Case {
    const char* what;
    std::optional<std::string> named;     // QUELLMARK_USER
    std::optional<std::string> sessions;  // the login manager's list; none: no login manager
    uid_t console_owner;
    std::optional<UserHome> expected;
  };
  const Case cases[] = {
      {"the active user session on the screen's seat", std::nullopt, "seat0 " + n + " user active\n", 0, nobody},
      {"a switch: the user in front wins over the one behind", std::nullopt,
       "seat0 " + o + " user online\nseat0 " + n + " user active\n", 0, nobody},
      {"the same switch back", std::nullopt, "seat0 " + o + " user active\nseat0 " + n + " user online\n", 0, other},
      {"a login screen in front of nobody", std::nullopt, "seat0 " + o + " greeter active\n", 0, std::nullopt},
      {"a lock screen in front of the one user behind it", std::nullopt,
       "seat0 " + o + " greeter active\nseat0 " + n + " user online\n", 0, nobody},
      {"two users behind a login screen: nobody in particular", std::nullopt,
       "seat0 0 greeter active\nseat0 " + o + " user online\nseat0 " + n + " user online\n", 0, std::nullopt},
      {"no session at all, whoever owns the console", std::nullopt, "", nobody.owner->uid, std::nullopt},
      {"a remote login is not at the screen", std::nullopt, "- " + n + " user active\n", 0, std::nullopt},
      {"another seat is not the screen", std::nullopt, "seat1 " + n + " user active\n", 0, std::nullopt},
      {"root logged in at the screen", std::nullopt, "seat0 0 user active\n", 0, root},
      {"a session of a uid without an account", std::nullopt, "seat0 4000123 user active\n", 0, std::nullopt},
      {"the override wins over the login manager", kOther, "seat0 " + n + " user active\n", 0, other},
      {"an unknown override has no fallback", "no-such-user-quellmark", "seat0 " + n + " user active\n", 0,
       std::nullopt},
      {"no login manager: the console's owner", std::nullopt, std::nullopt, other.owner->uid, other},
      {"no login manager and a root console: nobody", std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string console = dir.write("console", "");
    ASSERT_EQ(::chown(console.c_str(), c.console_owner, c.console_owner), 0);
    if (c.sessions) dir.write("sessions", *c.sessions);
    ScopedEnv console_env("QUELLMARK_TEST_CONSOLE", console);
    ScopedEnv sessions_env("QUELLMARK_TEST_LOGIN_SESSIONS", dir / "sessions");
    ScopedEnv named_env("QUELLMARK_USER", c.named);
    EXPECT_EQ(console_user(), c.expected) << c.what;
  }
}

TEST(Users, CreateDirAllOwnedGivesAwayOnlyWhatItCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir;
  const Owner other = *passwd_home(kOther).owner;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  const uid_t a_uid = lstat_of(dir / "a").st_uid;

  ASSERT_TRUE(create_dir_all_owned(dir / "a/b/c/", other));
  for (const char* made : {"a/b", "a/b/c"}) {
    const auto st = lstat_of(dir / made);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_uid, other.uid) << made;
    EXPECT_EQ(st.st_gid, other.gid) << made;
  }
  EXPECT_EQ(lstat_of(dir / "a").st_uid, a_uid);

  // Existing already: nothing changes hands.
  const Owner root{0, 0};
  ASSERT_TRUE(create_dir_all_owned(dir / "a/b/c", root));
  EXPECT_EQ(lstat_of(dir / "a/b/c").st_uid, other.uid);

  // Without an owner the folders stay the creator's.
  ASSERT_TRUE(create_dir_all_owned(dir / "x/y", std::nullopt));
  EXPECT_EQ(lstat_of(dir / "x/y").st_uid, ::geteuid());
}

TEST(Users, CreateDirAllOwnedFailures) {
  TempDir dir;
  dir.write("file", "");
  auto under_file = create_dir_all_owned(dir / "file/sub", std::nullopt);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().os_code(), ENOTDIR);

  // Without the NUL check the folder "cut" would be created instead.
  auto nul = create_dir_all_owned(dir / std::string("cut\0rest", 8), std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::lstat((dir / "cut").c_str(), &st), 0);
}

TEST(Users, ChownToOwnerChangesALinkNotItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir;
  const Owner other = *passwd_home(kOther).owner;
  const std::string target = dir.write("target", "secret");
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  chown_to_owner(link, other);
  EXPECT_EQ(lstat_of(link).st_uid, other.uid);
  EXPECT_EQ(lstat_of(target).st_uid, 0u);

  // No owner, no change; a NUL in the path is a failure, ignored.
  const std::string plain = dir.write("plain", "");
  chown_to_owner(plain, std::nullopt);
  chown_to_owner(plain + std::string("\0x", 2), other);
  EXPECT_EQ(lstat_of(plain).st_uid, 0u);
}

// The data folder is the user's own, reached once without following a link;
// what the engine makes in it is reached through the open folder.
TEST(DataFolder, RefusesLinksAndOthersFoldersAndWorksThroughTheOpenFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const Owner user{54321, 54322};
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);

  // Made with the user's rights: theirs from the start, and only where they may write.
  auto made = DataFolder::open(home + "/.quellmark", user, /*create=*/true);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(lstat_of(home + "/.quellmark").st_uid, user.uid);
  EXPECT_FALSE(DataFolder::open(dir / "roots/.quellmark", user, true)) << "a folder the user may not write in";

  // A file made through the open folder lands in it, even once the folder's
  // name leads elsewhere, and is handed over without following a link.
  const std::string moved = home + "/moved";
  ASSERT_EQ(::rename((home + "/.quellmark").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (home + "/.quellmark").c_str()), 0);
  { std::ofstream(made->reach("note")) << "n"; }
  EXPECT_EQ(TempDir::read(moved + "/note"), "n");
  made->hand_over("note");
  EXPECT_EQ(lstat_of(moved + "/note").st_uid, user.uid);
  const std::string victim = dir.write("victim", "root's");
  ASSERT_EQ(::symlink(victim.c_str(), (moved + "/planted").c_str()), 0);
  made->hand_over("planted");
  EXPECT_EQ(lstat_of(victim).st_uid, 0u);

  // A link at the folder's name, or a folder of someone else, is refused.
  EXPECT_FALSE(DataFolder::open(home + "/.quellmark", user, false));
  const std::string roots = dir / "roots-own";
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  auto others = DataFolder::open(roots, user, false);
  ASSERT_FALSE(others);
  EXPECT_NE(others.error().message().find("does not belong"), std::string::npos) << others.error().full();
  EXPECT_TRUE(DataFolder::open(roots, std::nullopt, false)) << "root's own folder, for root";

  // The user's own folder, but one the user may not read, list or write:
  // root could, the user could not reach their own settings and timeline.
  const std::string closed = home + "/closed";
  for (const mode_t mode : {0000, 0300, 0500}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(DataFolder::open(closed, user, true));
    ASSERT_EQ(::chmod(closed.c_str(), mode), 0);
    auto refused = DataFolder::open(closed, user, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("cannot be read or written by its user"), std::string::npos)
        << refused.error().full();
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  }
}

TEST(Users, ExeIdentityIsTheRunningProgram) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(n, 0);
  path[n] = '\0';
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  const auto id = exe_identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ino, st.st_ino);
  EXPECT_EQ(id->mtime_secs, st.st_mtim.tv_sec);
}

}  // namespace
}  // namespace quellmark
