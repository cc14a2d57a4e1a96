// Undo over a real folder, one case per way files went missing: after undo
// the folder's manifest (contents, modes, owners, times, link targets,
// extended attributes, link counts) equals the one taken before the trip, and
// the report's counts are exact. As root the folder belongs to an ordinary
// user and undo writes with that user's rights, as it does for a real user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lang.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"
#include "tests/engine/recovery/undo_fixture.h"
#include "tests/support/manifest.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::Manifest;
using testing::manifest_of;
using testing::TempDir;
using testing::UndoFixture;

class LangEnv : public ::testing::Environment {
 public:
  void SetUp() override { set_current_lang(Lang::En); }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LangEnv);

bool as_root() { return ::geteuid() == 0; }

// One case's folder, its backup and the actor's events, with a clock that
// starts after the backup.
struct Scene {
  UndoFixture f;
  std::string copies = f.tmp / "copies";
  std::string outside = f.tmp / "outside";
  std::optional<Owner> owner;
  std::set<std::string> left_out;  // relative paths neither copied nor compared
  std::set<std::string> created;   // relative paths the actor made, which undo keeps
  int64_t clock = 0;

  Scene() {
    fs::create_directories(copies);
    fs::create_directories(outside);
    if (as_root()) owner = Owner{testing::kNobody, testing::kNobody};
  }

  std::string at(const std::string& rel) const { return f.proj + "/" + rel; }

  std::string file(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const std::string path = f.write(rel, content);
    ::chmod(path.c_str(), mode);
    modes.emplace_back(path, mode);
    return path;
  }

  // The folder and everything in it go to the owner, as a user's files are;
  // the modes are set again, since a change of owner clears set-id bits.
  void hand_to_owner() {
    if (!owner) return;
    ::chown(f.proj.c_str(), owner->uid, owner->gid);
    ::chown(outside.c_str(), owner->uid, owner->gid);
    for (const auto& e : fs::recursive_directory_iterator(f.proj)) {
      ::lchown(e.path().c_str(), owner->uid, owner->gid);
    }
    for (const auto& [path, mode] : modes) ::chmod(path.c_str(), mode);
  }

  std::vector<std::pair<std::string, mode_t>> modes;

  void backup() {
    const LeaveOut leave = [this](std::string_view folder) {
      for (const auto& rel : left_out) {
        if (folder == at(rel)) return true;
      }
      return false;
    };
    auto row = folder_snapshot(f.store, copies, f.proj, "manual", leave);
    ASSERT_TRUE(row && row->has_value()) << (row ? "no row" : row.error().full());
    ASSERT_TRUE((*row)->complete);
    clock = (*row)->ts_ms;
  }

  // As the sensor reports `rm -rf` (or `rm` of a file): every entry, deepest
  // first, then the top.
  void remove(const std::string& rel) { remove_path(at(rel)); }
  void remove_outside(const std::string& rel) { remove_path(outside + "/" + rel); }
  void remove_path(const std::string& top) {
    std::vector<std::string> gone;
    if (fs::is_directory(fs::symlink_status(top))) {
      for (const auto& e : fs::recursive_directory_iterator(top)) gone.push_back(e.path().string());
      std::sort(gone.rbegin(), gone.rend());
    }
    gone.push_back(top);
    fs::remove_all(top);
    for (const auto& path : gone) f.event("delete", path, ++clock);
  }

  void move(const std::string& from, const std::string& to) {
    fs::rename(from, to);
    f.event("rename", from, ++clock, to);
  }

  void create(const std::string& rel, const std::string& content) {
    file(rel, content);
    if (owner) ::chown(at(rel).c_str(), owner->uid, owner->gid);
    created.insert(rel);
    f.event("create", at(rel), ++clock);
  }
};

struct Counts {
  uint64_t restored = 0;
  uint64_t reversed = 0;
  uint64_t in_place = 0;
  uint64_t no_snapshot = 0;
  uint64_t created = 0;
};

struct Case {
  const char* name;
  std::function<void(Scene&)> build;  // the folder before the trip
  std::function<void(Scene&)> act;    // what the actor does
  Counts counts;
  bool needs_root = false;
};

void set_xattr(const std::string& path, const char* key, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), key, value.data(), value.size(), 0), 0) << path;
}

void set_mtime(const std::string& path, time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 123'456'789}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

const Case kCases[] = {
    {"moved out of the folder, then deleted there",
     [](Scene& s) {
       for (int i = 0; i < 3; ++i) s.file("m" + std::to_string(i) + ".txt", "moved " + std::to_string(i));
     },
     [](Scene& s) {
       for (int i = 0; i < 3; ++i) {
         const std::string name = "m" + std::to_string(i) + ".txt";
         s.move(s.at(name), s.outside + "/" + name);
         fs::remove(s.outside + "/" + name);  // out of scope: no event
       }
     },
     {.restored = 3}},
    {"a folder moved out in one rename, then deleted there",
     [](Scene& s) {
       for (const char* name : {"src/a.c", "src/b.c", "src/deep/z.c"}) s.file(name, name);
     },
     [](Scene& s) {
       s.move(s.at("src"), s.outside + "/src");
       s.remove_outside("src");
     },
     {.restored = 1, .in_place = 4}},
    {"a folder moved out in one rename, then partly deleted there",
     [](Scene& s) {
       for (const char* name : {"src/a.c", "src/b.c", "src/deep/z.c"}) s.file(name, name);
     },
     [](Scene& s) {
       s.move(s.at("src"), s.outside + "/src");
       s.remove_outside("src/a.c");
       s.remove_outside("src/deep");
     },
     {.restored = 2, .reversed = 1, .in_place = 1}},
    {"a folder renamed inside, then files deleted under its new name",
     [](Scene& s) {
       for (const char* name : {"src/a.c", "src/b.c"}) s.file(name, name);
     },
     [](Scene& s) {
       s.move(s.at("src"), s.at("lib"));
       s.remove("lib/a.c");
     },
     {.restored = 1, .reversed = 1}},
    {"files the actor made and deleted again",
     [](Scene& s) { s.file("kept.c", "kept"); },
     [](Scene& s) {
       for (const char* name : {".kept.c.swp", "4913"}) {
         s.create(name, "scratch");
         s.remove(name);
       }
     },
     {.created = 2}},
    {"an atomic save, then the folder beside it removed",
     [](Scene& s) {
       s.file("main.py", "print('before')\n");
       s.file("src/a.py", "a");
       s.file("src/b.py", "b");
     },
     [](Scene& s) {
       s.create(".main.py.tmp", "print('after')\n");
       s.move(s.at(".main.py.tmp"), s.at("main.py"));
       s.remove("src");
     },
     {.restored = 2, .reversed = 1, .in_place = 2, .created = 1}},
    {"a chain of renames, and a renamed file deleted under its new name",
     [](Scene& s) {
       s.file("a.txt", "a");
       s.file("x.txt", "x");
     },
     [](Scene& s) {
       s.move(s.at("a.txt"), s.at("b.txt"));
       s.move(s.at("b.txt"), s.at("c.txt"));
       s.move(s.at("x.txt"), s.at("y.txt"));
       s.remove("y.txt");
     },
     {.restored = 1, .reversed = 2}},
    {"a folder holding links of every kind",
     [](Scene& s) {
       s.file("links/target.txt", "t");
       fs::create_directories(s.at("links/sub"));
       fs::create_symlink("target.txt", s.at("links/relative"));
       fs::create_symlink("/etc/hostname", s.at("links/absolute"));
       fs::create_symlink("nowhere", s.at("links/dangling"));
       fs::create_symlink("sub", s.at("links/to-folder"));
       set_mtime(s.at("links/relative"), 1'500'000'000);
     },
     [](Scene& s) { s.remove("links"); },
     {.restored = 1, .in_place = 6}},
    {"hard links",
     [](Scene& s) {
       s.file("h1.txt", "shared");
       fs::create_hard_link(s.at("h1.txt"), s.at("h2.txt"));
       s.file("h3.txt", "alone");
     },
     [](Scene& s) {
       for (const char* name : {"h1.txt", "h2.txt", "h3.txt"}) s.remove(name);
     },
     {.restored = 3}},
    {"extended attributes on files and folders",
     [](Scene& s) {
       s.file("noted.txt", "n");
       set_xattr(s.at("noted.txt"), "user.note", "keep me");
       s.file("tagged/inner.txt", "i");
       set_xattr(s.at("tagged"), "user.tag", "folder");
       set_xattr(s.at("tagged/inner.txt"), "user.tag", "inner");
     },
     [](Scene& s) {
       s.remove("noted.txt");
       s.remove("tagged");
     },
     {.restored = 2, .in_place = 1}},
    {"names that are not UTF-8",
     [](Scene& s) {
       s.file("bad\xff.txt", "bytes");
       s.file("d\xfe/in\x80.txt", "inside");
     },
     [](Scene& s) {
       s.remove("bad\xff.txt");
       s.remove("d\xfe");
     },
     {.restored = 2, .in_place = 1}},
    {"modes, set-id bits and old times",
     [](Scene& s) {
       s.file("tool", "#!/bin/sh\n", 04755);
       s.file("private.txt", "p", 0600);
       s.file("old.txt", "o");
       set_mtime(s.at("old.txt"), 1'000'000'000);
     },
     [](Scene& s) {
       for (const char* name : {"tool", "private.txt", "old.txt"}) s.remove(name);
     },
     {.restored = 3}},
    {"a file made by root in the user's folder",
     [](Scene& s) { s.file("sudo-made/root.conf", "root's", 0600); },
     [](Scene& s) { s.remove("sudo-made"); },
     {.restored = 1, .in_place = 1},
     /*needs_root=*/true},
    {"the data folder inside the protected folder",
     [](Scene& s) {
       s.left_out.insert(".quellmark");
       s.file(".quellmark/config.toml", "# the user's settings");
       s.file("work/w.txt", "w");
     },
     [](Scene& s) { s.remove("work"); },
     {.restored = 1, .in_place = 1}},
};

TEST(UndoCases, EachCaseGivesTheFolderBackAsItWas) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root()) continue;
    Scene s;
    c.build(s);
    s.hand_to_owner();
    // A file root made in the user's folder stays root's.
    if (c.needs_root) ::chown(s.at("sudo-made/root.conf").c_str(), 0, 0);
    s.backup();
    for (const auto& rel : s.left_out) {
      EXPECT_FALSE(fs::exists(s.f.store.list_snapshots()->front().location + "/" + rel)) << "copied: " << rel;
    }
    const Manifest before = manifest_of(s.f.proj, s.left_out);
    c.act(s);
    const int64_t trip = s.f.trip(s.clock - 100);

    auto report = undo_trip(s.f.store, s.f.scope(s.copies), trip, /*dry_run=*/false, s.owner);
    ASSERT_TRUE(report) << report.error().full();
    EXPECT_THAT(report->errors, ::testing::IsEmpty());
    EXPECT_EQ(report->restored, c.counts.restored);
    EXPECT_EQ(report->reversed, c.counts.reversed);
    EXPECT_EQ(report->in_place, c.counts.in_place);
    EXPECT_EQ(report->no_snapshot, c.counts.no_snapshot);
    EXPECT_EQ(report->created, c.counts.created);
    EXPECT_EQ(report->left_out, 0u);
    EXPECT_EQ(s.f.status_of(trip), "undone");
    EXPECT_EQ(testing::without(manifest_of(s.f.proj, s.left_out), s.created), before);
    // Nothing of the backup is shared with the restored files.
    for (const auto& e : fs::recursive_directory_iterator(s.f.proj)) {
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr("quellmark-restore")));
    }
  }
}

// Undo writes where the user's database says: a program of another user, root
// above all, comes back as that user's file but never with its set-id bits,
// while the user's own keeps them.
TEST(UndoCases, SetIdBitsComeBackOnlyWithTheUsersOwnFiles) {
  if (!as_root()) GTEST_SKIP() << "needs root to act for another user";
  Scene s;
  s.file("mine", "#!/bin/sh\n", 04755);
  s.file("roots", "#!/bin/sh\n", 06755);
  s.hand_to_owner();
  ::chown(s.at("roots").c_str(), 0, 0);
  ::chmod(s.at("roots").c_str(), 06755);
  s.backup();
  s.remove("mine");
  s.remove("roots");
  auto report = undo_trip(s.f.store, s.f.scope(s.copies), s.f.trip(s.clock - 10), false, s.owner);
  ASSERT_TRUE(report && report->restored == 2u) << (report ? to_text(*report) : report.error().full());
  struct stat st {};
  ASSERT_EQ(::lstat(s.at("mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::lstat(s.at("roots").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A restored file is a copy of its own: a change made to it later, by the
// user or the agent, never reaches the backup it came from.
TEST(UndoCases, RestoredFilesShareNoInodeWithTheBackup) {
  Scene s;
  s.file("f.txt", "original");
  s.backup();
  s.remove("f.txt");
  auto report = undo_trip(s.f.store, s.f.scope(s.copies), s.f.trip(s.clock - 1), false, std::nullopt);
  ASSERT_TRUE(report && report->restored == 1u);
  struct stat restored {};
  ASSERT_EQ(::stat(s.at("f.txt").c_str(), &restored), 0);
  EXPECT_EQ(restored.st_nlink, 1u);
  std::ofstream(s.at("f.txt"), std::ios::trunc) << "changed";
  const auto rows = s.f.store.list_snapshots();
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ(TempDir::read(rows->front().location + "/f.txt"), "original");
}

// Events of the trip's own processes that were recorded under another actor
// (a sensor that split the actor at an exec) are out of undo's reach: the
// report and the status say so.
TEST(UndoCases, EventsOfTheTripsProcessesUnderAnotherActorAreReported) {
  Scene s;
  s.file("a.txt", "a");
  s.file("b.txt", "b");
  s.backup();
  s.remove("a.txt");
  // The same process, attributed to itself for two events.
  for (const char* name : {"b.txt", "c.txt"}) {
    FileEvent e;
    e.ts_ms = static_cast<uint64_t>(++s.clock);
    e.process.pid = testing::kActorPid + 1;
    e.process.exe = "/bin/mv";
    e.path = s.at(name);
    e.op = FileOp::remove();
    Actor split;
    split.pid = testing::kActorPid + 1;
    split.label = "mv";
    s.f.store.push_event(e, split);
  }
  ASSERT_TRUE(s.f.store.flush());
  const int64_t trip = s.f.trip(s.clock - 10);
  auto report = undo_trip(s.f.store, s.f.scope(s.copies), trip, false, std::nullopt);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(report->left_out, 2u);
  EXPECT_EQ(s.f.status_of(trip), "partly_undone");
  EXPECT_THAT(to_text(*report), ::testing::HasSubstr("  left out (other actor):  2\n"));
}

}  // namespace
}  // namespace quellmark
