/*
 * Tests how stored trips and timeline events become text, and the commands that print them.
 * `format_when` gives a UTC clock time plus an age, truncated to the largest whole unit.
 * `trips_report` and `timeline_report` lay rows out in padded fields and escape control
 * characters. `timeline_events` queries a real Store built by `timeline_fixture`, which the
 * command test reuses so both see the same five events and one trip. `run_trips` and
 * `run_timeline` are run with stdout captured, once in each process language.
 */
#include "engine/commands/listing.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event.h"
#include "core/tree.h"
#include "tests/support/event_rows.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using quellmark::testing::agent;
using quellmark::testing::expect_in_language;
using quellmark::testing::file_event;
using quellmark::testing::TempDir;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kT = 1'700'000'000'000;
// Five minutes later: every row at kT reads "5m ago".
constexpr uint64_t kNow = kT + 5 * 60'000;

// Each age is truncated to its unit, never rounded: 3'599'999 ms reads 59m and 3'600'000 reads 1h.
// The first case is 3'723'000 ms after the epoch, which is 1h 2m 3s, so it shows 01:02:03; its age
// of 59'999 ms falls just short of a minute and reads 59s. Only the day unit differs between
// languages: d in English, g in Italian.
TEST(FormatWhen, ClockAndAgeInBothLanguages) {
  struct Case {
    int64_t ts;
    uint64_t now;
    const char* en;
    const char* it;
  };
  const Case cases[] = {
      {3'723'000, 3'723'000 + 59'999, "01:02:03 UTC (59s ago)", "01:02:03 UTC (59s fa)"},
      {kT, kT + 60'000, "22:13:20 UTC (1m ago)", "22:13:20 UTC (1m fa)"},
      {kT, kT + 3'599'999, "22:13:20 UTC (59m ago)", "22:13:20 UTC (59m fa)"},
      {kT, kT + 3'600'000, "22:13:20 UTC (1h ago)", "22:13:20 UTC (1h fa)"},
      {kT, kT + 86'399'999, "22:13:20 UTC (23h ago)", "22:13:20 UTC (23h fa)"},
      {kT, kT + 86'400'000, "22:13:20 UTC (1d ago)", "22:13:20 UTC (1g fa)"},
      {kT, kT + 10 * 86'400'000ull, "22:13:20 UTC (10d ago)", "22:13:20 UTC (10g fa)"},
      // A time in the future, and an unreadable clock, have no age.
      {kT + 1'000, kT, "22:13:21 UTC (0s ago)", "22:13:21 UTC (0s fa)"},
      {kT, 0, "22:13:20 UTC (0s ago)", "22:13:20 UTC (0s fa)"},
      // A damaged row before 1970 still reads as a clock time.
      {-1'000, 1'000, "23:59:59 UTC (2s ago)", "23:59:59 UTC (2s fa)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_when(c.ts, Lang::En, c.now), c.en);
    EXPECT_EQ(format_when(c.ts, Lang::It, c.now), c.it);
  }
}

// Every trip row is fixed at kT with actor pid 4242 and 200 events in a 10 s window. Only the id,
// reason, offender executable and status vary. The status goes through `trip_status_from_word`, so
// an unknown stored word such as "weird" is tested as well.
TripRow trip_row(int64_t id, std::string reason, std::string offender_exe, std::string_view status) {
  TripRow t;
  t.id = id;
  t.ts_ms = kT;
  t.actor_pid = 4242;
  t.actor_label = "claude";
  t.actor_exe = "/usr/local/bin/claude";
  t.offender_pid = 4300;
  t.offender_exe = std::move(offender_exe);
  t.reason = std::move(reason);
  t.count = 200;
  t.window_secs = 10;
  t.first_event_ms = kT - 3'000;
  t.enforced = true;
  t.status = trip_status_from_word(status);
  return t;
}

// The id fills a 5-character field plus one space: "#7" gets three spaces of padding and a
// separator, while "#12345" is six characters, so it prints whole with just the separator. Only
// the exact reason mass_delete reads as deletions; "Mass_Delete", which differs only in case,
// reads as moves. The command is the last path element ("/bin/rm" gives rm, bare "find" stays
// find), and an empty name or one ending in a slash shows as unknown.
TEST(TripsReport, LinesInBothLanguages) {
  const std::vector<TripRow> rows = {
      trip_row(12345, "mass_delete", "/bin/rm", "paused"),
      trip_row(7, "mass_rename", "", "undone"),
      trip_row(6, "Mass_Delete", "/usr/bin/", "stopped"),
      trip_row(5, "mass_delete", "find", "weird"),
  };
  EXPECT_EQ(listing::trips_report(rows, Lang::En, kNow),
            "#12345 22:13:20 UTC (5m ago)  claude (pid 4242) · 200 deletions in 10s · command rm · status: paused\n"
            "#7    22:13:20 UTC (5m ago)  claude (pid 4242) · 200 moves in 10s · command unknown · status: undone\n"
            "#6    22:13:20 UTC (5m ago)  claude (pid 4242) · 200 moves in 10s · command unknown · status: stopped\n"
            "#5    22:13:20 UTC (5m ago)  claude (pid 4242) · 200 deletions in 10s · command find · status: unknown\n");
  EXPECT_EQ(
      listing::trips_report(rows, Lang::It, kNow),
      "#12345 22:13:20 UTC (5m fa)  claude (pid 4242) · 200 cancellazioni in 10s · comando rm · stato: in pausa\n"
      "#7    22:13:20 UTC (5m fa)  claude (pid 4242) · 200 spostamenti in 10s · comando sconosciuto · stato: "
      "annullato\n"
      "#6    22:13:20 UTC (5m fa)  claude (pid 4242) · 200 spostamenti in 10s · comando sconosciuto · stato: "
      "terminato\n"
      "#5    22:13:20 UTC (5m fa)  claude (pid 4242) · 200 cancellazioni in 10s · comando find · stato: sconosciuto\n");
}

// Checks each of the five stored status words against its Italian wording, then the empty list.
TEST(TripsReport, ItalianStatusWordsAndEmptyList) {
  const std::pair<const char*, const char*> words[] = {
      {"undone", "annullato"}, {"paused", "in pausa"},   {"observed", "osservato"},
      {"resumed", "ripreso"},  {"stopped", "terminato"},
  };
  for (const auto& [stored, shown] : words) {
    // A one-row report, so only the end of the line is compared.
    std::string line = listing::trips_report({trip_row(1, "mass_delete", "rm", stored)}, Lang::It, kNow);
    EXPECT_TRUE(line.ends_with(std::string("stato: ") + shown + "\n")) << line;
  }
  // An empty list prints a sentence in each language, not an empty string as the timeline does.
  EXPECT_EQ(listing::trips_report({}, Lang::En, kNow), "No trips so far.\n");
  EXPECT_EQ(listing::trips_report({}, Lang::It, kNow), "Nessun intervento finora.\n");
}

// The braces fill EventRow in declaration order. Only the op, label, pid, path and optional rename
// target vary; every row is at kT.
EventRow event_row(std::string op, std::string label, uint32_t pid, std::string path,
                   std::optional<std::string> to = std::nullopt) {
  return EventRow{
      kT,           10,          "/bin/rm", pid, std::move(label), std::move(op), std::move(path), std::move(to),
      std::nullopt, std::nullopt};
}

// The "label:pid" field is 14 characters wide, followed by one space: "claude:4242" is 11
// characters, so it gets 3 spaces plus the separator.
TEST(TimelineReport, FieldsPadByCharactersAndRenamesShowTheTarget) {
  const std::vector<EventRow> rows = {
      event_row("delete", "claude", 4242, "/w/a"),
      event_row("rename", "claude", 4242, "/w/b", "/w/c"),
      // Wider than its field: printed whole, the rest pushed right.
      event_row("create", "a-very-long-agent", 123, "/w/d"),
      // Seven characters, eight bytes: padded by characters.
      event_row("modify", "caffè", 7, "/w/e"),
  };
  EXPECT_EQ(listing::timeline_report(rows, Lang::En, kNow),
            "22:13:20 UTC (5m ago)  delete  claude:4242    /w/a\n"
            "22:13:20 UTC (5m ago)  rename  claude:4242    /w/b -> /w/c\n"
            "22:13:20 UTC (5m ago)  create  a-very-long-agent:123 /w/d\n"
            "22:13:20 UTC (5m ago)  modify  caffè:7        /w/e\n");
  // An empty timeline prints nothing at all.
  EXPECT_EQ(listing::timeline_report({}, Lang::En, kNow), "");
}

// Every text of a row is the agent's to choose: a listing shows control
// characters escaped, C1 included.
TEST(Listings, EscapeControlCharactersFromTheDatabase) {
  // The control character sits inside the command's last path element, so it reaches the output
  // and must come out escaped.
  TripRow trip = trip_row(3, "mass_delete", "/bin/\x1b[2Jrm", "paused");
  trip.actor_label =
      "cl\xc2\x9b"
      "aude";
  EXPECT_EQ(listing::trips_report({trip}, Lang::En, kNow),
            "#3    22:13:20 UTC (5m ago)  cl\\u{9b}aude (pid 4242) · 200 deletions in 10s · command \\u{1b}[2Jrm · "
            "status: paused\n");
  EXPECT_EQ(listing::timeline_report({event_row("rename", "x\x07", 1, "/w/\x1b]0;t\x07", "/w/\nb")}, Lang::En, kNow),
            "22:13:20 UTC (5m ago)  rename  x\\u{07}:1      /w/\\u{1b}]0;t\\u{07} -> /w/\\u{0a}b\n");
}

// Actor 50 tripped with its window starting at 200 and went on deleting
// afterwards; actor 60 worked in between.
Store timeline_fixture(const std::string& data_dir) {
  // This helper is not a test body, so an ASSERT cannot stop it; it aborts on any setup failure
  // instead.
  auto store = Store::open(data_dir + "/quellmark.db");
  if (!store) std::abort();
  Actor tripped = agent(50, "claude");
  Actor other = agent(60, "codex");
  // The event at 100 comes before the trip's window, which starts at 200. The event at 250 belongs
  // to the other actor, and the one at 400 comes after the trip's time of 300.
  store->push_event(file_event(100, 10, FileOp::remove(), "/before-window"), tripped);
  store->push_event(file_event(200, 10, FileOp::remove(), "/first"), tripped);
  store->push_event(file_event(250, 10, FileOp::remove(), "/other"), other);
  store->push_event(file_event(300, 10, FileOp::remove(), "/second"), tripped);
  store->push_event(file_event(400, 10, FileOp::remove(), "/after-trip"), tripped);
  // The pushed events are flushed to the database before the trip is inserted and before anything
  // reads them back.
  if (!store->flush()) std::abort();
  // The id is left for the store to assign; the tests read this trip back as number 1. Count and
  // window stay zero, which is why the command test expects "0 deletions in 0s".
  TripRow t;
  t.ts_ms = 300;
  t.actor_pid = 50;
  t.actor_label = "claude";
  t.first_event_ms = 200;
  t.reason = "mass_delete";
  t.status = TripStatus::Paused;
  if (!store->insert_trip(t)) std::abort();
  return std::move(*store);
}

// An error result gives an empty list, so callers assert success first to tell "failed" from "no
// rows".
std::vector<std::string> paths_of(const Result<std::vector<EventRow>>& rows) {
  std::vector<std::string> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.path);
  }
  return out;
}

// Without a trip, the last `limit` events of all actors come back oldest first: a limit of 2 gives
// /second then /after-trip. With trip 1, only actor 50's events from its first event at 200 onward
// count. That drops /before-window and /other but keeps /after-trip, even though it comes after
// the trip. A limit of 0 returns nothing.
TEST(TimelineEvents, LatestOfAllActorsOrATripsActorOldestFirst) {
  TempDir dir;
  Store store = timeline_fixture(dir.path());
  struct Case {
    uint64_t limit;
    std::optional<int64_t> trip;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {50, std::nullopt, {"/before-window", "/first", "/other", "/second", "/after-trip"}},
      {2, std::nullopt, {"/second", "/after-trip"}},
      {50, 1, {"/first", "/second", "/after-trip"}},
      {2, 1, {"/second", "/after-trip"}},
      {0, 1, {}},
  };
  for (const Case& c : cases) {
    auto rows = listing::timeline_events(store, c.limit, c.trip);
    ASSERT_TRUE(rows) << rows.error().full();
    EXPECT_EQ(paths_of(rows), c.paths) << "limit " << c.limit << (c.trip ? " with the trip" : "");
  }
}

// Returns an empty string when the command succeeds and prints exactly `wanted`, otherwise text
// that says why.
std::string expect_output(const std::function<Result<void>()>& command, const std::string& wanted) {
  ::testing::internal::CaptureStdout();
  auto result = command();
  // Capture is ended before the result is looked at, so it is ended on a failure too.
  std::string out = ::testing::internal::GetCapturedStdout();
  if (!result) return "failed: " + result.error().full();
  if (out != wanted) return "printed:\n" + out + "wanted:\n" + wanted;
  return {};
}

// Only the top message is compared; the causes below it are ignored.
std::string expect_error(const std::function<Result<void>()>& command, const std::string& wanted) {
  auto result = command();
  if (result) return "succeeded";
  if (result.error().message() != wanted) return "error: " + result.error().full();
  return {};
}

// `expect_in_language` sets the process language, and each run's lambda returns its first
// mismatch. The steps are: no database, where both commands report that no data exists; an empty
// database; the fixture's rows; and finally a trip number that does not exist.
TEST(ListingCommands, PrintTheDatabaseInTheProcessLanguage) {
  struct Case {
    Lang lang;
    const char* no_trips;
    const char* trip_line_tail;
    const char* no_data;
    const char* trip_not_found;
  };
  const Case cases[] = {
      {Lang::En, "No trips so far.\n", " · 0 deletions in 0s · command unknown · status: paused\n",
       "no data yet: start `sudo quellmark watch` first", "trip not found"},
      {Lang::It, "Nessun intervento finora.\n", " · 0 cancellazioni in 0s · comando sconosciuto · stato: in pausa\n",
       "nessun dato ancora: avvia prima `sudo quellmark watch`", "intervento non trovato"},
  };
  for (const Case& c : cases) {
    expect_in_language(c.lang, [&c]() -> std::string {
      TempDir dir;
      std::string data = dir.path();
      // The fresh temporary folder holds no database yet.
      if (auto e = expect_error([&] { return run_trips(data, 20); }, c.no_data); !e.empty()) return e;
      if (auto e = expect_error([&] { return run_timeline(data, 50, 1); }, c.no_data); !e.empty()) {
        return e;
      }
      { auto empty = Store::open(data + "/quellmark.db"); }
      if (auto e = expect_output([&] { return run_trips(data, 20); }, c.no_trips); !e.empty()) return e;
      if (auto e = expect_output([&] { return run_timeline(data, 50, std::nullopt); }, ""); !e.empty()) {
        return e;
      }

      { Store store = timeline_fixture(data); }
      // Built with `format_when`'s own defaults rather than a fixed string, because the age
      // depends on the current clock.
      std::string when = format_when(300);
      // "#1" padded to five characters, plus the separator.
      std::string trips = "#1    " + when + "  claude (pid 50)" + c.trip_line_tail;
      if (auto e = expect_output([&] { return run_trips(data, 20); }, trips); !e.empty()) return e;
      std::string timeline = format_when(300) + "  delete  claude:50      /second\n" + format_when(400) +
                             "  delete  claude:50      /after-trip\n";
      // Trip 1 with a limit of 2 keeps actor 50's last two events.
      if (auto e = expect_output([&] { return run_timeline(data, 2, 1); }, timeline); !e.empty()) {
        return e;
      }
      // The fixture inserts only one trip, so trip 2 is not found.
      return expect_error([&] { return run_timeline(data, 50, 2); }, c.trip_not_found);
    });
  }
}

}  // namespace
}  // namespace quellmark
