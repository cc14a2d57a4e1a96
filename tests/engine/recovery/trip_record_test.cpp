/*
 * Checks the on-disk trip journal and the in-memory TripRecords that feeds it. The journal tests
 * write a record through journal::Writer, append to it, and read it back with journal::read. They
 * then damage the file to show that a read keeps only the leading events it can verify, and says
 * from when events may be missing. The TripRecords tests feed rows through note(), freeze an
 * actor's window with on_trip(), and check what carry(), take(), forget(), adopt() and
 * write_journals() leave in memory and on disk, including under the event bound set through
 * Limits.
 */
#include "engine/recovery/trip_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/recovery/trip_journal.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// Rows under kAgent belong to the tripped actor; rows under kOther belong to another actor, and
// some of them carry the agent's own process pids.
constexpr uint32_t kAgent = 100;
constexpr uint32_t kOther = 200;

// Builds one sensor row; `to` is the rename target and stays empty for every other op. The op word
// ("create", "delete", "rename") ends up as a KeptEvent::Op, as the expected records show.
EventRow row(uint32_t actor, uint32_t pid, int64_t ts, const char* op, const std::string& path,
             std::optional<std::string> to = std::nullopt) {
  EventRow r;
  r.ts_ms = ts;
  r.pid = pid;
  r.actor_pid = actor;
  r.op = op;
  r.path = path;
  r.path_to = std::move(to);
  return r;
}

// A record with one event of each kept op, plus a root and an event path holding bytes that are
// not UTF-8, so the journal must carry names as raw bytes; left_out = 3 is a count the round trip
// must keep.
TripRecord sample_record(int64_t id = 7) {
  TripRecord r;
  r.id = id;
  r.actor_pid = kAgent;
  r.ts_ms = 2000;
  r.first_event_ms = 1000;
  r.roots = {"/w/proj", "/w/b\xff"};
  r.events = {{1000, 101, KeptEvent::Op::Create, "/w/proj/new", ""},
              {1001, 101, KeptEvent::Op::Delete, "/w/proj/n\xfeot-utf8", ""},
              {1002, 102, KeptEvent::Op::Rename, "/w/proj/a", "/tmp/a"}};
  r.left_out = 3;
  return r;
}

// A home folder with mode 0700; file() gives the path home/undo-journal/<id>.trip, where the
// journal for a trip id lives.
struct JournalHome {
  TempDir tmp;
  std::string home = tmp / "home";
  JournalHome() {
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
  }
  std::string file(int64_t id) const { return home + "/undo-journal/" + std::to_string(id) + ".trip"; }
};

TEST(UndoJournal, ReadsBackTheRecordWrittenAndAppendedTo) {
  JournalHome j;
  TripRecord r = sample_record();
  auto writer = journal::Writer::create(j.home, r);
  ASSERT_TRUE(writer) << writer.error().full();
  EXPECT_EQ(journal::read(j.home, 7), r);

  // The grown record is appended with 3, the number of events in the first write, and must read
  // back equal to the record as it now stands, missing_from_ms included.
  r.events.push_back({1003, 101, KeptEvent::Op::Delete, "/w/proj/late", ""});
  r.left_out = 4;
  r.missing_from_ms = 1003;
  ASSERT_TRUE((*writer)->append(r, 3));
  EXPECT_EQ(journal::read(j.home, 7), r);
  // window_starts maps each journaled trip id to its first_event_ms, here 7 to 1000.
  EXPECT_EQ(journal::window_starts(j.home), (std::map<int64_t, int64_t>{{7, 1000}}));

  struct stat st {};
  ASSERT_EQ(::stat((j.home + "/undo-journal").c_str(), &st), 0);
  // The journal folder is created private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  journal::remove(j.home, 7);
  // After remove, reading the trip gives no record rather than an error.
  EXPECT_EQ(journal::read(j.home, 7), std::nullopt);
}

// A journal cut short reads as the part that was written, and says from when
// events may be missing; anything not written by this engine reads as none.
TEST(UndoJournal, ATornOrForeignJournalGivesWhatItCanProve) {
  JournalHome j;
  const TripRecord r = sample_record();
  ASSERT_TRUE(journal::Writer::create(j.home, r));
  // The length of an undamaged journal; every damage case cuts or changes bytes measured from it.
  const auto size = fs::file_size(j.file(7));
  // The whole file, up to the end of the third event, minus its counters.
  std::string whole;
  {
    std::ifstream in(j.file(7), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The byte length of what follows the third event; the cut cases measure back from the file's
  // end or from third_event_end.
  const size_t counters = 4 + 1 + 17 + 8;
  const size_t third_event_end = size - counters;

  // events is how many leading events a read must return, or nullopt when it must give no record;
  // missing_from is the time from which the read record says events may be missing.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::optional<size_t> events;  // none: no record at all
    std::optional<int64_t> missing_from;
  };
  // Overwrites the journal file with exactly these bytes, truncating it first.
  const auto write = [&](const std::string& bytes) { std::ofstream(j.file(7), std::ios::binary) << bytes; };
  // Worked cases: cutting 3 bytes from the end loses only the counters, so all 3 events survive
  // and missing_from is 1002, the last kept event's time; cutting inside the third event keeps 2
  // and reports from 1001; one changed byte in the second event keeps only the first and reports
  // from 1000. A cut header, another trip's id, a symlink, a second hard link or foreign bytes all
  // read as no record.
  const Case cases[] = {
      {"whole", [] {}, 3, std::nullopt},
      {"cut inside its counters", [&] { write(whole.substr(0, size - 3)); }, 3, 1002},
      {"cut inside the third event", [&] { write(whole.substr(0, third_event_end - 5)); }, 2, 1001},
      {"a byte of the second event changed",
       [&] {
         std::string bad = whole;
         // XOR with 0x20 flips one bit of a byte inside the second event, so its bytes no longer
         // match what was written.
         bad[third_event_end - 49 - 20] ^= 0x20;
         write(bad);
       },
       1, 1000},
      {"cut inside its header", [&] { write(whole.substr(0, 20)); }, std::nullopt, std::nullopt},
      {"another trip's journal under this number",
       [&] {
         fs::remove(j.file(7));
         // Trip 8's journal moved to trip 7's name is well formed but names another trip, so
         // reading trip 7 must refuse it.
         ASSERT_TRUE(journal::Writer::create(j.home, sample_record(8)));
         fs::rename(j.file(8), j.file(7));
       },
       std::nullopt, std::nullopt},
      {"a link planted at its name",
       [&] {
         const std::string elsewhere = j.tmp / "elsewhere.trip";
         write(whole);
         fs::rename(j.file(7), elsewhere);
         // The name becomes a symlink to an intact journal elsewhere; read must not follow it.
         fs::create_symlink(elsewhere, j.file(7));
       },
       std::nullopt, std::nullopt},
      {"a second name",
       [&] {
         write(whole);
         // The journal now has a link count of 2, and a journal with a second name reads as none.
         fs::create_hard_link(j.file(7), j.tmp / "second");
       },
       std::nullopt, std::nullopt},
      {"garbage", [&] { write("not a journal at all"); }, std::nullopt, std::nullopt},
  };
  // Each case starts from a fresh intact file with no second hard link, so damage from one case
  // cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(j.file(7));
    fs::remove(j.tmp / "second");
    write(whole);
    c.damage();
    const auto read = journal::read(j.home, 7);
    ASSERT_EQ(read.has_value(), c.events.has_value());
    if (!read) continue;
    ASSERT_EQ(read->events.size(), *c.events);
    // Events read are compared through owned() with the leading events of the original record.
    for (size_t i = 0; i < read->events.size(); ++i) EXPECT_EQ(read->events[i].owned(), r.events[i].owned());
    EXPECT_EQ(read->missing_from_ms, c.missing_from);
    // Roots are expected to survive every damage that still leaves a record.
    EXPECT_EQ(read->roots, r.roots);
  }
}

// What a record holds: the actor's events since its window began, nobody
// else's, those that follow until the undo, and a count of its processes'
// events recorded under another actor.
TEST(TripRecords, FreezeTheActorsWindowAndFollowItUntilTheUndo) {
  JournalHome j;
  TripRecords records(j.home, {"/w"});
  // Its time, 900, is before the window start of 1000 given to on_trip, so this event is left out
  // of the record.
  records.note(row(kAgent, 101, 900, "delete", "/w/before-the-window"));
  records.note(row(kAgent, 101, 1000, "create", "/w/new"));
  // kOther with the agent's pid 101 is not kept but counted in left_out, as is pid 102 at 1005;
  // pid 300 never belongs to the actor, so its rows are neither kept nor counted, giving left_out
  // = 2.
  records.note(row(kOther, 101, 1001, "delete", "/w/split"));
  records.note(row(kOther, 300, 1002, "delete", "/w/someone-else"));
  records.note(row(kAgent, 102, 1003, "rename", "/w/a", "/tmp/a"));
  // Trip id 1, the actor, the trip's time 1003 and the window start 1000, as ts_ms and
  // first_event_ms of the expected record show.
  records.on_trip(1, kAgent, 1003, 1000);
  // After the trip, the actor's events keep joining the record until it is taken.
  records.note(row(kAgent, 101, 1004, "delete", "/w/after"));
  records.note(row(kOther, 102, 1005, "delete", "/w/split-later"));
  records.note(row(kOther, 300, 1006, "delete", "/w/someone-else-later"));
  records.write_journals();

  const TripRecord expected{.id = 1,
                            .actor_pid = kAgent,
                            .ts_ms = 1003,
                            .first_event_ms = 1000,
                            .roots = {"/w"},
                            .events = {{1000, 101, KeptEvent::Op::Create, "/w/new", ""},
                                       {1003, 102, KeptEvent::Op::Rename, "/w/a", "/tmp/a"},
                                       {1004, 101, KeptEvent::Op::Delete, "/w/after", ""}},
                            .left_out = 2,
                            .missing_until_ms = std::nullopt,
                            .missing_from_ms = std::nullopt};
  EXPECT_EQ(journal::read(j.home, 1), expected);
  // carry leaves the record in place; take removes it, so a second take gives nullptr.
  const auto carried = records.carry(1);
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, expected);
  const auto taken = records.take(1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, expected);
  EXPECT_EQ(records.take(1), nullptr);
  // The journal stays until the undo has done its work.
  EXPECT_TRUE(journal::read(j.home, 1));
}

TEST(TripRecords, AResumedActorKeepsItsWindowAndAStoppedOneLosesIt) {
  JournalHome j;
  TripRecords records(j.home, {"/w"});
  records.note(row(kAgent, 101, 1000, "delete", "/w/a"));
  records.on_trip(1, kAgent, 1000, 1000);
  // forget with actor_goes_on true drops the trip and its journal but keeps the actor's window, so
  // trip 2 with window start 1000 holds both deletions.
  records.forget(1, /*actor_goes_on=*/true);
  EXPECT_EQ(journal::read(j.home, 1), std::nullopt);
  records.note(row(kAgent, 101, 1100, "delete", "/w/b"));
  records.on_trip(2, kAgent, 1100, 1000);
  const auto second = records.take(2);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->events.to_vector(), ElementsAre(KeptEvent{1000, 101, KeptEvent::Op::Delete, "/w/a", ""},
                                                      KeptEvent{1100, 101, KeptEvent::Op::Delete, "/w/b", ""}));

  records.note(row(kAgent, 101, 1200, "delete", "/w/c"));
  // Here forget with actor_goes_on false drops the actor's window too, so nothing stays held and
  // take finds no record.
  records.on_trip(3, kAgent, 1200, 1200);
  records.forget(3, /*actor_goes_on=*/false);
  EXPECT_EQ(records.events_held(), 0u);
  EXPECT_EQ(records.take(3), nullptr);
}

// A journal that cannot be kept (root's folder is not root's alone) is said
// once, through the hook, and costs the trip nothing but the journal: the
// undo in this loop still has the whole record.
TEST(TripRecords, AJournalThatCannotBeKeptIsToldAndTheRecordStaysWhole) {
  JournalHome j;
  // Mode 0777 lets anyone write the home folder, so the journal must not be kept there.
  ASSERT_EQ(::chmod(j.home.c_str(), 0777), 0);
  std::vector<std::string> said;
  // The hook collects each line it is told; Limits{} keeps the default bounds.
  TripRecords records(j.home, {"/w"}, TripRecords::Limits{}, [&](std::string_view line) { said.emplace_back(line); });
  records.note(row(kAgent, 101, 1000, "delete", "/w/a"));
  records.on_trip(4, kAgent, 1001, 1000);
  records.note(row(kAgent, 101, 1002, "delete", "/w/b"));
  records.write_journals();

  ASSERT_EQ(said.size(), 1u);
  // The single line names the trip id, 4, between spaces.
  EXPECT_THAT(said[0], ::testing::HasSubstr(" 4 ")) << "names the trip";
  EXPECT_FALSE(fs::exists(j.file(4)));
  const auto taken = records.take(4);
  ASSERT_TRUE(taken);
  // Both events, one before and one after the trip, stay in memory though no journal was written.
  EXPECT_EQ(taken->events.size(), 2u);
}

// A storm of a hundred thousand events is kept whole; past the bound the
// oldest events of the windows go first, then a trip stops growing, and each
// record says where it falls short.
TEST(TripRecords, MemoryIsBoundedAndRecordsSayWhereTheyFallShort) {
  {
    // An empty home writes no journal; only the memory side is tested.
    TripRecords records("", {"/w"});
    for (int i = 0; i < 100'000; ++i) {
      // Times rise by one ms per hundred events, from 1000 to 1999, all inside the window starting
      // at 1000.
      records.note(row(kAgent, 101, 1000 + i / 100, "delete", "/w/project/src/module/file-" + std::to_string(i)));
    }
    records.on_trip(1, kAgent, 2000, 1000);
    const auto taken = records.take(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->events.size(), 100'000u);
    EXPECT_EQ(taken->missing_until_ms, std::nullopt);
    EXPECT_EQ(taken->missing_from_ms, std::nullopt);
  }
  // max_events of 1000 against 3000 agent rows and 500 of another actor forces old events out
  // before the trip; the 3000 rows after it force the trip to stop growing.
  TripRecords records("", {"/w"}, {.max_events = 1000});
  for (int i = 0; i < 3000; ++i) records.note(row(kAgent, 101, 1000 + i, "delete", "/w/f" + std::to_string(i)));
  for (int i = 0; i < 500; ++i) records.note(row(kOther, 300, 1000 + i, "create", "/w/o" + std::to_string(i)));
  EXPECT_LE(records.events_held(), 1000u);
  records.on_trip(1, kAgent, 4000, 1000);
  for (int i = 0; i < 3000; ++i) records.note(row(kAgent, 101, 4000 + i, "delete", "/w/g" + std::to_string(i)));
  EXPECT_LE(records.events_held(), 1000u);
  const auto taken = records.take(1);
  ASSERT_TRUE(taken);
  ASSERT_FALSE(taken->events.empty());
  ASSERT_TRUE(taken->missing_until_ms);
  // Dropped old events put missing_until_ms before the first kept event; later rows not added put
  // missing_from_ms after the last kept one.
  EXPECT_LT(*taken->missing_until_ms, taken->events.front().ts_ms);
  ASSERT_TRUE(taken->missing_from_ms);
  EXPECT_GT(*taken->missing_from_ms, taken->events.back().ts_ms);
}

// A trip carried to a later loop without its record in memory (a restart of
// the service) takes it up from the journal, and goes on adding to it.
TEST(TripRecords, AnAdoptedTripGoesOnFromItsJournal) {
  JournalHome j;
  {
    // first goes out of scope after on_trip, leaving only the trip's journal on disk, as a
    // restarted service would find it.
    TripRecords first(j.home, {"/w"});
    first.note(row(kAgent, 101, 1000, "delete", "/w/a"));
    first.on_trip(5, kAgent, 1000, 1000);
  }
  TripRecords later(j.home, {"/w"});
  // With nullptr there is no record in memory, so trip 5 is taken from its journal; the later row
  // joins it, making two events.
  later.adopt(5, nullptr);
  later.note(row(kAgent, 101, 1500, "delete", "/w/b"));
  later.write_journals();
  const auto journaled = journal::read(j.home, 5);
  ASSERT_TRUE(journaled);
  EXPECT_EQ(journaled->events.size(), 2u);
  const auto taken = later.take(5);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *journaled);
}

}  // namespace
}  // namespace quellmark
