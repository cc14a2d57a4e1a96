// Paths of events in folders that exist, that move, and that are already
// gone by the time the sensor reads their events.
#include "platform/linux/eslogger/folder_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace quellmark::linux_sensor {
namespace {

using std::chrono::milliseconds;

// The kernel's view: handles it can still open. Anything else is stale.
class FakeKernel : public FolderLookup {
 public:
  std::optional<std::string> folder_path(const std::string& handle) override {
    asked.push_back(handle);
    const auto it = live.find(handle);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> folder_handle(const std::string& path) override {
    for (const auto& [handle, at] : live) {
      if (at == path) return handle;
    }
    return std::nullopt;
  }
  // The live folders below `path`, at most `limit`, named as the walk
  // reaches them: below the path it was given, whatever the kernel says.
  size_t folders_below(const std::string& handle, const std::string& path, size_t limit,
                       const FolderSink& sink) override {
    walked.push_back(handle);
    const auto it = live.find(handle);
    if (it == live.end()) return 0;
    size_t n = 0;
    for (const auto& [h, at] : live) {
      if (n == limit || !at.starts_with(it->second + "/")) continue;
      sink(h, path + at.substr(it->second.size()));
      ++n;
    }
    return n;
  }
  std::map<std::string, std::string> live;
  std::vector<std::string> asked;
  std::vector<std::string> walked;
};

struct Seen {
  FileKind kind;
  std::string path;
  std::string to;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << " " << s.path << (s.to.empty() ? "" : " -> ") << s.to;
}

class SensorFolderPathsTest : public ::testing::Test {
 protected:
  SensorFolderPathsTest() { kernel.live["W"] = "/w"; }

  void submit(FileKind kind, std::string dir, std::string name, std::string self = "", bool is_dir = false,
              std::string to_dir = "", std::string to_name = "") {
    FileRecord r;
    r.kind = kind;
    r.pid = 1;
    r.is_dir = is_dir;
    r.at = DirEntry{std::move(dir), std::move(name)};
    r.to = DirEntry{std::move(to_dir), std::move(to_name)};
    r.self = std::move(self);
    paths.submit(std::move(r), now);
  }
  void mkdir(std::string dir, std::string name, std::string self) {
    submit(FileKind::Create, std::move(dir), std::move(name), std::move(self), true);
  }
  void rmdir(std::string dir, std::string name, std::string self) {
    submit(FileKind::Delete, std::move(dir), std::move(name), std::move(self), true);
  }
  void unlink(std::string dir, std::string name) { submit(FileKind::Delete, std::move(dir), std::move(name)); }
  void move(std::string dir, std::string name, std::string to_dir, std::string to_name, std::string self = "",
            bool is_dir = false) {
    submit(FileKind::Rename, std::move(dir), std::move(name), std::move(self), is_dir, std::move(to_dir),
           std::move(to_name));
  }

  FakeKernel kernel;
  std::vector<Seen> seen;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  FolderPaths paths{kernel, [this](const FileRecord& r, const std::string& at, const std::string& to) {
                      seen.push_back(Seen{r.kind, join_path(at, r.at.name),
                                          r.kind == FileKind::Rename ? join_path(to, r.to.name) : ""});
                    }};
};

TEST_F(SensorFolderPathsTest, FoldersSeenBeingMadeAndMovedNeedNoKernel) {
  mkdir("W", "a", "A");
  mkdir("A", "b", "B");
  mkdir("W", "a-x", "AX");  // sorts between "/w/a" and "/w/a/": not below /w/a
  submit(FileKind::Create, "B", "f");
  move("W", "a", "W", "z", "A", true);
  submit(FileKind::Create, "B", "g");
  unlink("AX", "h");
  const std::vector<Seen> want = {
      {FileKind::Create, "/w/a", ""},     {FileKind::Create, "/w/a/b", ""},   {FileKind::Create, "/w/a-x", ""},
      {FileKind::Create, "/w/a/b/f", ""}, {FileKind::Rename, "/w/a", "/w/z"}, {FileKind::Create, "/w/z/b/g", ""},
      {FileKind::Delete, "/w/a-x/h", ""},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(kernel.asked, std::vector<std::string>{"W"});
}

TEST_F(SensorFolderPathsTest, EventsInDeletedFoldersWaitForTheFolderOwnDeletion) {
  // /w/d1/d2 existed before the sensor and is gone by the time it reads.
  unlink("D2", "f1");
  unlink("D2", "f2");
  move("W", "loose", "D2", "moved-in");  // into the stale folder
  rmdir("D1", "d2", "D2");
  unlink("D1", "f3");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(paths.waiting(), 5u);
  rmdir("W", "d1", "D1");
  const std::vector<Seen> want = {
      {FileKind::Delete, "/w/d1/d2/f1", ""},
      {FileKind::Delete, "/w/d1/d2/f2", ""},
      {FileKind::Rename, "/w/loose", "/w/d1/d2/moved-in"},
      {FileKind::Delete, "/w/d1/d2", ""},
      {FileKind::Delete, "/w/d1/f3", ""},
      {FileKind::Delete, "/w/d1", ""},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(paths.waiting(), 0u);
  EXPECT_FALSE(paths.next_deadline() && paths.expire(now + std::chrono::hours(1)) != 0);
}

TEST_F(SensorFolderPathsTest, AStaleFolderThatMovedGivesItsEarlierEventsItsOldPath) {
  unlink("D", "before");
  move("W", "old", "W", "new", "D", true);
  unlink("D", "after");
  rmdir("W", "new", "D");
  const std::vector<Seen> want = {
      {FileKind::Delete, "/w/old/before", ""},
      {FileKind::Rename, "/w/old", "/w/new"},
      {FileKind::Delete, "/w/new/after", ""},
      {FileKind::Delete, "/w/new", ""},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(SensorFolderPathsTest, FoldersUnderAProtectedRootNeverWaitForTheirDeletion) {
  // /w/p is protected; its folders existed before the sensor started.
  kernel.live["P"] = "/w/p";
  kernel.live["A"] = "/w/p/a";
  kernel.live["B"] = "/w/p/a/b";
  kernel.live["OUT"] = "/w/out";
  kernel.live["M"] = "/w/elsewhere";
  kernel.live["MS"] = "/w/elsewhere/sub";
  EXPECT_EQ(paths.index_root("/w/p"), 3u);
  EXPECT_EQ(paths.index_root("/w/missing"), 0u);

  // Then everything is gone before the sensor reads a single event: events
  // in the protected folders go out at once, those outside still wait.
  kernel.asked.clear();
  const std::map<std::string, std::string> before = kernel.live;
  kernel.live = {{"W", "/w"}};
  unlink("B", "f1");
  unlink("A", "f2");
  unlink("OUT", "f3");
  EXPECT_EQ(paths.waiting(), 1u);
  const std::vector<Seen> want = {{FileKind::Delete, "/w/p/a/b/f1", ""}, {FileKind::Delete, "/w/p/a/f2", ""}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(kernel.asked, std::vector<std::string>{"OUT"});

  // A folder moved in from outside brings its subtree into the index.
  kernel.live = before;
  seen.clear();
  move("W", "elsewhere", "P", "moved", "M", true);
  EXPECT_EQ(kernel.walked.back(), "M");
  kernel.live = {{"W", "/w"}};
  unlink("MS", "g");
  EXPECT_EQ(seen.back(), (Seen{FileKind::Delete, "/w/p/moved/sub/g", ""}));
  // Moves inside the roots need no walk: the index moves with them.
  const size_t walks = kernel.walked.size();
  move("P", "moved", "A", "deeper", "M", true);
  unlink("MS", "h");
  EXPECT_EQ(seen.back(), (Seen{FileKind::Delete, "/w/p/a/deeper/sub/h", ""}));
  EXPECT_EQ(kernel.walked.size(), walks);
}

TEST_F(SensorFolderPathsTest, GivesUpAfterTwoSecondsOfKeepingUp) {
  const Clock::time_point start = now;
  unlink("GONE", "a");
  now += milliseconds(500);
  unlink("GONE", "b");
  ASSERT_EQ(paths.next_deadline(), start + kParkLimit);
  EXPECT_EQ(paths.expire(start + milliseconds(1999)), 0u);

  // A backlog holds the clock back: the folder's deletion may still be queued.
  paths.note_behind(start + milliseconds(1500));
  EXPECT_EQ(paths.expire(start + milliseconds(3000)), 0u);
  EXPECT_EQ(paths.next_deadline(), start + milliseconds(3500));
  EXPECT_EQ(paths.expire(start + milliseconds(3500)), 2u);
  EXPECT_EQ(paths.waiting(), 0u);
  EXPECT_FALSE(paths.next_deadline());

  // The folder's deletion, should it come after all, goes out alone.
  now = start + milliseconds(4000);
  rmdir("W", "gone", "GONE");
  EXPECT_EQ(seen, (std::vector<Seen>{{FileKind::Delete, "/w/gone", ""}}));
}

}  // namespace
}  // namespace quellmark::linux_sensor
