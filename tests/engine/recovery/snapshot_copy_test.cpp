#include "engine/recovery/snapshot_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/recovery/copy_index.h"
#include "engine/recovery/files.h"
#include "tests/engine/recovery/undo_fixture.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::UndoFixture;

TEST(SnapshotSafeName, MakesRootsIntoAsciiFileNames) {
  const std::string long_root = "/" + std::string(70, 'a') + "/" + std::string(30, 'b');
  const struct {
    std::string root;
    std::string name;
  } cases[] = {
      {"/Users/anna/Projects/app", "Users_anna_Projects_app"},
      // One "_" per character, not per byte; the trailing one then goes.
      {"/Users/anna/Progetti/città", "Users_anna_Progetti_citt"},
      {"/Users/anna/è-bello/x", "Users_anna__-bello_x"},
      {"/", ""},
      {"//weird//", "weird"},
      // Invalid bytes become replacement characters first.
      {"/a/\xff\xfe"
       "b",
       "a___b"},
      {long_root, std::string(49, 'a') + "_" + std::string(30, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_safe_name(c.root), c.name) << c.root;
  }
}

TEST(CopyLocation, AcceptsOnlyDirectChildrenOfSnapshotCopies) {
  const struct {
    const char* location;
    bool ok;
  } cases[] = {
      {"/d/data/snapshots-cp/1700000000000-x", true},
      {"/d//data/./snapshots-cp/1-x/", true},
      {"/d/data/snapshots-cp", false},
      {"/d/data/snapshots-cp/1-x/inner", false},
      {"/d/data/snapshots-cp/..", false},
      {"/d/data/snapshots-cp/../../../etc", false},
      {"/d/data/other/1-x", false},
      {"/etc", false},
      {"apfs:com.apple.TimeMachine.2024-01-02-030405.local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_copy_location("/d/data", c.location), c.ok) << c.location;
  }
}

TEST(FolderSnapshot, CopiesTheRootAndRecordsIt) {
  UndoFixture f;
  f.write("a.txt", "alpha");
  f.write("sub/b.txt", "beta");

  auto row = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(row) << row.error().full();
  ASSERT_TRUE(row->has_value());
  const SnapshotRow& r = **row;
  EXPECT_EQ(r.root, f.proj);
  EXPECT_EQ(r.location, fmt::format("{}/snapshots-cp/{}-{}", f.data, r.ts_ms, snapshot_safe_name(f.proj)));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.reason, "manual");
  EXPECT_EQ(TempDir::read(r.location + "/sub/b.txt"), "beta");
  auto rows = f.store.list_snapshots();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), r);
}

TEST(FolderSnapshot, FollowsALinkedRootAndSkipsWhatIsNoFolder) {
  UndoFixture f;
  f.write("a.txt", "alpha");
  const std::string link = f.tmp / "link-to-proj";
  ASSERT_EQ(::symlink(f.proj.c_str(), link.c_str()), 0);

  auto linked = folder_snapshot(f.store, f.data, link, "manual");
  ASSERT_TRUE(linked && linked->has_value());
  EXPECT_EQ((*linked)->root, link);
  EXPECT_FALSE(fs::is_symlink((*linked)->location));
  EXPECT_EQ(TempDir::read((*linked)->location + "/a.txt"), "alpha");

  const std::string nul_root = f.proj + std::string("\0x", 2);
  for (const std::string& root : {f.write("plain.txt", "x"), f.tmp / "missing", nul_root}) {
    auto none = folder_snapshot(f.store, f.data, root, "manual");
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE(none->has_value()) << root;
  }
  EXPECT_EQ(f.store.list_snapshots()->size(), 1u);
}

// The copies live where the agent, which runs with the user's rights, can
// neither delete them nor plant a link among them.
TEST(CopyHome, IsRootsOwnFolderPerUserAndRefusesAnythingElse) {
  TempDir tmp;
  const std::string store = tmp / "store";
  ::setenv("QUELLMARK_TEST_SNAPSHOT_STORE", store.c_str(), 1);
  const Owner owner{testing::kNobody, testing::kNobody};
  auto home = copy_home_for(owner);
  ASSERT_TRUE(home) << home.error().full();
  EXPECT_EQ(*home, store + "/65534");
  EXPECT_EQ(copy_home_path(owner), *home);
  struct stat st {};
  ASSERT_EQ(::lstat(home->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);

  // A link in its place, or a folder others may write, is never used.
  const std::string elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (store + "/7").c_str()), 0);
  EXPECT_FALSE(copy_home_for(Owner{7, 7}));
  fs::create_directories(store + "/8");
  ::chmod((store + "/8").c_str(), 0777);
  EXPECT_FALSE(copy_home_for(Owner{8, 8}));
  ::unsetenv("QUELLMARK_TEST_SNAPSHOT_STORE");
}

TEST(FolderSnapshot, ALinkPlantedAsTheCopyFolderIsNeverWrittenThrough) {
  UndoFixture f;
  f.write("a.txt", "alpha");
  const std::string target = f.tmp / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  fs::create_directories(f.data);
  ASSERT_EQ(::symlink(target.c_str(), (f.data + "/snapshots-cp").c_str()), 0);
  auto row = folder_snapshot(f.store, f.data, f.proj, "manual");
  EXPECT_FALSE(row);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(f.store.list_snapshots()->empty());
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A copy keeps everything the file system holds, whoever owns it, and leaves
// out the folders it is told to.
TEST(FolderSnapshot, KeepsAttributesHardLinksAndEveryOwnersFiles) {
  UndoFixture f;
  const std::string noted = f.write("noted.txt", "n");
  ASSERT_EQ(::setxattr(noted.c_str(), "user.note", "v", 1, 0), 0);
  f.write("pair/one.txt", "shared");
  ASSERT_EQ(::link((f.proj + "/pair/one.txt").c_str(), (f.proj + "/pair/two.txt").c_str()), 0);
  // Names of one file at the top and in folders that different threads copy.
  ASSERT_EQ(::link((f.proj + "/pair/one.txt").c_str(), (f.proj + "/top.txt").c_str()), 0);
  for (int i = 0; i < 8; ++i) {
    f.write("far" + std::to_string(i) + "/x", "x");
    ASSERT_EQ(::link((f.proj + "/pair/one.txt").c_str(), (f.proj + "/far" + std::to_string(i) + "/one").c_str()), 0);
  }
  const std::string secret = f.write("secret.txt", "s");
  ::chmod(secret.c_str(), 0600);
  if (geteuid() == 0) ::chown(secret.c_str(), testing::kNobody, testing::kNobody);
  ASSERT_EQ(::mkfifo((f.proj + "/pipe").c_str(), 0640), 0);
  f.write("node_modules/big.js", "x");
  f.write("deep/node_modules/big.js", "x");

  const LeaveOut leave = [](std::string_view folder) { return folder.ends_with("/node_modules"); };
  auto row = folder_snapshot(f.store, f.data, f.proj, "manual", leave);
  ASSERT_TRUE(row && row->has_value());
  EXPECT_TRUE((*row)->complete);
  const std::string copy = (*row)->location;
  char value[8] = {};
  EXPECT_EQ(::getxattr((copy + "/noted.txt").c_str(), "user.note", value, sizeof value), 1);
  EXPECT_EQ(inode_of(copy + "/pair/one.txt"), inode_of(copy + "/pair/two.txt"));
  EXPECT_EQ(inode_of(copy + "/pair/one.txt"), inode_of(copy + "/top.txt"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(inode_of(copy + "/pair/one.txt"), inode_of(copy + "/far" + std::to_string(i) + "/one")) << i;
  }
  EXPECT_NE(inode_of(copy + "/pair/one.txt"), inode_of(f.proj + "/pair/one.txt"));
  EXPECT_EQ(TempDir::read(copy + "/secret.txt"), "s");
  struct stat st {};
  ASSERT_EQ(::lstat((copy + "/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, testing::kNobody);
  }
  ASSERT_EQ(::lstat((copy + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(copy + "/node_modules"));
  EXPECT_FALSE(fs::exists(copy + "/deep/node_modules"));
  EXPECT_TRUE(fs::exists(copy + "/deep"));
}

// The next copy of a folder takes every file unchanged since the previous
// copy began from that copy, as a hard link; a file changed in any way is
// copied anew, and so is everything when the previous copy is incomplete.
TEST(FolderSnapshot, ReusesOnlyWhatIsUnchangedSinceThePreviousCopy) {
  UndoFixture f;
  for (const char* name : {"same.txt", "edited.txt", "chmodded.txt", "tagged.txt"}) f.write(name, name);
  // A change within the change clock's granularity of a copy may not be in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto first = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(first && first->has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Same size, and the old modification time put back: only the change time tells.
  struct stat was {};
  ASSERT_EQ(::stat((f.proj + "/edited.txt").c_str(), &was), 0);
  f.write("edited.txt", "EDITED.txt");
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.proj + "/edited.txt").c_str(), times, 0), 0);
  ::chmod((f.proj + "/chmodded.txt").c_str(), 0600);
  ASSERT_EQ(::setxattr((f.proj + "/tagged.txt").c_str(), "user.t", "1", 1, 0), 0);
  f.write("new.txt", "new");
  auto second = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(second && second->has_value());
  const std::string a = (*first)->location;
  const std::string b = (*second)->location;
  EXPECT_EQ(inode_of(a + "/same.txt"), inode_of(b + "/same.txt"));
  for (const char* changed : {"edited.txt", "chmodded.txt", "tagged.txt"}) {
    EXPECT_NE(inode_of(a + "/" + changed), inode_of(b + "/" + changed)) << changed;
  }
  EXPECT_EQ(TempDir::read(b + "/edited.txt"), "EDITED.txt");
  EXPECT_EQ(TempDir::read(a + "/edited.txt"), "edited.txt");
  EXPECT_EQ(TempDir::read(b + "/new.txt"), "new");
}

// Made by root for a user, a copy takes only what that user may read: a
// file or folder only root may read stays out (and the copy counts as
// whole without it), a link is copied as a link and never followed, and a
// root that is not the user's own, or reached through a link, gives no copy.
TEST(FolderSnapshot, ForAUserTakesOnlyWhatTheUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  UndoFixture f;
  const Owner user{testing::kNobody, testing::kNobody};
  const auto own = [&](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0); };
  const auto roots_only = [&](const std::string& path, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::string secret_dir = f.tmp / "secret";
  f.tmp.write("secret/key", "root's key");
  roots_only(secret_dir, 0700);

  own(f.proj);
  own(f.write("mine.txt", "mine"));
  f.write("shared.txt", "root's, for all to read");
  roots_only(f.write("theirs.txt", "root's alone"), 0600);
  f.write("closed/inner.txt", "inside a folder only root may enter");
  roots_only(f.proj + "/closed", 0700);
  ASSERT_EQ(::symlink(secret_dir.c_str(), (f.proj + "/link-out").c_str()), 0);
  // More entries than one look takes at a time, every seventh closed.
  for (int i = 0; i < 150; ++i) {
    const std::string file = f.write(fmt::format("many/f{:03}", i), "x");
    if (i % 7 == 0) roots_only(file, 0600);
  }

  auto row = folder_snapshot(f.store, f.data, f.proj, "manual", {}, nullptr, user);
  ASSERT_TRUE(row && row->has_value()) << (row ? "no copy" : row.error().full());
  const std::string copy = (*row)->location;
  EXPECT_TRUE((*row)->complete);
  EXPECT_EQ(TempDir::read(copy + "/mine.txt"), "mine");
  EXPECT_EQ(TempDir::read(copy + "/shared.txt"), "root's, for all to read");
  EXPECT_FALSE(fs::exists(copy + "/theirs.txt"));
  EXPECT_FALSE(fs::exists(copy + "/closed"));
  EXPECT_TRUE(fs::is_symlink(copy + "/link-out"));
  EXPECT_EQ(fs::read_symlink(copy + "/link-out"), secret_dir);
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(fs::exists(copy + fmt::format("/many/f{:03}", i)), i % 7 != 0) << i;
  }
  // The next copy takes the unchanged files from this one, and still
  // nothing the user may not read.
  auto again = folder_snapshot(f.store, f.data, f.proj, "manual", {}, nullptr, user);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_TRUE(fs::exists((*again)->location + "/mine.txt"));
  EXPECT_FALSE(fs::exists((*again)->location + "/theirs.txt"));
  EXPECT_FALSE(fs::exists((*again)->location + "/many/f000"));

  // Roots the user may not have protected give no copy at all.
  const std::string link_root = f.tmp / "proj-link";
  ASSERT_EQ(::symlink(secret_dir.c_str(), link_root.c_str()), 0);
  const std::string others = f.tmp / "others";
  f.tmp.write("others/readable.txt", "root's folder, open to all");
  for (const std::string& root : {secret_dir, link_root, others}) {
    auto none = folder_snapshot(f.store, f.data, root, "manual", {}, nullptr, user);
    ASSERT_TRUE(none) << none.error().full();
    EXPECT_FALSE(none->has_value()) << root;
  }
  EXPECT_EQ(CopyIndex::read(f.data).entries().size(), 2u);
}

TEST(RemoveFolderCopy, RemovesOnlyCopiesAndFollowsNoLink) {
  UndoFixture f;
  const std::string outside = f.tmp / "outside";
  f.tmp.write("outside/keep.txt", "keep");
  f.write("a.txt", "alpha");
  ASSERT_EQ(::symlink(outside.c_str(), (f.proj + "/link").c_str()), 0);
  auto row = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(row && row->has_value());
  const std::string copies = f.data + "/snapshots-cp";

  // A copy holding a link: the copy goes, what the link points to stays.
  ASSERT_TRUE(remove_folder_copy(f.data, (*row)->location));
  EXPECT_FALSE(fs::exists((*row)->location));
  EXPECT_EQ(TempDir::read(outside + "/keep.txt"), "keep");

  // A link planted as a copy, and locations that are no copy at all, one of
  // them ending in the name of a real copy.
  ASSERT_EQ(::symlink(outside.c_str(), (copies + "/1-planted").c_str()), 0);
  f.tmp.write("data/snapshots-cp/2-real/keep.txt", "keep");
  for (const std::string& location :
       {copies + "/1-planted", outside, copies + "/../../outside", copies, f.tmp / "2-real"}) {
    EXPECT_FALSE(remove_folder_copy(f.data, location)) << location;
  }
  EXPECT_EQ(TempDir::read(outside + "/keep.txt"), "keep");
  EXPECT_EQ(TempDir::read(copies + "/2-real/keep.txt"), "keep");

  // "snapshots-cp" itself replaced by a link to another folder.
  fs::remove_all(copies);
  f.tmp.write("elsewhere/1-x/keep.txt", "keep");
  ASSERT_EQ(::symlink((f.tmp / "elsewhere").c_str(), copies.c_str()), 0);
  EXPECT_FALSE(remove_folder_copy(f.data, copies + "/1-x"));
  EXPECT_EQ(TempDir::read(f.tmp / "elsewhere/1-x/keep.txt"), "keep");
}

TEST(Files, RefusesPathsWithANulByte) {
  const std::string path("/tmp/a\0b", 8);
  auto c = files::c_path(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "path holds a NUL byte: \"/tmp/a\\u{00}b\"");
  EXPECT_FALSE(files::exists_nofollow(path));
  EXPECT_FALSE(files::rename_noreplace(path, "/tmp/x"));
}

TEST(Files, RenameNeverReplacesWhatIsThere) {
  TempDir tmp;
  const std::string from = tmp.write("from", "new");
  const std::string to = tmp.write("to", "there first");
  auto moved = files::rename_noreplace(from, to);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().os_code(), EEXIST);
  EXPECT_EQ(TempDir::read(to), "there first");
  ASSERT_TRUE(files::rename_noreplace(from, tmp / "free"));
  EXPECT_EQ(TempDir::read(tmp / "free"), "new");
}

}  // namespace
}  // namespace quellmark
