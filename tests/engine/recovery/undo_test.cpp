/*
 * Tests undo_trip, which reads a trip's events from the store, finds snapshot rows for each
 * deleted or moved path, puts files back under the protected folders and returns an UndoReport
 * whose counters and errors are checked through to_text. AgentRun builds one trip holding every
 * kind of event. Table tests check which snapshot row is chosen and which rows or paths are
 * refused. A root-only test checks that writes use the owner's rights. The UndoApfs fixture points
 * undo at mount scripts through environment variables and checks that each snapshot is mounted
 * once per undo and gone afterwards.
 */
#include "engine/recovery/undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lang.h"
#include "engine/recovery/snapshot_copy.h"
#include "tests/engine/recovery/copy_fixture.h"
#include "tests/engine/recovery/undo_fixture.h"
#include "tests/support/run_binary.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::UndoFixture;

// Sets English for every test, since report text and error messages are compared word for word.
class UndoEnv : public ::testing::Environment {
 public:
  void SetUp() override { set_current_lang(Lang::En); }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UndoEnv);

// True only when path is itself a symlink whose stored target text equals target; any error reads
// as false.
bool is_link_to(const std::string& path, const std::string& target) {
  std::error_code ec;
  return fs::is_symlink(path, ec) && fs::read_symlink(path, ec).string() == target;
}

// A folder copy made by hand in root's folder of copies, with its row.
std::string add_copy(UndoFixture& f, int64_t ts, const std::map<std::string, std::string>& files,
                     const std::string& root = "") {
  // An empty root means the protected folder; plant_copy lays the files out under the data folder
  // and the row records that root and location.
  const std::string of = root.empty() ? f.proj : root;
  const std::string location = testing::plant_copy(f.data, of, ts, files);
  EXPECT_TRUE(f.store.insert_snapshot(ts, of, location, "test", true));
  return location;
}

TEST(UndoReportText, ListsTheCountersAndAtMostFiveErrors) {
  UndoReport report;
  report.examined = 14;
  report.restored = 4;
  report.reversed = 2;
  report.in_place = 2;
  report.no_snapshot = 1;
  report.created = 3;
  const std::string counters =
      "  events examined:         14\n"
      "  restored:                4\n"
      "  moves reversed:          2\n"
      "  already in place:        2\n"
      "  no snapshot:             1\n"
      "  files it created (kept): 3\n";
  EXPECT_EQ(to_text(report), counters);

  // Seven errors: the count line says 7, but only the first five are listed.
  for (int i = 1; i <= 7; ++i) report.errors.push_back(fmt::format("/p/{}: boom", i));
  EXPECT_EQ(to_text(report), counters +
                                 "  errors:                  7\n"
                                 "    - /p/1: boom\n"
                                 "    - /p/2: boom\n"
                                 "    - /p/3: boom\n"
                                 "    - /p/4: boom\n"
                                 "    - /p/5: boom\n");

  // File names in the errors reach a terminal: their control characters are escaped.
  report.errors = {"/p/\x1b]0;owned\x07: boom"};
  EXPECT_THAT(to_text(report), ::testing::EndsWith("    - /p/\\u{1b}]0;owned\\u{07}: boom\n"));
}

// A trip of deletions, renames out of the folder and into a trash, created
// files and a modification, as the actor left the disk.
struct AgentRun {
  UndoFixture f;
  int64_t trip = 0;
  std::string outside = f.tmp / "outside";
  std::string trash = f.tmp / "home/.Trash";
  // Ten bytes including a NUL; the explicit length keeps the string from ending at the NUL, so the
  // restored content is checked byte for byte.
  const std::string binary = std::string("bin\0\xff\x01 data", 10);

  AgentRun() {
    f.write("a.txt", "alpha");
    f.write("sub/b.txt", binary);
    f.write("dir/x.txt", "x");
    f.write("dir/y.txt", "y");
    f.write("moved.txt", "moved");
    f.write("trashme.txt", "trash me");
    f.write("twice.txt", "twice");
    // The snapshot is taken before any event, and every event is timed after its ts s.
    auto row = folder_snapshot(f.store, f.data, f.proj, "manual");
    EXPECT_TRUE(row && row->has_value());
    const int64_t s = (*row)->ts_ms;
    fs::create_directories(outside);
    fs::create_directories(trash);

    const std::string p = f.proj;
    f.write("new.txt", "new");
    f.event("create", p + "/new.txt", s + 1);
    remove("a.txt", s + 2);
    remove("sub/b.txt", s + 3);
    // sub goes away with no event of its own, so restoring sub/b.txt means making its parent
    // again.
    fs::remove(p + "/sub");
    remove("dir/x.txt", s + 4);
    remove("dir/y.txt", s + 5);
    remove("dir", s + 6);
    // A rename out of the protected folder, which undo can move back.
    fs::rename(p + "/moved.txt", outside + "/moved.txt");
    f.event("rename", p + "/moved.txt", s + 7, outside + "/moved.txt");
    // A rename into a trash folder, also outside the protected folder.
    fs::rename(p + "/trashme.txt", trash + "/trashme.txt");
    f.event("rename", p + "/trashme.txt", s + 8, trash + "/trashme.txt");
    // twice.txt is deleted, made again and deleted again; undo must give back its content from
    // before the trip, not the second life.
    remove("twice.txt", s + 9);
    f.write("twice.txt", "second life");
    f.event("create", p + "/twice.txt", s + 10);
    remove("twice.txt", s + 11);
    // late.txt did not exist at the snapshot, and both its create and its delete fall inside the
    // trip.
    f.write("late.txt", "never snapshotted");
    f.event("create", p + "/late.txt", s + 12);
    remove("late.txt", s + 13);
    f.event("modify", p + "/new.txt", s + 14);
    // The trip starts at the first event, s + 1, so all 14 events are examined.
    trip = f.trip(s + 1);
  }

  void remove(const std::string& rel, int64_t ts) {
    fs::remove(f.proj + "/" + rel);
    f.event("delete", f.proj + "/" + rel, ts);
  }
};

TEST(UndoTrip, BringsBackWhatTheActorDeletedAndMoved) {
  AgentRun run;
  UndoFixture& f = run.f;

  // A dry run changes nothing on disk and leaves the trip stopped.
  auto dry = undo_trip(f.store, f.scope(), run.trip, true, std::nullopt);
  ASSERT_TRUE(dry) << dry.error().full();
  EXPECT_FALSE(fs::exists(f.proj + "/a.txt"));
  EXPECT_TRUE(fs::exists(run.outside + "/moved.txt"));
  EXPECT_EQ(f.status_of(run.trip), "stopped");

  auto undone = undo_trip(f.store, f.scope(), run.trip, false, std::nullopt);
  ASSERT_TRUE(undone) << undone.error().full();
  // late.txt, made and deleted by the actor within the window, held
  // nothing from before: no backup is missing for it.
  const std::string expected =
      "  events examined:         14\n"
      "  restored:                4\n"
      "  moves reversed:          2\n"
      "  already in place:        2\n"
      "  no snapshot:             0\n"
      "  files it created (kept): 3\n";
  EXPECT_EQ(to_text(*undone), expected);
  // The dry run's report equals the real one, count for count.
  EXPECT_EQ(*dry, *undone);
  EXPECT_EQ(f.status_of(run.trip), "undone");

  const std::map<std::string, std::string> contents = {
      {"a.txt", "alpha"},     {"sub/b.txt", run.binary},   {"dir/x.txt", "x"},     {"dir/y.txt", "y"},
      {"moved.txt", "moved"}, {"trashme.txt", "trash me"}, {"twice.txt", "twice"}, {"new.txt", "new"},
  };
  for (const auto& [rel, content] : contents) EXPECT_EQ(TempDir::read(f.proj + "/" + rel), content) << rel;
  EXPECT_FALSE(fs::exists(f.proj + "/late.txt"));
  EXPECT_FALSE(fs::exists(run.outside + "/moved.txt"));
  // No temporary entry bearing the restore marker may remain in the folder.
  for (const auto& entry : fs::directory_iterator(f.proj)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("quellmark-restore")));
  }

  // A second undo restores and moves nothing back; what it finds counts as already in place, and
  // the created files are still counted as kept.
  auto again = undo_trip(f.store, f.scope(), run.trip, false, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_text(*again),
            "  events examined:         14\n"
            "  restored:                0\n"
            "  moves reversed:          0\n"
            "  already in place:        6\n"
            "  no snapshot:             0\n"
            "  files it created (kept): 3\n");
}

TEST(UndoTrip, UnknownTripAndNoSnapshotsAtAll) {
  UndoFixture f;
  // An id with no trip row gives an error, not a report.
  auto missing = undo_trip(f.store, f.scope(), 77, false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "trip 77 not found");

  // With no snapshot row at all, the deletion counts under no_snapshot and the trip ends
  // partly_undone.
  f.event("delete", f.proj + "/gone.txt", 2000);
  const int64_t trip = f.trip(1000);
  auto report = undo_trip(f.store, f.scope(), trip, false, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->no_snapshot, 1u);
  EXPECT_EQ(f.status_of(trip), "partly_undone");
}

// Which snapshot row a deletion of proj/f.txt at time 5000 is restored from.
TEST(UndoTrip, ChoosesTheNewestRowThatHoldsThePath) {
  // content and link_target say how the path must come back; both empty means it must not come
  // back and counts under no_snapshot.
  struct Case {
    const char* name;
    std::function<void(UndoFixture&)> rows;
    std::string deleted;
    std::string content;      // the restored file's; empty: not restored as a file
    std::string link_target;  // the restored link's; empty: not restored as a link
  };
  const Case cases[] = {
      {"a row of the same millisecond is used",
       [](UndoFixture& f) {
         // The newest row at or before the deletion's time of 5000 that holds the path wins; 5000
         // itself qualifies, 5001 does not.
         add_copy(f, 4000, {{"f.txt", "old"}});
         add_copy(f, 5000, {{"f.txt", "new"}});
       },
       "f.txt", "new", ""},
      {"a row one millisecond later is not",
       [](UndoFixture& f) {
         add_copy(f, 4000, {{"f.txt", "old"}});
         add_copy(f, 5001, {{"f.txt", "new"}});
       },
       "f.txt", "old", ""},
      {"a newer row without the file gives way to an older one",
       [](UndoFixture& f) {
         add_copy(f, 4000, {{"f.txt", "old"}});
         add_copy(f, 4500, {{"other.txt", "x"}});
       },
       "f.txt", "old", ""},
      {"a root covers by components only",
       [](UndoFixture& f) {
         // The root is the protected folder's path minus its last character: a string prefix of
         // proj/f.txt but not a parent folder, so its row covers nothing.
         add_copy(f, 4000, {{"f.txt", "x"}}, f.proj.substr(0, f.proj.size() - 1));
       },
       "f.txt", "", ""},
      {"a location outside snapshots-cp is not read",
       [](UndoFixture& f) {
         f.tmp.write("secret/f.txt", "secret");
         // A row whose location lies outside the data folder's snapshots-cp must not be read,
         // whatever it holds.
         f.store.insert_snapshot(4000, f.proj, f.tmp / "secret", "forged", true);
       },
       "f.txt", "", ""},
      {"a location that climbs out of snapshots-cp is not read",
       [](UndoFixture& f) {
         f.tmp.write("secret/f.txt", "secret");
         // The location starts inside snapshots-cp, but its ".." parts lead out of it.
         f.store.insert_snapshot(4000, f.proj, f.data + "/snapshots-cp/../../secret", "forged", true);
       },
       "f.txt", "", ""},
      {"a link in a snapshot comes back as the link",
       [](UndoFixture& f) {
         const std::string copy = add_copy(f, 4000, {});
         f.tmp.write("secret/f.txt", "secret");
         // A symlink in the copy comes back as a symlink with the same target; its target's
         // content is never copied.
         fs::create_symlink(f.tmp / "secret/f.txt", copy + "/f.txt");
       },
       "f.txt", "", "secret/f.txt"},
      {"a linked folder in a snapshot is not followed",
       [](UndoFixture& f) {
         const std::string copy = add_copy(f, 4000, {});
         f.tmp.write("secret/f.txt", "secret");
         // A symlinked folder in the copy must not be walked, so sub/f.txt is not found through
         // it.
         fs::create_symlink(f.tmp / "secret", copy + "/sub");
       },
       "sub/f.txt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UndoFixture f;
    c.rows(f);
    const std::string path = f.proj + "/" + c.deleted;
    f.event("delete", path, 5000);
    auto report = undo_trip(f.store, f.scope(), f.trip(5000), false, std::nullopt);
    ASSERT_TRUE(report) << report.error().full();
    EXPECT_THAT(report->errors, ::testing::IsEmpty());
    const bool restored = !c.content.empty() || !c.link_target.empty();
    EXPECT_EQ(report->restored, restored ? 1u : 0u);
    EXPECT_EQ(report->no_snapshot, restored ? 0u : 1u);
    if (!c.content.empty()) {
      EXPECT_FALSE(fs::is_symlink(path));
      EXPECT_EQ(TempDir::read(path), c.content);
    }
    if (!c.link_target.empty()) {
      EXPECT_TRUE(is_link_to(path, f.tmp / c.link_target));
    }
    if (!restored) {
      // symlink_status, so that even a dangling link left at the path would count as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
  }
}

// Rows the agent wrote may name any path: undo puts nothing back outside
// the protected folders, not even from a copy root holds of another folder,
// and moves nothing out of them.
TEST(UndoTrip, NeverActsOutsideTheProtectedFolders) {
  UndoFixture f;
  const std::string other = f.tmp / "other";
  f.tmp.write("other/secret.txt", "secret");
  // A complete row for a folder outside the protected roots that does hold the deleted file.
  add_copy(f, 1000, {{"secret.txt", "secret"}}, other);
  fs::remove(other + "/secret.txt");
  f.event("delete", other + "/secret.txt", 2000);
  const std::string moved_in = f.write("moved-in.txt", "mine");
  // A rename from outside into the folder; reversing it would move a file out, so it must stay.
  f.event("rename", f.tmp / "elsewhere/moved-in.txt", 2001, moved_in);

  auto report = undo_trip(f.store, f.scope(), f.trip(2000), false, std::nullopt);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->restored, 0u);
  EXPECT_EQ(report->reversed, 0u);
  EXPECT_EQ(report->no_snapshot, 0u);
  EXPECT_TRUE(report->errors.empty());
  EXPECT_FALSE(fs::exists(other + "/secret.txt"));
  EXPECT_EQ(TempDir::read(moved_in), "mine");
  EXPECT_FALSE(fs::exists(f.tmp / "elsewhere"));
}

TEST(UndoTrip, RefusesPathsThatNoFileCallShouldGet) {
  UndoFixture f;
  const std::string copy = add_copy(f, 1000, {{"x", "x"}, {"f.txt", "f"}});
  f.tmp.write("secret/f.txt", "secret");
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      // Cut short at the NUL byte, the path would name proj/x, which the copy holds.
      {f.proj + std::string("/x\0y", 4), "path holds a NUL byte"},
      {f.proj + "/../secret/f.txt", "not an absolute path without \"..\""},
  };
  // Both bad paths are deleted at 2000; the pipe's deletion comes later, at 2001.
  for (const auto& c : cases) f.event("delete", c.path, 2000);
  // Copying a named pipe would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((copy + "/pipe").c_str(), 0644), 0);
  f.event("delete", f.proj + "/pipe", 2001);
  auto report = undo_trip(f.store, f.scope(), f.trip(2000), false, std::nullopt);
  ASSERT_TRUE(report);
  // Errors list the newest event first: the pipe at 2001, then the two paths at 2000 in reverse of
  // the order they were pushed.
  ASSERT_EQ(report->errors.size(), 3u);
  EXPECT_EQ(report->errors[0], f.proj + "/pipe: not a file, folder or link");
  EXPECT_THAT(report->errors[1], HasSubstr(cases[1].why));
  EXPECT_THAT(report->errors[2], HasSubstr(cases[0].why));
  EXPECT_EQ(report->restored, 0u);
  // The path cut at its NUL would have named proj/x, which must not be restored.
  EXPECT_FALSE(fs::exists(f.proj + "/x"));
  EXPECT_EQ(TempDir::read(f.tmp / "secret/f.txt"), "secret");
}

TEST(UndoTrip, WritesWithTheOwnersRightsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  UndoFixture f;
  const Owner nobody{testing::kNobody, testing::kNobody};
  f.write("sub/f.txt", "f");
  f.write("g.txt", "g");
  const std::string root_only = f.tmp / "root-only";
  fs::create_directories(root_only);
  // Everything in the folder, and the folder itself, is handed to nobody before the snapshot.
  for (const auto& entry : fs::recursive_directory_iterator(f.proj)) {
    ::lchown(entry.path().c_str(), nobody.uid, nobody.gid);
  }
  ::chown(f.proj.c_str(), nobody.uid, nobody.gid);
  auto row = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(row && row->has_value());
  const int64_t s = (*row)->ts_ms;

  // The agent deletes, then plants a link to a folder only root may write
  // where the parent of the deleted file was, and moves a file to a name
  // whose way back leads through that link.
  fs::remove(f.proj + "/sub/f.txt");
  f.event("delete", f.proj + "/sub/f.txt", s + 1);
  fs::remove(f.proj + "/g.txt");
  f.event("delete", f.proj + "/g.txt", s + 2);
  fs::remove(f.proj + "/sub");
  // Where the deleted file's parent was, sub now links to root_only, which only root may write.
  fs::create_symlink(root_only, f.proj + "/sub");
  f.write("mv.txt", "moved");
  ::chown((f.proj + "/mv.txt").c_str(), nobody.uid, nobody.gid);
  // The rename's way back is proj/sub/mv.txt, which passes through the link into root_only.
  f.event("rename", f.proj + "/sub/mv.txt", s + 3, f.proj + "/mv.txt");

  ::testing::internal::CaptureStderr();
  // With nobody as owner, g.txt is restored, while both writes through the link fail for lack of
  // rights, so root_only stays empty; errors list the newest event first.
  auto report = undo_trip(f.store, f.scope(), f.trip(s + 1), false, nobody);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(report->reversed, 0u);
  ASSERT_EQ(report->errors.size(), 2u);
  EXPECT_THAT(report->errors[0], HasSubstr("mv.txt"));
  EXPECT_THAT(report->errors[0], HasSubstr("Permission denied"));
  EXPECT_THAT(report->errors[1], HasSubstr("sub/f.txt"));
  EXPECT_TRUE(fs::is_empty(root_only));

  struct stat st {};
  ASSERT_EQ(::stat((f.proj + "/g.txt").c_str(), &st), 0);
  // The restored file belongs to the owner undo acted for.
  EXPECT_EQ(st.st_uid, nobody.uid);
  EXPECT_EQ(TempDir::read(f.proj + "/g.txt"), "g");
  // The thread is root again afterwards.
  EXPECT_EQ(f.tmp.write("root-only/probe", "p"), root_only + "/probe");
  EXPECT_TRUE(fs::exists(root_only + "/probe"));
}

// The APFS path runs with stand-ins for tmutil and mount_apfs that keep
// snapshots as folder copies and bind-mount them read-only.
class UndoApfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // The folder holding the tmutil and mount_apfs scripts used by these tests.
    fake_bin_ = std::string(QUELLMARK_SOURCE_DIR) + "/tests/fixtures/fake-bin";
    mount_base_ = f_.tmp / "run/snap-";
    fs::create_directories(f_.tmp / "run");
    // Each variable points undo or the scripts at paths under this test's temporary folder; the
    // same map is set in the process and passed to run_binary.
    env_ = {{"QUELLMARK_TEST_MOUNT_APFS", fake_bin_ + "/mount_apfs"},
            {"QUELLMARK_TEST_SNAP_MOUNT_BASE", mount_base_},
            {"QUELLMARK_FAKE_APFS_STORE", f_.tmp / "store"},
            {"QUELLMARK_FAKE_APFS_SOURCE", f_.proj},
            {"QUELLMARK_FAKE_APFS_LOG", f_.tmp / "mounts.log"}};
    fs::create_directories(f_.tmp / "store");
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    // Clears every variable set here, and the mount failure switch that one test sets.
    for (const auto& [k, v] : env_) ::unsetenv(k.c_str());
    ::unsetenv("QUELLMARK_FAKE_MOUNT_FAIL");
  }

  // Takes a snapshot with the fake tmutil and records its row.
  std::string take_snapshot(int64_t ts) {
    testing::RunOptions options;
    for (const auto& [k, v] : env_) options.env[k] = v;
    // The script prints the snapshot's date after the marker; the 17 characters that follow form
    // part of the snapshot's name.
    const auto result = testing::run_binary(fake_bin_ + "/tmutil", {"localsnapshot"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string marker = "snapshot with date: ";
    const auto at = result.out.find(marker);
    EXPECT_NE(at, std::string::npos);
    const std::string date = result.out.substr(at + marker.size(), 17);
    const std::string name = "com.apple.TimeMachine." + date + ".local";
    // The row's location is "apfs:" followed by the snapshot name.
    EXPECT_TRUE(f_.store.insert_snapshot(ts, f_.proj, "apfs:" + name, "scheduled", true));
    return name;
  }

  std::string mounts_log() const { return TempDir::read(f_.tmp / "mounts.log"); }

  bool anything_mounted_below_tmp() const {
    // Any mount whose line in mountinfo holds the temporary folder's path counts as left mounted.
    return TempDir::read("/proc/self/mountinfo").find(f_.tmp.path()) != std::string::npos;
  }

  UndoFixture f_;
  std::string fake_bin_;
  std::string mount_base_;
  std::map<std::string, std::string> env_;
};

TEST_F(UndoApfs, RestoresFromAMountedSnapshotMountedOnce) {
  f_.write("a.txt", "alpha");
  f_.write("dir/b.txt", "beta");
  const std::string name = take_snapshot(1000);
  fs::remove(f_.proj + "/a.txt");
  f_.event("delete", f_.proj + "/a.txt", 2000);
  fs::remove_all(f_.proj + "/dir");
  f_.event("delete", f_.proj + "/dir/b.txt", 2001);
  f_.event("delete", f_.proj + "/dir", 2002);
  const int64_t trip = f_.trip(2000);

  auto dry = undo_trip(f_.store, f_.scope(), trip, true, std::nullopt);
  ASSERT_TRUE(dry) << dry.error().full();
  EXPECT_EQ(dry->restored, 2u);
  EXPECT_EQ(dry->in_place, 1u);
  EXPECT_FALSE(fs::exists(f_.proj + "/a.txt"));
  // The dry run mounts the snapshot once for all three paths and unmounts it before returning.
  EXPECT_EQ(mounts_log(), "mount " + name + "\n");
  EXPECT_FALSE(anything_mounted_below_tmp());

  auto report = undo_trip(f_.store, f_.scope(), trip, false, std::nullopt);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(*report, *dry);
  EXPECT_EQ(TempDir::read(f_.proj + "/a.txt"), "alpha");
  EXPECT_EQ(TempDir::read(f_.proj + "/dir/b.txt"), "beta");
  // The real run mounts it once more, and again nothing stays mounted.
  EXPECT_EQ(mounts_log(), "mount " + name + "\nmount " + name + "\n");
  EXPECT_FALSE(anything_mounted_below_tmp());
  // The mount folder named after the snapshot's date part is removed too.
  EXPECT_FALSE(fs::exists(mount_base_ + name.substr(22, 17)));
}

TEST_F(UndoApfs, ReportsAnUnusableSnapshotOnceAndFallsBackToOlderRows) {
  f_.write("a.txt", "alpha");
  f_.write("b.txt", "beta");
  add_copy(f_, 500, {{"a.txt", "old alpha"}, {"b.txt", "old beta"}});
  const std::string name = take_snapshot(1000);
  // Two rows with malformed names, each refused with "not a Quellmark snapshot" before any mount
  // is tried.
  f_.store.insert_snapshot(1001, f_.proj, "apfs:com.apple.TimeMachine.2024-1-2-3.local", "x", true);
  f_.store.insert_snapshot(1002, f_.proj, "apfs:com.apple.TimeMachine./../x.local", "x", true);
  for (const char* rel : {"a.txt", "b.txt"}) {
    fs::remove(f_.proj + "/" + rel);
    f_.event("delete", f_.proj + "/" + rel, 2000);
  }
  ::setenv("QUELLMARK_FAKE_MOUNT_FAIL", "snapshot is busy", 1);

  ::testing::internal::CaptureStderr();
  // With the mount set to fail, the good snapshot is reported once and both files come from the
  // older folder copy at 500.
  auto report = undo_trip(f_.store, f_.scope(), f_.trip(2000), false, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->restored, 2u);
  EXPECT_EQ(TempDir::read(f_.proj + "/a.txt"), "old alpha");
  EXPECT_EQ(err,
            "[snapshots] not a Quellmark snapshot\n"
            "[snapshots] not a Quellmark snapshot\n"
            "[snapshots] could not open snapshot " +
                name + ": snapshot is busy\n");
  EXPECT_EQ(mounts_log(), "mount " + name + "\n");
  EXPECT_FALSE(fs::exists(mount_base_ + name.substr(22, 17)));
  // Nothing was created for the malformed names, wherever they pointed.
  EXPECT_TRUE(fs::is_empty(f_.tmp / "run"));
}

// The one line printed for a snapshot is all the user learns of it: when its
// mount folder cannot be made, that line carries the system's reason.
TEST_F(UndoApfs, AMountFolderThatCannotBeMadeIsReportedWithTheSystemsReason) {
  f_.write("a.txt", "alpha");
  const std::string name = take_snapshot(1000);
  // A plain file stands where the mount base's folder must go, so making the mount folder under it
  // fails with ENOTDIR.
  f_.tmp.write("run/blocked", "a file where the mount folders should go");
  ::setenv("QUELLMARK_TEST_SNAP_MOUNT_BASE", (f_.tmp / "run/blocked/snap-").c_str(), 1);
  fs::remove(f_.proj + "/a.txt");
  f_.event("delete", f_.proj + "/a.txt", 2000);

  ::testing::internal::CaptureStderr();
  auto report = undo_trip(f_.store, f_.scope(), f_.trip(2000), false, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->no_snapshot, 1u);
  // stderr carries only the system's message for ENOTDIR, and the mount log stays empty because
  // mounting was never tried.
  EXPECT_EQ(err, "[snapshots] " + Error::os(ENOTDIR).message() + "\n");
  EXPECT_EQ(mounts_log(), "");
}

}  // namespace
}  // namespace quellmark
