// Which files only root can change, the way the engine checks the programs
// it exempts from counting.
#include "platform/root_owned.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quellmark::platform {
namespace {

// A place is root's when root owns the file and every folder above it and
// nobody else may write there; a folder open to all counts when sticky.
TEST(RootOwnedFile, EveryFolderAboveAndTheFileItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  testing::TempDir tmp;
  struct Case {
    const char* name;
    const char* folder_mode;  // of the folder holding the program: "0755", "0775", ...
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
    const std::string program = folder + "/quellmark";
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), program.c_str()), 0);
    } else {
      tmp.write(program.substr(tmp.path().size() + 1), "#!/bin/sh\n");
      ASSERT_EQ(::chmod(program.c_str(), c.file_mode), 0);
      ASSERT_EQ(::chown(program.c_str(), c.file_owner, 0), 0);
    }
    const auto got = root_owned_file(program);
    EXPECT_EQ(got.has_value(), c.accepted) << (got ? std::string("accepted") : got.error().full());
    if (got) {
      struct stat st {};
      ASSERT_EQ(::stat(program.c_str(), &st), 0);
      EXPECT_EQ(*got, (FileIdentity{st.st_dev, st.st_ino}));
    }
  }
  // A folder further up that is not root's spoils everything below it.
  const std::string deep = tmp / "users/inner";
  std::filesystem::create_directories(deep);
  ASSERT_EQ(::chown((tmp / "users").c_str(), 65534, 0), 0);
  tmp.write("users/inner/quellmark", "x");
  EXPECT_FALSE(root_owned_file(deep + "/quellmark"));
  // A folder reached through a link is refused, though the same folder is
  // accepted under its own name.
  ASSERT_EQ(::symlink((tmp / "case0").c_str(), (tmp / "linked").c_str()), 0);
  EXPECT_TRUE(root_owned_file(tmp / "case0/quellmark"));
  EXPECT_FALSE(root_owned_file(tmp / "linked/quellmark"));
  EXPECT_FALSE(root_owned_file("relative/quellmark"));
  EXPECT_FALSE(root_owned_file(tmp / "missing"));
}

}  // namespace
}  // namespace quellmark::platform
