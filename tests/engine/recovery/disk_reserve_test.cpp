// Copies and undo leave the space a file system keeps for root alone: with a
// stand-in for the file system's figures, and once on a real, nearly full
// ext4 file system when the machine lets a test mount one.
#include "engine/recovery/root_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lang.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"
#include "tests/engine/recovery/undo_fixture.h"
#include "tests/support/run_binary.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::UndoFixture;

constexpr uint64_t kBlock = 4096;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { set_current_lang(Lang::En); }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

TEST(RootReserve, AWriteFitsOnlyInWhatUsersMayStillTake) {
  const struct {
    const char* name;
    std::optional<FreeSpace> free;
    uint64_t bytes;
    bool fits;
  } cases[] = {
      {"an entry without contents takes two blocks", FreeSpace{2 * kBlock, kBlock, 5, true}, 0, true},
      {"contents and the entry's blocks, exactly", FreeSpace{10 * kBlock, kBlock, 5, true}, 8 * kBlock, true},
      {"one byte more needs a block more", FreeSpace{10 * kBlock, kBlock, 5, true}, 8 * kBlock + 1, false},
      {"nothing left to users", FreeSpace{0, kBlock, 5, true}, 0, false},
      {"no file may be made", FreeSpace{100 * kBlock, kBlock, 0, true}, 1, false},
      {"a file system without a count of files", FreeSpace{100 * kBlock, kBlock, 0, false}, 1, true},
      {"figures that cannot be read", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    RootReserve reserve([&](int) { return c.free; });
    EXPECT_EQ(reserve.room_for(-1, c.bytes), c.fits) << c.name;
    EXPECT_EQ(reserve.refused(), c.fits ? 0u : 1u) << c.name;
  }
}

// Workers copying side by side ask before their writes show in the file
// system's figures: room let through counts until it is used. With plenty
// left, writes are counted against the last reading instead of asking the
// file system each time, never down into the plenty.
TEST(RootReserve, RoomLetThroughCountsUntilItIsUsed) {
  RootReserve reserve([](int) { return FreeSpace{10 * kBlock, kBlock, 5, true}; });
  EXPECT_TRUE(reserve.room_for(-1, 4 * kBlock));
  EXPECT_FALSE(reserve.room_for(-1, 4 * kBlock));
  reserve.used(4 * kBlock);
  EXPECT_TRUE(reserve.room_for(-1, 4 * kBlock));

  int readings = 0;
  RootReserve plenty([&](int) {
    ++readings;
    return FreeSpace{RootReserve::kPlenty + 100 * kBlock, kBlock, 1 << 20, true};
  });
  for (int i = 0; i < 98; ++i) {
    EXPECT_TRUE(plenty.room_for(-1, 0)) << i;
    plenty.used(0);
  }
  EXPECT_LT(readings, 10) << "a reading per write";
}

// A file system that has room for `allowed` more entries, then none; never
// so much room that the reserve would stop reading the figures.
struct Rationed {
  std::atomic<int> allowed;
  explicit Rationed(int n) : allowed(n) {}
  RootReserve reserve() {
    return RootReserve([this](int) {
      return FreeSpace{allowed.fetch_sub(1) > 0 ? RootReserve::kPlenty / 2 : 0, kBlock, 1000, true};
    });
  }
};

TEST(FolderSnapshot, StopsBeforeTheReserveAndNeverPassesForWhole) {
  UndoFixture f;
  for (int i = 0; i < 10; ++i) f.write("f" + std::to_string(i), std::string(100, 'x'));
  Rationed room(4);
  RootReserve reserve = room.reserve();
  auto made = folder_snapshot(f.store, f.data, f.proj, "manual", {}, &reserve);
  ASSERT_TRUE(made && *made) << (made ? "no copy" : made.error().full());
  EXPECT_TRUE((*made)->out_of_room);
  EXPECT_FALSE((*made)->complete);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator((*made)->location)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u) << "the top folder took one entry";
  const CopyIndex index = CopyIndex::read(f.data);
  ASSERT_EQ(index.of_root(f.proj).size(), 1u);
  EXPECT_FALSE(index.of_root(f.proj)[0]->complete);

  // The next copy takes nothing over from the stopped one: it is no base.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto whole = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->complete);
  for (const auto& e : fs::directory_iterator((*whole)->location)) EXPECT_EQ(fs::hard_link_count(e.path()), 1u);
}

// An undo short of room names what waits, and brings it back once there is
// room: tried again, it adds what it restores to what came back before.
TEST(UndoUntilRoom, WaitsForRoomThenFinishes) {
  UndoFixture f;
  for (int i = 0; i < 6; ++i) f.write("f" + std::to_string(i), "content " + std::to_string(i));
  auto copy = folder_snapshot(f.store, f.data, f.proj, "manual");
  ASSERT_TRUE(copy && *copy);
  const int64_t s = (*copy)->ts_ms;
  for (int i = 0; i < 6; ++i) {
    fs::remove(f.proj + "/f" + std::to_string(i));
    f.event("delete", f.proj + "/f" + std::to_string(i), s + 1 + i);
  }
  const int64_t trip = f.trip(s + 1);
  auto events = f.store.events_for_actor_since(testing::kActorPid, s + 1);
  ASSERT_TRUE(events);

  Rationed room(2);
  RootReserve reserve = room.reserve();
  UndoScope scope = f.scope();
  scope.reserve = &reserve;
  int waits = 0;
  std::vector<size_t> heard;
  RoomRetry retry{.every = std::chrono::milliseconds(1), .attempts = 5, .wait = [&](auto) {
                    ++waits;
                    if (waits == 2) room.allowed = 1000;  // room returns during the second wait
                  }};
  auto report = undo_until_room(
      [&] {
        return Result<UndoReport>(undo_events(scope, {*events, 0}, false, std::nullopt));
      },
      retry, [&](const UndoReport& so_far) { heard.push_back(so_far.waiting_for_space.size()); });
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(waits, 2);
  EXPECT_THAT(heard, ::testing::ElementsAre(4u, 4u));
  EXPECT_EQ(report->restored, 6u);
  EXPECT_EQ(report->in_place, 0u);
  EXPECT_TRUE(report->waiting_for_space.empty());
  EXPECT_TRUE(report->fully_undone());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(TempDir::read(f.proj + "/f" + std::to_string(i)), "content " + std::to_string(i));
  }
  // Nothing of a copy that stopped for room stays beside the files.
  for (const auto& e : fs::directory_iterator(f.proj)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr("quellmark-restore")));
  }

  // Given up while files still wait, the undo says which, and the trip is
  // only partly undone.
  Rationed none(0);
  RootReserve never = none.reserve();
  scope.reserve = &never;
  for (int i = 0; i < 2; ++i) fs::remove(f.proj + "/f" + std::to_string(i));
  auto short_of_room = undo_events(scope, {*events, 0}, false, std::nullopt);
  EXPECT_THAT(short_of_room.waiting_for_space, ::testing::ElementsAre(f.proj + "/f1", f.proj + "/f0"));
  EXPECT_EQ(undone_status(short_of_room), TripStatus::PartlyUndone);
  EXPECT_EQ(short_of_room.not_restored(), 2u);
  EXPECT_THAT(to_text(short_of_room), ::testing::HasSubstr("  waiting for disk space:  2\n    - " + f.proj + "/f1\n"));
  (void)trip;
}

// A small ext4 file system of its own, 20% kept for root, mounted through a
// loop device below the test's folder and unmounted whatever happens.
class SmallExt4 {
 public:
  explicit SmallExt4(const TempDir& tmp) : image_(tmp / "fs.img"), mount_(tmp / "mnt") {
    fs::create_directories(mount_);
    { std::ofstream(image_).close(); }
    fs::resize_file(image_, 24 << 20);
    const auto made = testing::run_binary("/sbin/mkfs.ext4", {"-q", "-F", "-m", "20", "-b", "4096", image_});
    if (made.status != 0) {
      why_not_ = "mkfs.ext4 failed: " + made.err;
      return;
    }
    const auto mounted = testing::run_binary("/bin/mount", {"-o", "loop", image_, mount_});
    if (mounted.status != 0) {
      why_not_ = "no loop device to mount an image: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~SmallExt4() {
    if (!mounted_) return;
    if (testing::run_binary("/bin/umount", {mount_}).status != 0) testing::run_binary("/bin/umount", {"-l", mount_});
  }
  SmallExt4(const SmallExt4&) = delete;
  SmallExt4& operator=(const SmallExt4&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return mount_; }

  struct statvfs figures() const {
    struct statvfs st {};
    ::statvfs(mount_.c_str(), &st);
    return st;
  }
  // Blocks root alone may still take.
  uint64_t reserved_left() const {
    const auto st = figures();
    return st.f_bfree - st.f_bavail;
  }
  // Leaves users `left` bytes, taken by a file of root's.
  void fill_leaving(uint64_t left) const {
    const auto st = figures();
    const uint64_t avail = st.f_bavail * st.f_frsize;
    const int fd = ::open((mount_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(avail - left)), 0);
    ::close(fd);
  }
  void unfill() const { fs::remove(mount_ + "/filler"); }

 private:
  std::string image_;
  std::string mount_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST(RootsReserveOnARealDisk, CopiesAndUndoLeaveItWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  TempDir tmp;
  SmallExt4 disk(tmp);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string proj = disk.path() + "/proj";
  const std::string home = disk.path() + "/copies";
  fs::create_directories(proj);
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  for (int i = 0; i < 24; ++i) std::ofstream(proj + "/f" + std::to_string(i)) << std::string(64 << 10, 'a' + i % 26);
  const uint64_t reserved = disk.reserved_left();
  ASSERT_GT(reserved, 1000u);

  auto before = folder_snapshot(nullptr, home, proj, "manual");
  ASSERT_TRUE(before && *before && (*before)->complete);
  // Changed since, so that a copy cannot take them over as links.
  for (int i = 0; i < 24; ++i) std::ofstream(proj + "/f" + std::to_string(i), std::ios::app) << "changed";

  disk.fill_leaving(512 << 10);
  auto stopped = folder_snapshot(nullptr, home, proj, "manual");
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_TRUE((*stopped)->out_of_room);
  EXPECT_FALSE((*stopped)->complete);
  EXPECT_GE(disk.reserved_left(), reserved) << "a copy took blocks kept for root";
  const CopyIndex index = CopyIndex::read(home);
  ASSERT_EQ(index.of_root(proj).size(), 2u);
  EXPECT_FALSE(index.of_root(proj)[0]->complete);
  EXPECT_TRUE(index.of_root(proj)[1]->complete);
  disk.unfill();
  (void)remove_folder_copy(home, (*stopped)->location);

  // Everything deleted, then the disk filled up to a little of users' room.
  TripEvents trip;
  for (int i = 0; i < 24; ++i) {
    const std::string path = proj + "/f" + std::to_string(i);
    fs::remove(path);
    EventRow row;
    row.ts_ms = (*before)->ts_ms + 1 + i;
    row.op = "delete";
    row.path = path;
    trip.events.push_back(row);
  }
  disk.fill_leaving(256 << 10);
  const UndoScope scope{.copy_home = home, .roots = {proj}};
  const UndoReport short_of_room = undo_events(scope, trip, false, std::nullopt);

  EXPECT_FALSE(short_of_room.waiting_for_space.empty());
  EXPECT_GT(short_of_room.restored, 0u);
  EXPECT_TRUE(short_of_room.errors.empty()) << short_of_room.errors.front();
  EXPECT_GE(disk.reserved_left(), reserved) << "undo took blocks kept for root";

  disk.unfill();
  const UndoReport finished = undo_events(scope, trip, false, std::nullopt);
  EXPECT_TRUE(finished.waiting_for_space.empty());
  EXPECT_EQ(finished.restored + short_of_room.restored, 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(fs::file_size(proj + "/f" + std::to_string(i)), size_t{64 << 10});
}

}  // namespace
}  // namespace quellmark
