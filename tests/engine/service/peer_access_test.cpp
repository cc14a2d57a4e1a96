// Who may ask the service what: root everything, the console user the
// status, and only the installed app (a root-owned file in a root-owned
// place) run by the console user anything more.
#include "engine/service/peer_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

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

// A place is root's when root owns the file and every folder above it and
// nobody else may write there; a folder open to all counts when sticky.
TEST(RootOwnedFile, EveryFolderAboveAndTheFileItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  testing::TempDir tmp;
  struct Case {
    const char* name;
    const char* folder_mode;  // of the folder holding the app: "0755", "0775", ...
    uid_t folder_owner;
    mode_t file_mode;
    uid_t file_owner;
    bool link;
    bool accepted;
  };
  const Case cases[] = {
      {"root's folder and file", "0755", 0, 0755, 0, false, true},
      {"a sticky folder open to all", "1777", 0, 0755, 0, false, true},
      {"the user's folder", "0755", 65534, 0755, 0, false, false},
      {"a folder others may write", "0777", 0, 0755, 0, false, false},
      {"a folder the group may write", "0775", 0, 0755, 0, false, false},
      {"the user's file", "0755", 0, 0755, 65534, false, false},
      {"a file others may write", "0755", 0, 0757, 0, false, false},
      {"a link to root's file", "0755", 0, 0755, 0, true, false},
  };
  const std::string target = tmp.write("real/quellmark", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tmp / ("case" + std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(std::stoul(c.folder_mode, nullptr, 8))), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    const std::string app = folder + "/quellmark";
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), app.c_str()), 0);
    } else {
      tmp.write(app.substr(tmp.path().size() + 1), "#!/bin/sh\n");
      ASSERT_EQ(::chmod(app.c_str(), c.file_mode), 0);
      ASSERT_EQ(::chown(app.c_str(), c.file_owner, 0), 0);
    }
    const auto got = root_owned_file(app);
    EXPECT_EQ(got.has_value(), c.accepted) << (got ? std::string("accepted") : got.error().full());
    if (got) {
      struct stat st {};
      ASSERT_EQ(::stat(app.c_str(), &st), 0);
      EXPECT_EQ(*got, (FileIdentity{st.st_dev, st.st_ino}));
    }
  }
  // A folder further up that is not root's spoils everything below it.
  const std::string deep = tmp / "users/inner";
  std::filesystem::create_directories(deep);
  ASSERT_EQ(::chown((tmp / "users").c_str(), 65534, 0), 0);
  tmp.write("users/inner/quellmark", "x");
  EXPECT_FALSE(root_owned_file(deep + "/quellmark"));
  EXPECT_FALSE(root_owned_file("relative/quellmark"));
  EXPECT_FALSE(root_owned_file(tmp / "missing"));
}

}  // namespace
}  // namespace quellmark
