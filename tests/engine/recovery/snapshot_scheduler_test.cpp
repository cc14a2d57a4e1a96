#include "engine/recovery/snapshot_scheduler.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/event.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"
#include "tests/engine/recovery/copy_fixture.h"
#include "tests/engine/recovery/undo_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/in_language.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using scheduler::ApfsCandidate;
using scheduler::SchedulerState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::open_store;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kSec = 1'000;
constexpr uint64_t kMin = 60 * kSec;

void tmp_write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
constexpr const char* kStarted = "Quellmark started";

std::string snap_name(int n) { return fmt::format("com.apple.TimeMachine.2023-12-01-{:06}.local", n); }
std::string fake_date(int n) { return fmt::format("2024-01-02-{:06}", n); }

// A session's world in a fresh folder: a stand-in for "/Users" holding one
// APFS root (two with `second_home`), a copy root outside it, a data folder
// with its database, and the scripted tmutil. The clock is the test's own.
class World {
 public:
  World() {
    base_ = fs::canonical(tmp_.path()).string();
    users = base_ + "/Users";
    home = users + "/anna/proj";
    home2 = users + "/bruno/proj";
    outside = base_ + "/work/site";
    other = base_ + "/work/other";
    data = base_ + "/data";
    db = data + "/quellmark.db";
    tmutil_dir = base_ + "/tmutil";
    for (const auto& dir : {home, home2, outside, other, tmutil_dir}) fs::create_directories(dir);
    tmp_.write("Users/anna/proj/a.txt", "a");
    tmp_.write("work/site/index.html", "<p>");
    tmp_.write("work/other/notes.md", "n");
    set_env("QUELLMARK_TEST_USERS_ROOT", users);
    set_env("QUELLMARK_TEST_TMUTIL", std::string(QUELLMARK_SOURCE_DIR) + "/tests/fixtures/fake-bin/tmutil-scripted");
    set_env("QUELLMARK_FAKE_TMUTIL_DIR", tmutil_dir);
    reader_ = std::make_unique<Store>(open_store(db));
    start_ms = event::now_ms();
  }
  ~World() {
    for (const char* name : {"QUELLMARK_TEST_USERS_ROOT", "QUELLMARK_TEST_TMUTIL", "QUELLMARK_FAKE_TMUTIL_DIR"}) {
      ::unsetenv(name);
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // Folder copies carry the real time of their making, shortly after
  // `start_ms`; the scheduler's clock reads `start_ms` + `t`.
  uint64_t now() const { return start_ms + t.load(); }

  std::unique_ptr<SchedulerState> make(std::vector<std::string> roots, SnapshotSettings settings = {},
                                       bool verbose = false) {
    scheduler::Hooks hooks{
        .clock = [this] { return now(); },
        .say = [this](std::string_view line) { lines.emplace_back(line); },
    };
    return std::make_unique<SchedulerState>(open_store(db), std::move(roots), data, recorded, settings, LeaveOut{},
                                            std::nullopt, verbose, std::move(hooks));
  }

  void script(std::initializer_list<const char*> outcomes) const {
    std::string text;
    for (const char* o : outcomes) text += fmt::format("{}\n", o);
    tmp_.write("tmutil/script", text);
  }

  std::vector<std::string> tmutil_calls(std::string_view verb) const {
    std::vector<std::string> calls;
    std::istringstream log(TempDir::read(tmutil_dir + "/log"));
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with(verb)) calls.push_back(line);
    }
    return calls;
  }

  std::vector<SnapshotRow> rows() const {
    auto all = reader_->list_snapshots();
    EXPECT_TRUE(all) << all.error().full();
    return all.value_or(std::vector<SnapshotRow>{});
  }
  std::vector<SnapshotRow> copies_of(const std::string& root) const {
    std::vector<SnapshotRow> out;
    for (auto& r : rows()) {
      if (r.root == root && !r.location.starts_with("apfs:")) out.push_back(r);
    }
    return out;
  }
  std::vector<SnapshotRow> apfs_rows() const {
    std::vector<SnapshotRow> out;
    for (auto& r : rows()) {
      if (r.location.starts_with("apfs:")) out.push_back(r);
    }
    return out;
  }

  int64_t insert(int64_t ts, const std::string& root, const std::string& location, const std::string& reason = "old") {
    auto id = reader_->insert_snapshot(ts, root, location, reason, true);
    EXPECT_TRUE(id) << id.error().full();
    return id.value_or(0);
  }
  // A copy folder the way folder_snapshot lays it out, marked, with its row.
  std::string insert_copy(int64_t ts, const std::string& root, testing::Mark mark = testing::Mark::Complete) {
    const std::string location = testing::plant_copy(data, root, ts, {}, mark);
    insert(ts, root, location);
    return location;
  }
  void trip(int64_t first_event_ms) {
    TripRow t;
    t.ts_ms = first_event_ms;
    t.actor_label = "agent";
    t.reason = "mass_delete";
    t.first_event_ms = first_event_ms;
    t.status = TripStatus::Stopped;
    EXPECT_TRUE(reader_->insert_trip(t));
  }

  std::string users, home, home2, outside, other, data, db, tmutil_dir;
  uint64_t start_ms = 0;
  std::atomic<uint64_t> t{0};  // read by a driving thread in one test
  std::shared_ptr<std::atomic<uint64_t>> recorded = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::string> lines;

 private:
  TempDir tmp_;
  std::string base_;
  std::unique_ptr<Store> reader_;
};

class SnapshotScheduler : public ::testing::Test {
 protected:
  void SetUp() override { set_current_lang(Lang::En); }
};

TEST(LocalsnapshotDate, TakesTheFirstDateLineAndOnlyDigitsAndDashes) {
  const struct {
    std::string out;
    std::optional<std::string> date;
  } cases[] = {
      {"Created local snapshot with date: 2024-01-02-030405\n", "2024-01-02-030405"},
      {"NOTE: a note\nCreated local snapshot with date: 2024-01-02-030405\r\n", "2024-01-02-030405"},
      {"snapshot with date:\t 20240102 \n", "20240102"},
      {"Created local snapshot with date: 2024-01-02 030405\n", std::nullopt},
      {"Created local snapshot with date: 2024/01/02\n", std::nullopt},
      {"Created local snapshot with date: \n", std::nullopt},
      {"Created local snapshot with date: 2024-01-02-03040\xff\n", std::nullopt},
      // The first line with the marker decides, even when a later one is good.
      {"snapshot with date: x\nsnapshot with date: 2024-01-02-030405\n", std::nullopt},
      {"Created local snapshot 2024-01-02-030405\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler::localsnapshot_date(c.out), c.date) << c.out;
}

TEST(RecordedSnapshotDate, AcceptsOnlyTheNameTmutilGives) {
  const struct {
    const char* name;
    std::optional<std::string> date;
  } cases[] = {
      {"com.apple.TimeMachine.2024-01-02-030405.local", "2024-01-02-030405"},
      {"com.apple.TimeMachine.2024-1-2-3.local", std::nullopt},
      {"com.apple.TimeMachine.--help-00-00-0000.local", std::nullopt},
      {"com.apple.TimeMachine.2024-01-02-030405.local.x", std::nullopt},
      {"com.apple.TimeMachine..local", std::nullopt},
      {"other.2024-01-02-030405.local", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler::recorded_snapshot_date(c.name), c.date) << c.name;
}

TEST(ApfsKeep, ThinsAnHourOfSnapshotsToFiveMinutesAndOnePerTenMinuteSlot) {
  const int64_t now = 100 * 600'000;  // on a slot boundary
  std::vector<ApfsCandidate> every_10s;
  for (int64_t ts = now; ts > now - 2 * 3'600'000; ts -= 10'000) every_10s.push_back({std::to_string(ts), ts});

  const auto keep = scheduler::apfs_names_to_keep(every_10s, {}, now);
  std::set<std::string> want;
  for (int64_t ts = now; ts > now - 300'000; ts -= 10'000) want.insert(std::to_string(ts));
  // Between five minutes and an hour, the newest of each slot among those
  // ages: the youngest slot's is the five-minute one itself.
  want.insert(std::to_string(now - 300'000));
  for (int64_t slot = 1; slot <= 5; ++slot) want.insert(std::to_string(now - slot * 600'000 - 10'000));
  EXPECT_EQ(keep, want);

  // A trip whose window began 38 minutes ago keeps the newest snapshot taken
  // no later than that, though its slot keeps a newer one.
  const int64_t trip = now - 38 * 60'000;
  const auto with_trip = scheduler::apfs_names_to_keep(every_10s, {trip}, now);
  EXPECT_FALSE(keep.contains(std::to_string(trip)));
  EXPECT_TRUE(with_trip.contains(std::to_string(trip)));
  EXPECT_EQ(with_trip.size(), want.size() + 1);

  // A trip older than every snapshot keeps nothing; a snapshot from the
  // future counts as brand new.
  EXPECT_EQ(scheduler::apfs_names_to_keep(every_10s, {now - 3 * 3'600'000}, now), want);
  EXPECT_EQ(scheduler::apfs_names_to_keep({{"future", now + 5'000}}, {}, now), std::set<std::string>{"future"});
}

// After a first snapshot at session start, what one more pass takes.
TEST_F(SnapshotScheduler, ApfsPassesFollowTicksTriggersAndTheTenSecondMinimum) {
  const struct {
    const char* name;
    uint64_t interval_mins;
    uint64_t after_ms;
    bool recorded_moved;
    std::optional<std::string> reason;
    std::optional<std::string> taken;
  } cases[] = {
      {"tick, files changed", 30, 10 * kSec, true, std::nullopt, "files changed"},
      {"tick, files changed too soon", 30, 10 * kSec - 1, true, std::nullopt, std::nullopt},
      {"tick, nothing recorded", 30, 10 * kSec, false, std::nullopt, std::nullopt},
      {"tick, interval reached", 30, 30 * kMin, false, std::nullopt, "scheduled"},
      {"tick, interval not reached", 30, 30 * kMin - 1, false, std::nullopt, std::nullopt},
      {"trigger", 30, 10 * kSec, false, "claude started", "claude started"},
      {"trigger too soon", 30, 10 * kSec - 1, true, "claude started", std::nullopt},
      {"interval 0, tick", 0, 10 * 60 * kMin, false, std::nullopt, std::nullopt},
      {"interval 0, files changed", 0, 10 * kSec, true, std::nullopt, "files changed"},
      {"interval 0, trigger", 0, 10 * kSec, false, "claude started", "claude started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto state = w.make({w.home}, {.interval_mins = c.interval_mins});
    *w.recorded = 7;
    state->pass(kStarted);
    ASSERT_EQ(w.apfs_rows().size(), 1u);

    w.t = c.after_ms;
    if (c.recorded_moved) ++*w.recorded;
    state->pass(c.reason);
    EXPECT_EQ(w.tmutil_calls("localsnapshot").size(), c.taken ? 2u : 1u);
    const auto apfs = w.apfs_rows();
    if (c.taken) {
      ASSERT_EQ(apfs.size(), 2u);
      EXPECT_EQ(apfs[0].reason, *c.taken);
      EXPECT_EQ(apfs[0].ts_ms, static_cast<int64_t>(w.now()));
    }
    EXPECT_THAT(w.lines, IsEmpty());
    // An APFS root is never copied while snapshots work.
    EXPECT_THAT(w.copies_of(w.home), IsEmpty());
  }
}

TEST_F(SnapshotScheduler, StartPicksUpTheLastTimesFromRecordedRows) {
  World w;
  const auto start = static_cast<int64_t>(w.start_ms);
  w.insert(start - 5 * kSec, w.home, "apfs:" + snap_name(1));
  // Rows of roots that are not this session's APFS roots do not hold it back.
  w.insert(start - 1 * kSec, w.outside, "apfs:" + snap_name(2));
  w.insert_copy(start - 30 * kSec, w.outside);

  auto state = w.make({w.outside, w.home, w.other});
  state->pass(kStarted);
  EXPECT_THAT(w.tmutil_calls("localsnapshot"), IsEmpty());
  EXPECT_EQ(w.copies_of(w.outside).size(), 1u);  // only the old row
  ASSERT_EQ(w.copies_of(w.other).size(), 1u);
  EXPECT_EQ(w.copies_of(w.other)[0].reason, kStarted);

  // With no count read at an APFS snapshot yet, any count is new.
  w.t = 5 * kSec;
  state->pass(std::nullopt);
  ASSERT_EQ(w.apfs_rows().size(), 3u);
  EXPECT_EQ(w.apfs_rows()[0].reason, "files changed");

  // Copies go oldest first, never-copied roots before all others.
  w.t = 10 * kMin;
  state->pass("codex started");
  const auto outside = w.copies_of(w.outside);
  const auto other = w.copies_of(w.other);
  ASSERT_EQ(outside.size(), 2u);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_LT(outside[0].id, other[0].id);
}

TEST_F(SnapshotScheduler, CopyRootsFollowTheirOwnScheduleAndNeverRunTmutil) {
  const struct {
    const char* name;
    uint64_t interval_mins;
    uint64_t after_ms;
    std::optional<std::string> reason;
    std::optional<std::string> copied;
  } cases[] = {
      {"tick, interval reached", 30, 30 * kMin + 5 * kSec, std::nullopt, "scheduled"},
      {"tick, interval not reached", 30, 30 * kMin - 5 * kSec, std::nullopt, std::nullopt},
      {"trigger after the gap", 30, 305 * kSec, "codex started", "codex started"},
      {"trigger within the gap", 30, 295 * kSec, "codex started", std::nullopt},
      {"interval 0, tick", 0, 10 * 60 * kMin, std::nullopt, std::nullopt},
      {"interval 0, trigger", 0, 305 * kSec, "codex started", "codex started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto state = w.make({w.outside}, {.interval_mins = c.interval_mins, .min_gap_secs = 300});
    state->pass(kStarted);
    ASSERT_EQ(w.copies_of(w.outside).size(), 1u);
    EXPECT_TRUE(fs::exists(w.copies_of(w.outside)[0].location + "/index.html"));

    w.t = c.after_ms;
    state->pass(c.reason);
    const auto copies = w.copies_of(w.outside);
    ASSERT_EQ(copies.size(), c.copied ? 2u : 1u);
    if (c.copied) {
      EXPECT_EQ(copies[0].reason, *c.copied);
    }
    EXPECT_THAT(w.tmutil_calls(""), IsEmpty());
    EXPECT_THAT(w.lines, IsEmpty());
  }
}

TEST_F(SnapshotScheduler, VerboseCopiesAreReported) {
  World w;
  auto state = w.make({w.outside}, {}, true);
  state->pass(kStarted);
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(w.lines[0], std::regex(R"(\[snapshots\] .*/work/site \(Quellmark started\) in \d+\.\ds)")))
      << w.lines[0];
}

TEST_F(SnapshotScheduler, TmutilOutcomesDecideTheSnapshot) {
  const struct {
    const char* outcome;
    const char* tmutil;  // empty: the scripted stand-in
    std::optional<std::string> message;
  } cases[] = {
      {"ok", "", std::nullopt},
      {"bad-date", "", "[snapshots] tmutil localsnapshot failed: "},
      {"ok-exit1", "", "[snapshots] tmutil localsnapshot failed: late failure"},
      {"fail", "", "[snapshots] tmutil localsnapshot failed: disk full"},
      {"ok", "/nonexistent/tmutil", "[snapshots] running tmutil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.outcome, c.tmutil));
    World w;
    if (*c.tmutil) w.set_env("QUELLMARK_TEST_TMUTIL", c.tmutil);
    w.script({c.outcome});
    // An APFS root that went away gets no row.
    auto state = w.make({w.home, w.home2}, {}, true);
    fs::remove_all(w.home2);
    state->pass(kStarted);

    const auto apfs = w.apfs_rows();
    if (c.message) {
      EXPECT_THAT(apfs, IsEmpty());
      EXPECT_THAT(w.lines, ElementsAre(*c.message));
    } else {
      const std::string name = "com.apple.TimeMachine." + fake_date(1) + ".local";
      EXPECT_THAT(apfs, ElementsAre(SnapshotRow{apfs.empty() ? 0 : apfs[0].id, static_cast<int64_t>(w.now()), w.home,
                                                "apfs:" + name, kStarted, true}));
      EXPECT_THAT(w.lines, ElementsAre("[snapshots] " + name + " (Quellmark started)"));
    }
  }
}

TEST_F(SnapshotScheduler, ThreeFailuresInARowSwitchToCopiesInTheSamePass) {
  World w;
  w.script({"fail", "fail", "fail"});
  auto state = w.make({w.home, w.outside});
  const std::string failed = "[snapshots] tmutil localsnapshot failed: disk full";

  state->pass(kStarted);
  // A failed attempt holds the next one back like a snapshot would.
  w.t = 5 * kSec;
  state->pass("a started");
  EXPECT_EQ(w.tmutil_calls("localsnapshot").size(), 1u);
  w.t = 15 * kSec;
  state->pass("b started");
  EXPECT_THAT(w.copies_of(w.home), IsEmpty());

  w.t = 25 * kSec;
  state->pass("c started");
  EXPECT_THAT(w.lines, ElementsAre(failed, failed, failed + ": copying the folders instead"));
  const auto home_copies = w.copies_of(w.home);
  ASSERT_EQ(home_copies.size(), 1u);
  EXPECT_EQ(home_copies[0].reason, "c started");
  EXPECT_TRUE(fs::exists(home_copies[0].location + "/a.txt"));

  // From then on the APFS root is copied like any other, and tmutil rests.
  w.t = 10 * kMin;
  ++*w.recorded;
  state->pass("d started");
  state->pass(std::nullopt);
  EXPECT_EQ(w.tmutil_calls("localsnapshot").size(), 3u);
  EXPECT_EQ(w.copies_of(w.home).size(), 2u);
}

TEST_F(SnapshotScheduler, ASuccessBetweenFailuresResetsTheCount) {
  World w;
  w.script({"fail", "fail", "ok", "fail", "fail"});
  auto state = w.make({w.home});
  for (int i = 0; i < 5; ++i) {
    w.t = static_cast<uint64_t>(i) * 10 * kSec;
    state->pass(kStarted);
  }
  EXPECT_EQ(w.tmutil_calls("localsnapshot").size(), 5u);
  EXPECT_EQ(w.apfs_rows().size(), 1u);
  EXPECT_THAT(w.copies_of(w.home), IsEmpty());
  for (const auto& line : w.lines) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("instead")));

  w.t = 50 * kSec;
  state->pass(kStarted);
  EXPECT_EQ(w.apfs_rows().size(), 2u);
}

TEST_F(SnapshotScheduler, ApfsPruningKeepsRecentSlotsAndWhatTripsNeed) {
  World w;
  // The next pass runs on a slot boundary, so that slots are easy to name.
  const int64_t now = (static_cast<int64_t>(w.start_ms) / 600'000 + 1) * 600'000;
  w.t = static_cast<uint64_t>(now) - w.start_ms;
  const int64_t trip = now - 38 * 60'000;
  w.trip(trip);
  w.trip(now - 120 * 60'000);

  w.insert(now - 60'000, w.home, "apfs:" + snap_name(8));       // young
  w.insert(now - 31 * 60'000, w.home, "apfs:" + snap_name(2));  // newest of its slot
  w.insert(now - 37 * 60'000, w.home, "apfs:" + snap_name(5));  // after the trip began
  w.insert(now - 39 * 60'000, w.home, "apfs:" + snap_name(1));  // kept by the trip only
  w.insert(now - 70 * 60'000, w.home, "apfs:" + snap_name(7));
  w.insert(now - 70 * 60'000, w.home2, "apfs:" + snap_name(7));  // the same snapshot, two roots
  w.insert(now - 90 * 60'000, w.home, "apfs:com.apple.TimeMachine.2024-1-2.local");
  w.insert(now - 121 * 60'000, w.home, "apfs:" + snap_name(6));  // before an old trip
  const std::string old_home_copy = w.insert_copy(now - 61 * 60'000, w.home);
  const std::string young_home_copy = w.insert_copy(now - 59 * 60'000, w.home);
  const std::string old_outside_copy = w.insert_copy(now - 120 * 60'000, w.outside);

  // The copy root's old copy is not this session's to prune.
  auto state = w.make({w.home, w.home2});
  w.script({"ok"});
  state->pass("claude started");

  std::vector<std::string> left;
  for (const auto& r : w.rows()) left.push_back(r.location);
  const std::string fresh = "apfs:com.apple.TimeMachine." + fake_date(1) + ".local";
  EXPECT_THAT(left, UnorderedElementsAre(fresh, fresh, "apfs:" + snap_name(8), "apfs:" + snap_name(2),
                                         "apfs:" + snap_name(1), young_home_copy, old_outside_copy));
  EXPECT_FALSE(fs::exists(old_home_copy));
  EXPECT_TRUE(fs::exists(young_home_copy));
  EXPECT_TRUE(fs::exists(old_outside_copy));
  // A name not in tmutil's own shape loses its rows but never reaches tmutil.
  EXPECT_THAT(w.tmutil_calls("deletelocalsnapshots"),
              ElementsAre("deletelocalsnapshots 2023-12-01-000005", "deletelocalsnapshots 2023-12-01-000007",
                          "deletelocalsnapshots 2023-12-01-000006"));
}

TEST_F(SnapshotScheduler, CopiesBeyondKeepAreRemovedSafely) {
  for (const size_t keep : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(keep);
    World w;
    const auto start = static_cast<int64_t>(w.start_ms);
    // A row that points outside "snapshots-cp" is a record only: what it
    // names is no copy, and nothing there is touched.
    const std::string victim = w.outside + "-victim";
    fs::create_directories(victim);
    w.insert(start - 3 * 3'600'000, w.outside, victim);
    const std::string others = w.insert_copy(start - 2 * 3'600'000, w.other);

    auto state = w.make({w.outside}, {.min_gap_secs = 0, .keep = keep});
    for (int i = 0; i < 3; ++i) {
      w.t = static_cast<uint64_t>(i) * kSec;
      state->pass(fmt::format("agent {} started", i));
      // Copies are named by the millisecond; a second copy in the same one
      // would land inside the first.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    auto copies = w.copies_of(w.outside);
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.back().location, victim);
    copies.pop_back();
    ASSERT_EQ(copies.size(), keep);
    if (keep == 2) {
      EXPECT_EQ(copies[0].reason, "agent 2 started");
      EXPECT_EQ(copies[1].reason, "agent 1 started");
    }
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(w.data + "/snapshots-cp")) {
      folders += entry.is_directory() && entry.path().string() != others;
    }
    EXPECT_EQ(folders, keep);
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(others));
    EXPECT_EQ(w.copies_of(w.other).size(), 1u);
  }
}

// Rows the user can write decide nothing: six planted rows dated ten years
// ahead, naming copies that do not exist, would be the newest `keep` if rows
// counted, and every real copy would go. The index keeps the real ones, and
// the verbose log says which rows it ignored. Copies made before marks are
// pruned only in the turn of the newest `keep`, and never a base.
TEST_F(SnapshotScheduler, PlantedRowsRemoveNoCopyAndAreSaidToBeIgnored) {
  World w;
  const auto start = static_cast<int64_t>(w.start_ms);
  const std::string legacy = w.insert_copy(start - 3 * kMin, w.outside, testing::Mark::None);
  const std::string before = w.insert_copy(start - 2 * kMin, w.outside);
  const int64_t ahead = start + 10LL * 365 * 24 * 3'600'000;
  std::vector<int64_t> planted;
  for (int i = 0; i < 6; ++i) {
    planted.push_back(w.insert(ahead + i, w.outside,
                               fmt::format("{}/snapshots-cp/{}-{}", w.data, ahead + i, snapshot_safe_name(w.outside))));
  }
  const int64_t foreign = w.insert(start - kMin, w.outside, w.data + "-other-user/snapshots-cp/1-work_site");

  auto state = w.make({w.outside}, {.min_gap_secs = 0, .keep = 2}, /*verbose=*/true);
  std::vector<std::string> ignored;
  for (const auto& line : w.lines) {
    if (line.find(" ignored: ") != std::string::npos) ignored.push_back(line);
  }
  EXPECT_THAT(ignored,
              ::testing::Contains(fmt::format("[snapshots] row {} ignored: its time is in the future", planted[0])));
  EXPECT_THAT(ignored,
              ::testing::Contains(fmt::format("[snapshots] row {} ignored: it names no copy of this user's", foreign)));
  EXPECT_EQ(ignored.size(), 7u);

  state->pass(std::string("manual"));
  const CopyIndex index = CopyIndex::read(w.data);
  const auto copies = index.of_root(w.outside);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1]->location, before);
  EXPECT_TRUE(copies[0]->complete);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(w.rows().size(), 10u - 1u) << "only the pruned copy's row goes";
}

// A trip left waiting for a decision while its agent keeps starting helpers:
// the copies pile up, yet the one taken before the trip's window stays, and
// undo brings back everything from it.
TEST_F(SnapshotScheduler, APausedTripKeepsItsCopyThroughManyAgentStarts) {
  World w;
  tmp_write(w.outside + "/keep.txt", "keep");
  auto state = w.make({w.outside}, {.interval_mins = 1, .min_gap_secs = 0, .keep = 2});
  state->pass(std::string("Quellmark started"));
  const auto before = w.copies_of(w.outside);
  ASSERT_EQ(before.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  Store writer = open_store(w.db);
  const auto first = static_cast<int64_t>(event::now_ms());
  int64_t ts = first;
  for (const char* name : {"index.html", "keep.txt"}) {
    fs::remove(w.outside + "/" + name);
    FileEvent e;
    e.ts_ms = static_cast<uint64_t>(ts++);
    e.process.pid = testing::kActorPid;
    e.path = w.outside + "/" + name;
    e.op = FileOp::remove();
    Actor actor;
    actor.pid = testing::kActorPid;
    actor.label = "claude";
    writer.push_event(e, actor);
  }
  ASSERT_TRUE(writer.flush());
  TripRow t;
  t.ts_ms = ts;
  t.actor_pid = testing::kActorPid;
  t.actor_label = "claude";
  t.reason = "mass_delete";
  t.first_event_ms = first;
  t.enforced = true;
  t.status = TripStatus::Paused;
  auto trip = writer.insert_trip(t);
  ASSERT_TRUE(trip);

  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w.t = static_cast<uint64_t>(i + 1) * kMin;
    state->pass(i % 3 == 0 ? std::nullopt : std::optional<std::string>("claude started"));
  }
  const auto copies = w.copies_of(w.outside);
  ASSERT_EQ(copies.size(), 3u) << "the newest two and the trip's";
  EXPECT_EQ(copies.back(), before.front());
  EXPECT_TRUE(fs::exists(before.front().location + "/keep.txt"));

  auto report = undo_trip(writer, UndoScope{.copy_home = w.data, .roots = {w.outside}}, *trip, false, std::nullopt);
  ASSERT_TRUE(report) << report.error().full();
  EXPECT_EQ(report->restored, 2u);
  EXPECT_EQ(report->no_snapshot, 0u);
  EXPECT_EQ(TempDir::read(w.outside + "/keep.txt"), "keep");
  EXPECT_EQ(TempDir::read(w.outside + "/index.html"), "<p>");

  // Decided and undone, the trip no longer holds its copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  state->pass(std::string("claude started"));
  EXPECT_EQ(w.copies_of(w.outside).size(), 2u);
}

// Copies whose rows are gone (a new database) are removed once they are older
// than the newest `keep` copies of their root; copies of other roots stay.
TEST_F(SnapshotScheduler, CopiesNoRowNamesArePrunedBeyondKeep) {
  World w;
  auto state = w.make({w.outside}, {.min_gap_secs = 0, .keep = 10});
  for (int i = 0; i < 4; ++i) {
    state->pass(std::string("manual"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto made = w.copies_of(w.outside);  // newest first
  ASSERT_EQ(made.size(), 4u);
  const std::string others = w.insert_copy(static_cast<int64_t>(w.start_ms) - 5'000, w.other);
  Store writer = open_store(w.db);
  for (size_t i : {1u, 2u, 3u}) ASSERT_TRUE(writer.delete_snapshot(made[i].id));

  auto pruner = w.make({w.outside}, {.min_gap_secs = 0, .keep = 3});
  pruner->pass(std::string("manual"));
  // Newest first on disk: the new copy, made[0] (named), made[1] (no row, but
  // within the newest three), then made[2] and made[3], orphans beyond keep.
  EXPECT_TRUE(fs::exists(made[0].location));
  EXPECT_TRUE(fs::exists(made[1].location));
  EXPECT_FALSE(fs::exists(made[2].location));
  EXPECT_FALSE(fs::exists(made[3].location));
  EXPECT_TRUE(fs::exists(others));
}

TEST_F(SnapshotScheduler, DrivePassesEachReasonInOrderTicksAndEndsWhenClosed) {
  World w;
  auto state = w.make({w.outside}, {.interval_mins = 1, .min_gap_secs = 0, .keep = 1000});
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("first"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(tx.send("second"));

  std::thread thread([&, rx = std::move(rx)]() mutable { scheduler::drive(rx, *state, std::chrono::milliseconds(5)); });
  // Let triggered passes run, then move the clock past the interval so that
  // the next tick copies on schedule.
  EXPECT_TRUE(testing::eventually("the two triggered copies", [&] { return w.copies_of(w.outside).size() >= 2; }));
  w.t = 2 * kMin;
  EXPECT_TRUE(testing::eventually("the scheduled copy", [&] { return w.copies_of(w.outside).size() >= 3; }));
  { auto closing = std::move(tx); }
  thread.join();

  std::vector<std::string> reasons;
  for (const auto& r : w.copies_of(w.outside)) reasons.push_back(r.reason);
  // Copies carry the real time while the clock jumped ahead, so ticks may
  // copy more than once before the channel closes.
  ASSERT_GE(reasons.size(), 3u);
  EXPECT_THAT(std::vector(reasons.end() - 3, reasons.end()), ElementsAre("scheduled", "second", "first"));
  EXPECT_THAT(std::vector(reasons.begin(), reasons.end() - 2), ::testing::Each("scheduled"));
}

// The database is the user's file: locked, damaged or replaced, it must not
// keep the copies from being made. That it cannot be opened is said once.
TEST_F(SnapshotScheduler, CopiesGoOnWithoutADatabase) {
  World w;
  const std::string blocker = w.data + "-file";
  { std::ofstream(blocker) << "x"; }
  auto [tx, rx] = make_channel<std::string>();
  ::testing::internal::CaptureStderr();
  std::thread thread([&, rx = std::move(rx)]() mutable {
    snapshot_loop(std::move(rx), blocker + "/quellmark.db", {w.outside}, w.data, w.recorded, {.min_gap_secs = 0},
                  LeaveOut{}, std::nullopt, false);
  });
  const auto copies = [&] {
    const CopyIndex index = CopyIndex::read(w.data);
    return index.of_root(w.outside).size();
  };
  ASSERT_TRUE(tx.send("first"));
  EXPECT_TRUE(testing::eventually("a copy of the first reason", [&] { return copies() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(tx.send("second"));
  EXPECT_TRUE(testing::eventually("a copy of the second reason", [&] { return copies() == 2; }));
  { auto closing = std::move(tx); }
  thread.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("[snapshots] database unavailable: "));
  const std::string said = "database unavailable";
  EXPECT_EQ(err.find(said, err.find(said) + said.size()), std::string::npos) << err;
  const CopyIndex index = CopyIndex::read(w.data);
  EXPECT_TRUE(index.of_root(w.outside).front()->complete);
  std::filesystem::remove(blocker);
}

TEST(SnapshotSchedulerItalian, SpeaksItalian) {
  testing::expect_in_language(Lang::It, []() -> std::string {
    World w;
    w.script({"fail", "fail", "fail"});
    auto state = w.make({w.home, w.outside}, {.interval_mins = 1});
    for (int i = 0; i < 3; ++i) {
      w.t = static_cast<uint64_t>(i) * 10 * kSec;
      state->pass("avvio di Quellmark");
    }
    w.t = 2 * kMin;
    state->pass(std::nullopt);
    const std::string failed = "[istantanee] tmutil localsnapshot failed: disk full";
    const std::vector<std::string> want{failed, failed, failed + ": uso le copie delle cartelle"};
    if (w.lines != want) return fmt::format("messages: {}", fmt::join(w.lines, " | "));
    const auto copies = w.copies_of(w.home);
    if (copies.size() != 2 || copies[0].reason != "periodica") return "no scheduled copy";
    return "";
  });
}

}  // namespace
}  // namespace quellmark
