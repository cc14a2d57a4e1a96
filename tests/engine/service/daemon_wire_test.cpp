// The control socket's requests and replies, and what `status`, `decide` and
// `reload` read and change in the service's shared state.
#include "engine/service/control_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/store/store.h"
#include "engine/users/users.h"
#include "tests/engine/recovery/copy_fixture.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Each line must parse to exactly the request shown. The cases show that blank space around the
// object (tab, CR) is accepted, fields may come in any order, and unknown fields such as "extra"
// are ignored. The `choice` text is passed through untouched, even "Kill" or an empty string,
// because checking it is left to `decide`. `trip` accepts negative values and the full signed
// 64-bit range up to INT64_MAX.
TEST(ParseRequest, ReadsTheThreeRequests) {
  struct Case {
    const char* line;
    Request want;
  };
  const Case cases[] = {
      {R"({"cmd":"status"})", StatusRequest{}},
      {" \t{\"extra\": [1, 2], \"cmd\": \"reload\"}  \r", ReloadRequest{}},
      {R"({"trip":7,"choice":"kill","cmd":"decide"})", DecideRequest{7, "kill"}},
      {R"({"cmd":"decide","trip":-3,"choice":"Kill"})", DecideRequest{-3, "Kill"}},
      {R"({"cmd":"decide","trip":9223372036854775807,"choice":""})", DecideRequest{INT64_MAX, ""}},
  };
  // SCOPED_TRACE tags every failure with the input line, so a failing case in the table can be
  // told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_request(c.line);
    // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would be
    // invalid.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Syntax errors keep the JSON reader's line and column. For example, in `{"cmd":"status"} x` the
// object fills columns 1 to 16, the space is column 17 and the stray `x` is column 18. The
// missing-brace case ends after 15 characters, so it is reported at column 16. Type and field
// errors name the field and the type that was expected.
TEST(ParseRequest, DescribesWhatIsWrong) {
  struct Case {
    std::string line;
    // A trailing "..." is only a marker in this table and is not part of the expected text.
    const char* want;  // the whole description, or its start when it ends in "..."
  };
  // 9223372036854775808 is one more than INT64_MAX, so it is a range ("invalid value") error.
  // `1.0` is a type error even though its value is whole, because only integers are accepted for
  // `trip`.
  const Case cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input..."},
      {R"({"cmd":"status"} x)", "parse error at line 1, column 18: syntax error while parsing value..."},
      {R"({"cmd":"status"}{"cmd":"status"})", "parse error at line 1, column 17..."},
      {R"({"cmd":"status")", "parse error at line 1, column 16..."},
      {R"(["status"])", "invalid type: array, expected a request object"},
      {R"("status")", "invalid type: string \"status\", expected a request object"},
      {R"({})", "missing field `cmd`"},
      {R"({"command":"status"})", "missing field `cmd`"},
      {R"({"cmd":"STATUS"})", "unknown variant `STATUS`, expected one of `status`, `reload`, `decide`"},
      {R"({"cmd":" status"})", "unknown variant ` status`, expected one of `status`, `reload`, `decide`"},
      {R"({"cmd":5})", "invalid type: number 5, expected one of `status`, `reload`, `decide`"},
      {R"({"cmd":"decide","choice":"kill"})", "missing field `trip`"},
      {R"({"cmd":"decide","trip":1})", "missing field `choice`"},
      {R"({"cmd":"decide","trip":"1","choice":"kill"})",
       "invalid type: string \"1\", expected a signed 64-bit integer for `trip`"},
      {R"({"cmd":"decide","trip":1.0,"choice":"kill"})",
       "invalid type: number 1.0, expected a signed 64-bit integer for `trip`"},
      {R"({"cmd":"decide","trip":9223372036854775808,"choice":"kill"})",
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer for `trip`"},
      {R"({"cmd":"decide","trip":1,"choice":null})", "invalid type: null, expected a string for `choice`"},
      // The JSON reader would stop at a NUL and act on what came before it.
      {"{\"cmd\":\"reload\"}\0{\"cmd\":\"decide\"}"s, "a NUL byte at column 17 is no part of a request"},
      {"\0"s, "a NUL byte at column 1 is no part of a request"},
  };
  // Each of these inputs must be refused, and the message must match either whole or by its start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_request(c.line);
    ASSERT_FALSE(got);
    std::string_view want(c.want);
    if (want.ends_with("...")) {
      want.remove_suffix(3);
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// Replies are compact JSON with no spaces, and `error` is null when the request succeeded.
TEST(EncodeReply, CompactWithNullForNoError) {
  EXPECT_EQ(encode_reply(Reply::success()), R"({"ok":true,"error":null})");
  // The quote and newline in the failure text come out as the JSON escapes \" and \n.
  EXPECT_EQ(encode_reply(Reply::failure("trip 3 is \"x\"\n")), R"({"ok":false,"error":"trip 3 is \"x\"\n"})");
  // Bytes that are not UTF-8 never fail the reply.
  EXPECT_EQ(encode_reply(Reply::failure("unknown choice: k\xff")),
            "{\"ok\":false,\"error\":\"unknown choice: k\xEF\xBF\xBD\"}");
  // No control character leaves raw, C1 and DEL included; other characters
  // whose bytes fall in 0x80-0x9F do.
  EXPECT_EQ(encode_reply(Reply::failure("\x1b[2J\xc2\x9b"
                                        "2J\x7f\xc2\xa0…")),
            "{\"ok\":false,\"error\":\"\\u001b[2J\\u009b2J\\u007f\xc2\xa0…\"}");
}

// The full default status, checked as exact text. This fixes the field order, and shows `starting`
// as the state, null user, uid and thresholds, and empty lists before any session has begun.
TEST(Status, BeforeAnySession) {
  DaemonShared shared;
  EXPECT_EQ(encode_status(collect_status(shared)),
            R"({"ok":true,"version":"0.2.1","state":"starting","error":null,"user":null,"uid":null,"mode":"",)"
            R"("protected":[],"sensor":"","since_ms":0,"events":0,"recorded":0,"thresholds":null,)"
            R"("pending":[],"recent":[],"backups":[]})");
}

// Builds an enforced mass-rename trip with two paused pids, the first of which is the actor. Its
// `samples` are the paths /p/f1 to /p/fN, oldest first.
TripNotice notice(int64_t id, const std::string& exe, int samples) {
  TripNotice n;
  n.id = id;
  n.enforced = true;
  n.paused = {4242, 4243};
  n.trip.actor.label = "claude";
  n.trip.actor.pid = 4242;
  n.trip.process.exe = exe;
  n.trip.ts_ms = 1700000000123;
  n.trip.window_secs = 10;
  n.trip.count = 200;
  n.trip.reason = TripReason::MassRename;
  for (int i = 1; i <= samples; ++i) n.trip.samples.push_back("/p/f" + std::to_string(i));
  return n;
}

// The pending list is sorted by id in ascending order: trip 4 comes before trip 9 although 9 was
// filed first. Trip 4 has seven samples, and the status keeps only the last four, newest first: f7
// (altered below), f6, f5, f4. The command is the last part of the executable path: "/opt/tools/"
// has an empty last part, so it shows as "unknown".
TEST(Status, PendingTripsAscendingWithTheirNewestSamples) {
  DaemonShared shared;
  shared.state.with_lock([&](DaemonState& st) { st.pending.emplace(9, notice(9, "/usr/local/bin/node", 2)); });
  TripNotice seven = notice(4, "/opt/tools/", 7);
  // The seventh and newest sample gets a byte that is not UTF-8. It must come out as U+FFFD rather
  // than make the status fail.
  seven.trip.samples[6] = "/p/bad\xff";
  shared.state.with_lock([&](DaemonState& st) { st.pending.emplace(4, std::move(seven)); });

  // Parsing both sides compares the JSON by structure, so key order and spacing do not matter.
  const json status = json::parse(encode_status(collect_status(shared)));
  const json want = json::parse(R"([
    {"id":4,"ts_ms":1700000000123,"actor_label":"claude","actor_pid":4242,"command":"unknown",
     "reason":"mass_rename","count":200,"window_secs":10,
     "samples":["/p/bad\ufffd","/p/f6","/p/f5","/p/f4"],"paused":[4242,4243],"running":[]},
    {"id":9,"ts_ms":1700000000123,"actor_label":"claude","actor_pid":4242,"command":"node",
     "reason":"mass_rename","count":200,"window_secs":10,
     "samples":["/p/f2","/p/f1"],"paused":[4242,4243],"running":[]}])");
  EXPECT_EQ(status["pending"], want);
}

// A trip's notice tells its first moment; where the session has looked at
// its processes since, the status says what holds now.
TEST(Status, PendingTripsNameTheirProcessesAsTheSessionLastSawThem) {
  DaemonShared shared;
  auto stats = std::make_shared<RuntimeShared>();
  auto [tx, rx] = make_channel<Control>();
  shared.begin_session(SessionInfo{{"/w"}, Mode::Protect, "eslogger"}, tx, stats);
  shared.state.with_lock([&](DaemonState& st) {
    st.pending.emplace(4, notice(4, "/bin/rm", 0));
    st.pending.emplace(9, notice(9, "/bin/rm", 0));
  });
  // Trip 9's entry in the map, keyed by trip id, says 4243 has been running since the notice. Trip
  // 9 must therefore report paused [4242] and running [4243] instead of the notice's pair.
  stats->pauses.with_lock([](auto& pauses) { pauses[9] = RuntimeShared::PauseNow{{4242}, {4243}}; });
  const json pending = json::parse(encode_status(collect_status(shared)))["pending"];
  ASSERT_EQ(pending.size(), 2u);
  // pending[0] is trip 4 because the list is ascending, and it keeps the notice's lists.
  EXPECT_EQ(pending[0]["paused"], json::parse("[4242,4243]"));
  EXPECT_EQ(pending[0]["running"], json::array());
  EXPECT_EQ(pending[1]["paused"], json::parse("[4242]"));
  EXPECT_EQ(pending[1]["running"], json::parse("[4243]"));
}

// An empty executable path gives the "unknown" command, translated into the current language. The
// lambda returns an empty string when the check holds, and a description of what was found
// otherwise.
TEST(Status, UnknownCommandInItalian) {
  testing::expect_in_language(Lang::It, [] {
    DaemonShared shared;
    shared.state.with_lock([&](DaemonState& st) { st.pending.emplace(1, notice(1, "", 1)); });
    const std::string command = json::parse(encode_status(collect_status(shared)))["pending"][0]["command"];
    return command == "sconosciuto" ? "" : "command was " + command;
  });
}

// A stopped, enforced mass_delete row at `ts`. Only the offender's executable varies, so the tests
// can check how the command word is derived from it.
TripRow trip_row(int64_t ts, const std::string& offender) {
  TripRow t;
  t.ts_ms = ts;
  t.actor_pid = 7;
  t.actor_label = "codex";
  t.actor_exe = "/usr/bin/codex";
  t.offender_pid = 8;
  t.offender_exe = offender;
  t.reason = "mass_delete";
  t.count = 5;
  t.window_secs = 10;
  t.first_event_ms = ts;
  t.enforced = true;
  t.status = TripStatus::Stopped;
  return t;
}

// A service state whose session opened the data folder `dir`/data and
// protected two roots, with root's copies in `dir`/store.
struct StoreCase {
  // The members are declared in this order on purpose: `data`, `db` and `copy_home` are built from
  // `dir`, so `dir` must be constructed before them.
  testing::TempDir dir;
  DaemonShared shared;
  std::string data = dir / "data";
  std::string db = dir / "data/quellmark.db";
  // Root's copies for this user are looked for in a folder named after the effective uid, inside
  // the test's snapshot store.
  std::string copy_home = dir / ("store/" + std::to_string(::geteuid()));

  StoreCase() {
    ::setenv("QUELLMARK_TEST_SNAPSHOT_STORE", (dir / "store").c_str(), 1);
    std::filesystem::create_directories(copy_home);
    std::filesystem::create_directories(data);
    shared.set_console_user(::geteuid(), "ann", data);
    // The folder is opened once with create set to false, so nothing is made in it. The status
    // then reads through this handle and not through the path.
    auto folder = DataFolder::open(data, std::nullopt, /*create=*/false);
    EXPECT_TRUE(folder);
    if (folder) shared.use_data_folder(std::make_shared<const DataFolder>(std::move(*folder)), data);
    shared.state.with_lock([&](DaemonState& st) { st.protected_ = {"/w/a", "/w/b"}; });
    // Gives the status a RuntimeShared, so tests can put undo results where the status looks for
    // them.
    shared.state.with_lock([&](DaemonState& st) { st.stats = std::make_shared<RuntimeShared>(); });
  }
  ~StoreCase() { ::unsetenv("QUELLMARK_TEST_SNAPSHOT_STORE"); }
  json status() { return json::parse(encode_status(collect_status(shared))); }
};

// With no database file, every protected root is still listed, with a null time and `complete`
// false. The data folder is checked afterwards and must still be empty, so the status never
// creates a database.
TEST(Status, WithoutADatabaseEveryRootHasNoBackupAndNothingIsCreated) {
  StoreCase c;
  const json s = c.status();
  EXPECT_EQ(s["recent"], json::array());
  EXPECT_EQ(s["backups"], json::parse(R"([{"root":"/w/a","ts_ms":null,"complete":false},
                                          {"root":"/w/b","ts_ms":null,"complete":false}])"));
  EXPECT_TRUE(std::filesystem::is_empty(c.data));
}

// The data folder's path is the user's to swap: the status keeps reading the
// folder the session opened, whatever the path names now, and lets go of it
// when another user sits at the console.
TEST(Status, ReadsOnlyTheDataFolderTheSessionOpened) {
  // The real folder holds one trip at time 1000. The other folder holds three trips, and the path
  // is then turned into a symbolic link to that other folder.
  StoreCase c;
  ASSERT_TRUE(Store::open(c.db)->insert_trip(trip_row(1000, "/bin/rm")));
  const std::string other = c.dir / "other";
  std::filesystem::create_directories(other);
  {
    auto store = Store::open(other + "/quellmark.db");
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->insert_trip(trip_row(2000 + i, "/bin/other")));
  }
  std::filesystem::rename(c.data, c.dir / "moved");
  std::filesystem::create_directory_symlink(other, c.data);
  // Both rounds must show only the trip at 1000. Under a different uid at the console, the status
  // must show nothing.
  for (int round = 0; round < 2; ++round) {  // a fresh connection, then the kept one
    const json s = c.status();
    ASSERT_EQ(s["recent"].size(), 1u) << s.dump();
    EXPECT_EQ(s["recent"][0]["ts_ms"], 1000);
  }
  // No WAL file appears next to the other database, so the status never opened it.
  EXPECT_FALSE(std::filesystem::exists(other + "/quellmark.db-wal"));

  c.shared.set_console_user(::geteuid() + 1, "bob", c.data);
  EXPECT_EQ(c.status()["recent"], json::array());
}

// Backups are the copies root holds: rows of the user's database that name
// copies elsewhere, of other roots or dated ahead count for nothing.
TEST(Status, RecentTripsBackupsAndUndoCounts) {
  StoreCase c;
  testing::plant_copy(c.copy_home, "/w/a", 500, {}, testing::Mark::Complete);
  testing::plant_copy(c.copy_home, "/w/a", 900, {}, testing::Mark::Incomplete);
  {
    auto store = Store::open(c.db);
    ASSERT_TRUE(store);
    // Twelve trips are inserted, and the status keeps the newest ten, newest first. So recent[0]
    // is id 12 (time 1012) and recent[9] is id 3. Trip 12's offender is "/bin/", which gives the
    // command "unknown".
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(store->insert_trip(trip_row(1000 + i, i == 12 ? "/bin/" : "/bin/rm")));
    // These rows name copies outside copy_home, or are dated ahead, so none of them counts. /w/b
    // therefore stays null despite its row at 950. /w/a shows its newest planted copy, the one at
    // 900, even though that copy is incomplete and the one at 500 is complete.
    ASSERT_TRUE(store->insert_snapshot(500, "/w/a", "/copies/1", "start", true));
    ASSERT_TRUE(store->insert_snapshot(950, "/w/b", "/copies/3", "agent", true));
    ASSERT_TRUE(
        store->insert_snapshot(4'102'444'800'000, "/w/a", c.copy_home + "/snapshots-cp/1-w_a", "planted", true));
  }
  c.shared.state.with_lock([&](DaemonState& st) {
    // An undo result of {3, 2} for trip 11 shows on recent[1] as 3 restored and 2 not restored.
    // Trips with no result show null for both.
    st.stats->undo_results.with_lock([](auto& results) { results[11] = {3, 2}; });
  });
  const json s = c.status();
  ASSERT_EQ(s["recent"].size(), 10u);
  EXPECT_EQ(s["recent"][0], json::parse(R"({"id":12,"ts_ms":1012,"actor_label":"codex","command":"unknown",
      "reason":"mass_delete","count":5,"status":"stopped","restored":null,"not_restored":null})"));
  EXPECT_EQ(s["recent"][1]["restored"], 3);
  EXPECT_EQ(s["recent"][1]["not_restored"], 2);
  EXPECT_EQ(s["recent"][1]["command"], "rm");
  EXPECT_EQ(s["recent"][9]["id"], 3);
  EXPECT_EQ(s["backups"], json::parse(R"([{"root":"/w/a","ts_ms":900,"complete":false},
                                          {"root":"/w/b","ts_ms":null,"complete":false}])"));
}

// A database root may not read leaves the trips out; the backups are root's
// own and are shown all the same.
TEST(Status, UnreadableStoreEmptiesRecentOnly) {
  StoreCase c;
  testing::plant_copy(c.copy_home, "/w/b", 700);
  std::filesystem::create_directories(c.data);
  {
    auto store = Store::open(c.dir / "elsewhere.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_trip(trip_row(1, "/bin/rm")));
  }
  // A link planted at the database is refused, not followed as root.
  ASSERT_EQ(::symlink((c.dir / "elsewhere.db").c_str(), c.db.c_str()), 0);
  const json s = c.status();
  EXPECT_EQ(s["recent"], json::array());
  EXPECT_EQ(s["backups"], json::parse(R"([{"root":"/w/a","ts_ms":null,"complete":false},
                                          {"root":"/w/b","ts_ms":700,"complete":true}])"));
  EXPECT_EQ(s["state"], "starting");
}

TEST(Status, CopiesTheSessionFieldsAndCounters) {
  DaemonShared shared;
  auto stats = std::make_shared<RuntimeShared>();
  stats->events = 17;
  stats->recorded = 12;
  auto [tx, rx] = make_channel<Control>();
  // The thresholds {30, 5000, 8000} come out as window_secs 30, max_deletes 5000 and max_renames
  // 8000. The protected path's bad byte comes out as U+FFFD.
  shared.begin_session(SessionInfo{.protected_ = {"/w/a\xff"},
                                   .mode = Mode::Observe,
                                   .sensor = "eslogger",
                                   .thresholds = Thresholds{30, 5000, 8000}},
                       tx, stats);
  // No data folder is given, so neither trips nor backups are looked for, and `backups` stays
  // empty.
  shared.set_console_user(501, "ann", std::nullopt);
  // The limits hold while the session runs: a paused program is let go into them.
  EXPECT_EQ(json::parse(encode_status(collect_status(shared)))["thresholds"],
            json::parse(R"({"window_secs":30,"max_deletes":5000,"max_renames":8000})"));
  // After the session ends, `thresholds` becomes null, while mode, protected, sensor, since_ms and
  // the counters stay as they were.
  shared.end_session(ServiceState::Error, "the sensor stopped");
  const json s = json::parse(encode_status(collect_status(shared)));
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "the sensor stopped");
  EXPECT_EQ(s["user"], "ann");
  EXPECT_EQ(s["uid"], 501);
  EXPECT_EQ(s["thresholds"], nullptr);
  EXPECT_EQ(s["mode"], "observe");
  EXPECT_EQ(s["protected"], json::parse(R"(["/w/a\ufffd"])"));
  EXPECT_EQ(s["sensor"], "eslogger");
  EXPECT_GT(s["since_ms"].get<uint64_t>(), 0u);
  EXPECT_EQ(s["events"], 17);
  EXPECT_EQ(s["recorded"], 12);
  EXPECT_FALSE(s.contains("timeline")) << "a whole timeline says nothing";
  // No data folder: neither trips nor backups are looked for.
  EXPECT_EQ(s["backups"], json::array());
}

// The timeline's trouble reaches the app in plain words, and only while it lasts.
TEST(Status, SaysWhenTheTimelineHasGaps) {
  DaemonShared shared;
  auto stats = std::make_shared<RuntimeShared>();
  auto [tx, rx] = make_channel<Control>();
  shared.begin_session(SessionInfo{{"/w/a"}, Mode::Protect, "eslogger"}, tx, stats);
  // The message is built from the problem text, the rows waiting and the events dropped, while the
  // state stays `watching`.
  stats->timeline.degraded = true;
  stats->timeline.rows_waiting = 40;
  stats->timeline.events_dropped = 7;
  stats->timeline.problem.with_lock([](std::string& p) { p = "database is locked"; });
  json s = json::parse(encode_status(collect_status(shared)));
  EXPECT_EQ(s["timeline"],
            "The timeline cannot be written (database is locked): protection goes on, and 40 events wait in memory. "
            "7 events could not be recorded.");
  EXPECT_EQ(s["state"], "watching") << "protection goes on";

  // With `degraded` false the problem text is no longer shown even though it is still set. Only
  // the moved-aside path is reported.
  stats->timeline.degraded = false;
  stats->timeline.events_dropped = 0;
  stats->timeline.moved_aside.with_lock([](auto& a) { a = "/h/.quellmark/quellmark.db.damaged-1"; });
  s = json::parse(encode_status(collect_status(shared)));
  EXPECT_EQ(s["timeline"],
            "A damaged timeline was kept as /h/.quellmark/quellmark.db.damaged-1 and a new one started.");
}

// What the session could not use reaches the app while that session runs:
// a data folder passed over for root's, folders not protected and why.
TEST(Status, SaysWhatTheSessionCouldNotUse) {
  DaemonShared shared;
  auto [tx, rx] = make_channel<Control>();
  // `config_error` does not appear because the session was given none. Both fields below go away
  // once the session ends.
  shared.begin_session(SessionInfo{.protected_ = {"/w/a"},
                                   .mode = Mode::Protect,
                                   .sensor = "eslogger",
                                   .data_error = "/h/.quellmark is not a folder (a symbolic link?): refusing to use it",
                                   .not_protected = {{"/w/b\xff", "it belongs to another user"},
                                                     {"/w/c", "you may not read and list it"}}},
                       tx, std::make_shared<RuntimeShared>());
  json s = json::parse(encode_status(collect_status(shared)));
  EXPECT_EQ(s["data_folder_error"], "/h/.quellmark is not a folder (a symbolic link?): refusing to use it");
  EXPECT_EQ(s["not_protected"], json::parse(R"([{"path":"/w/b\ufffd","why":"it belongs to another user"},
                                                {"path":"/w/c","why":"you may not read and list it"}])"));
  EXPECT_FALSE(s.contains("config_error"));

  shared.end_session(ServiceState::Starting, std::nullopt);
  s = json::parse(encode_status(collect_status(shared)));
  EXPECT_FALSE(s.contains("data_folder_error")) << s.dump();
  EXPECT_FALSE(s.contains("not_protected")) << s.dump();
}

// A session as decide sees it: a running runtime loop is stood in for by the
// receiving end of the decision channel.
struct DecideCase {
  // `decisions` is optional so a test can drop the receiving end and so act out a runtime loop
  // that has ended.
  DaemonShared shared;
  std::optional<Receiver<Control>> decisions;

  DecideCase() {
    auto [tx, rx] = make_channel<Control>();
    // A session whose sending end reaches `decisions`, with trip 5 filed as pending.
    shared.begin_session(SessionInfo{{}, Mode::Protect, "eslogger"}, tx, std::make_shared<RuntimeShared>());
    decisions.emplace(std::move(rx));
    shared.state.with_lock([&](DaemonState& st) { st.pending.emplace(5, notice(5, "/bin/rm", 1)); });
  }
  std::optional<Decide> received() {
    // try_recv does not block: nothing sent gives nullopt. std::get throws if a message other than
    // Decide was sent.
    auto c = decisions->try_recv();
    if (!c) return std::nullopt;
    return std::get<Decide>(*c);
  }
};

// For resume, kill and undo alike, one Decide is sent and the trip leaves pending. A second
// decision on the same trip is refused, and nothing more is sent.
TEST(Decide, SendsTheChoiceAndTakesTheTripOutOfPending) {
  for (const auto& [word, choice] :
       {std::pair{"resume", Choice::Resume}, std::pair{"kill", Choice::Kill}, std::pair{"undo", Choice::Undo}}) {
    SCOPED_TRACE(word);
    DecideCase c;
    EXPECT_EQ(decide(c.shared, {5, word}), Reply::success());
    auto got = c.received();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->trip, 5);
    EXPECT_EQ(got->choice, choice);
    EXPECT_TRUE(c.shared.state.with_lock([&](const DaemonState& st) { return st.pending.empty(); }));
    EXPECT_EQ(decide(c.shared, {5, word}), Reply::failure("trip 5 is not waiting for a decision"));
    EXPECT_FALSE(c.received());
  }
}

// `leave` is sent on to the loop but keeps trip 5 in pending, so a later kill is still accepted.
TEST(Decide, LeaveKeepsTheTripWaiting) {
  DecideCase c;
  EXPECT_EQ(decide(c.shared, {5, "leave"}), Reply::success());
  EXPECT_EQ(c.received()->choice, Choice::Leave);
  EXPECT_TRUE(c.shared.state.with_lock([&](const DaemonState& st) { return st.pending.contains(5); }));
  EXPECT_EQ(decide(c.shared, {5, "kill"}), Reply::success());
  EXPECT_FALSE(c.shared.state.with_lock([&](const DaemonState& st) { return st.pending.contains(5); }));
}

// The choice is checked before the trip is looked up: {-1, "bogus"} is refused for its choice and
// not for its trip. Choice words are case-sensitive.
TEST(Decide, Refusals) {
  {
    DecideCase c;
    EXPECT_EQ(decide(c.shared, {5, "Kill"}), Reply::failure("unknown choice: Kill"));
    EXPECT_EQ(decide(c.shared, {6, "kill"}), Reply::failure("trip 6 is not waiting for a decision"));
    EXPECT_EQ(decide(c.shared, {-1, "bogus"}), Reply::failure("unknown choice: bogus"));
    EXPECT_FALSE(c.received());
    EXPECT_TRUE(c.shared.state.with_lock([&](const DaemonState& st) { return st.pending.contains(5); }));
  }
  {
    // The runtime loop has ended and dropped its end of the channel.
    DecideCase c;
    // With the receiver gone, the send fails and the trip stays pending, so the decision is not
    // lost and can be made again.
    c.decisions.reset();
    EXPECT_EQ(decide(c.shared, {5, "kill"}), Reply::failure("Quellmark is not watching right now"));
    EXPECT_TRUE(c.shared.state.with_lock([&](const DaemonState& st) { return st.pending.contains(5); }));
  }
  {
    DecideCase c;
    // With no control sender at all, the reply is the same as when the runtime loop has gone.
    c.shared.state.with_lock([&](DaemonState& st) { st.control.reset(); });
    EXPECT_EQ(decide(c.shared, {5, "kill"}), Reply::failure("Quellmark is not watching right now"));
  }
}

// A reload sets `restart` and also raises the stop flag of the running session, so the supervisor
// starts a new one.
TEST(Reload, SetsRestartAndStopsTheRunningSession) {
  DaemonShared shared;
  auto running = shared.new_session_stop_flag();
  EXPECT_EQ(answer(shared, R"({"cmd":"reload"})"), R"({"ok":true,"error":null})");
  EXPECT_TRUE(shared.restart.load());
  EXPECT_TRUE(running->load());
}

// Stands in for the system's authority: answers as told and notes every
// question, by the pid that asked and what it was asked to confirm.
struct FakePerson {
  // The answer given to every question; Confirmed unless a test sets another.
  platform::Answer answer = platform::Answer::Confirmed;
  std::vector<std::pair<uint32_t, platform::Confirmation>> asked;

  // The callback captures `this`, so the FakePerson must outlive every answer that uses it.
  AskPerson ask() {
    return [this](const platform::Asker& asker, platform::Confirmation what) {
      asked.emplace_back(asker.pid, what);
      return platform::Consent{answer, ""};
    };
  }
};

// The requesting app, whose pid 4242 is what each recorded question must name.
constexpr platform::Asker kApp{4242, 99, 1000};

const std::string kOk = R"({"ok":true,"error":null})";

std::string failure(const std::string& why) { return encode_reply(Reply::failure(why)); }

const std::string kOnlyTheAppLetsContinue =
    "Only the installed Quellmark app can let a paused program continue, and this program is not it (a copy of the "
    "app run from elsewhere lacks the app's group). Open Quellmark from your application menu to decide, or stop the "
    "program.";

// What each peer may ask: the console user's other programs read the
// status and stop a paused program; only root and the app let one continue
// or restart the session, and the app only once the person confirmed where
// that helps the paused program. Refusals say what to do, without jargon.
TEST(Answer, WhoMayAskWhat) {
  const std::string only_the_app_leaves = failure(
      "Only the installed Quellmark app can leave a paused program for later, and this program is not it (a copy of "
      "the app run from elsewhere lacks the app's group). Open Quellmark from your application menu to decide.");
  const std::string only_the_app_reloads = failure(
      "Only the installed Quellmark app can apply changed settings right away, and this program is not it (a "
      "copy of the app run from elsewhere lacks the app's group). The settings take effect the next time "
      "protection starts.");
  struct Case {
    Peer peer;
    const char* request;
    std::string reply;
    bool asked;
  };
  const Case cases[] = {
      {Peer::User, R"({"cmd":"reload"})", only_the_app_reloads, false},
      {Peer::User, R"({"cmd":"decide","trip":5,"choice":"resume"})", failure(kOnlyTheAppLetsContinue), false},
      {Peer::User, R"({"cmd":"decide","trip":5,"choice":"leave"})", only_the_app_leaves, false},
      {Peer::User, R"({"cmd":"decide","trip":5,"choice":"Resume"})", failure("unknown choice: Resume"), false},
      {Peer::User, R"({"cmd":"decide","trip":5,"choice":"kill"})", kOk, false},
      {Peer::User, R"({"cmd":"decide","trip":5,"choice":"undo"})", kOk, false},
      {Peer::App, R"({"cmd":"decide","trip":5,"choice":"resume"})", kOk, true},
      {Peer::App, R"({"cmd":"decide","trip":5,"choice":"leave"})", kOk, false},
      {Peer::App, R"({"cmd":"decide","trip":5,"choice":"kill"})", kOk, false},
      {Peer::App, R"({"cmd":"decide","trip":5,"choice":"undo"})", kOk, false},
      {Peer::Root, R"({"cmd":"decide","trip":5,"choice":"resume"})", kOk, false},
      {Peer::App, R"({"cmd":"reload"})", kOk, false},  // no data folder to read settings from
      {Peer::Root, R"({"cmd":"reload"})", kOk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("peer {}: {}", static_cast<int>(c.peer), c.request));
    DecideCase d;
    FakePerson person;
    auto running = d.shared.new_session_stop_flag();
    EXPECT_EQ(answer(d.shared, c.request, c.peer, kApp, person.ask()), c.reply);
    const std::vector<std::pair<uint32_t, platform::Confirmation>> asked{
        {kApp.pid, platform::Confirmation::LetContinue}};
    EXPECT_EQ(person.asked, c.asked ? asked : decltype(asked){});
    const bool carried_out = c.reply == kOk;
    // Whether a case is a reload is read from its request text.
    const bool reload = std::string_view(c.request).find("reload") != std::string_view::npos;
    EXPECT_EQ(d.received().has_value(), carried_out && !reload);
    EXPECT_EQ(running->load(), carried_out && reload);
    EXPECT_EQ(d.shared.restart.load(), carried_out && reload);
  }
  DaemonShared shared;
  // Any peer may read the status.
  EXPECT_TRUE(answer(shared, R"({"cmd":"status"})", Peer::User).starts_with(R"({"ok":true,"version":)"));
}

// "Let it continue" from the app is carried out only once the person
// confirmed it; any other answer leaves the program paused and says why, in
// words the app shows as they stand. Nobody is asked about a trip that does
// not wait.
TEST(Consent, TheAppLetsAProgramContinueOnlyOnceThePersonConfirmed) {
  const std::string resume = R"({"cmd":"decide","trip":5,"choice":"resume"})";
  struct Case {
    platform::Answer answer;
    std::string reply;
  };
  const Case cases[] = {
      {platform::Answer::Refused,
       failure("Quellmark did not let the program continue: your password was not accepted. It stays paused: choose "
               "again to retry, or stop it.")},
      {platform::Answer::Dismissed,
       failure("Quellmark did not let the program continue: the password request was closed or went unanswered. It "
               "stays paused: choose again to retry, or stop it.")},
      {platform::Answer::NoAgent,
       failure("Quellmark did not let the program continue: no password prompt (polkit agent) runs in your desktop "
               "session to ask you. It stays paused: start your desktop's password prompt and choose again, or stop "
               "it.")},
      {platform::Answer::NoAuthority,
       failure("Quellmark did not let the program continue: the system's polkit service, which asks for your "
               "password, is not available. It stays paused: install polkit and choose again, or stop it.")},
      {platform::Answer::Confirmed, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    DecideCase d;
    FakePerson person{c.answer, {}};
    EXPECT_EQ(answer(d.shared, resume, Peer::App, kApp, person.ask()), c.reply);
    const bool confirmed = c.answer == platform::Answer::Confirmed;
    EXPECT_EQ(d.received().has_value(), confirmed);
    EXPECT_EQ(d.shared.state.with_lock([](const DaemonState& st) { return st.pending.contains(5); }), !confirmed);
    EXPECT_EQ(c.reply.find('`'), std::string::npos);
  }
  // A trip that is not pending is refused before anyone is asked.
  DecideCase d;
  FakePerson person;
  EXPECT_EQ(answer(d.shared, R"({"cmd":"decide","trip":6,"choice":"resume"})", Peer::App, kApp, person.ask()),
            failure("trip 6 is not waiting for a decision"));
  EXPECT_TRUE(person.asked.empty());
}

// A session whose settings, and whose user's config.toml, are the test's:
// what a reload from the app would start on.
struct ReloadCase {
  testing::TempDir tmp;
  DaemonShared shared;
  std::shared_ptr<std::atomic<bool>> running = shared.new_session_stop_flag();
  // The limit of 50 deletions is the baseline, so a file with a higher limit counts as weaker.
  const std::string settings = "[thresholds]\nmax_deletes = 50\n[scope]\nprotected = [\"/srv/code\"]\n";

  ReloadCase() {
    tmp.write("data/config.toml", settings);
    auto folder = DataFolder::open(tmp / "data", std::nullopt, false);
    EXPECT_TRUE(folder) << folder.error().alternate();
    shared.set_console_user(0, "root", tmp / "data");
    shared.use_data_folder(std::make_shared<const DataFolder>(std::move(*folder)), tmp / "data");
    SessionInfo info{{"/srv/code"}, Mode::Protect, "eslogger"};
    // The session starts on these settings, and a reload compares the file it reads against them.
    info.settings = *Policy::from_toml(settings);
    auto [tx, rx] = make_channel<Control>();
    shared.begin_session(info, tx, std::make_shared<RuntimeShared>());
  }
  void user_writes(const std::string& text) const { tmp.write("data/config.toml", text); }
  // The settings the next session is to start on, if a reload left them.
  std::optional<Policy> judged() {
    auto kept = shared.take_judged();
    if (!kept || !*kept) return std::nullopt;
    return (*kept)->policy;
  }
};

// A reload from the app onto settings that protect no less is carried out
// at once; onto settings that protect less, only once the person confirmed
// it. Either way the session starts on the very reading that was judged.
TEST(Consent, AReloadFromTheAppOntoWeakerSettingsTakesThePerson) {
  const std::string reload = R"({"cmd":"reload"})";
  {
    ReloadCase c;
    // Snapshots every 10 minutes protect no less, so nobody is asked, although this person would
    // refuse. The restart goes ahead, and the judged reading carries interval_mins 10.
    c.user_writes(c.settings + "[snapshots]\ninterval_mins = 10\n");  // more often: no weaker
    FakePerson person{platform::Answer::Refused, {}};
    EXPECT_EQ(answer(c.shared, reload, Peer::App, kApp, person.ask()), kOk);
    EXPECT_TRUE(person.asked.empty());
    EXPECT_TRUE(c.shared.restart.load());
    const std::optional<Policy> next = c.judged();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->snapshots.interval_mins, 10u);
  }
  // A limit of 5000 deletions is higher than 50, so this file counts as weaker and needs the
  // person's WeakerSettings confirmation.
  const std::string weaker = "[thresholds]\nmax_deletes = 5000\n[scope]\nprotected = [\"/srv/code\"]\n";
  {
    ReloadCase c;
    c.user_writes(weaker);
    FakePerson person{platform::Answer::Dismissed, {}};
    // Once the request is dismissed, nothing changes: no restart, no stop, and no reading kept.
    EXPECT_EQ(answer(c.shared, reload, Peer::App, kApp, person.ask()),
              failure("Quellmark kept the settings in use: the new ones protect your files less (a higher limit of "
                      "deletions), and the password request was closed or went unanswered. To apply them, try again "
                      "and enter your password."));
    EXPECT_EQ(person.asked, (std::vector{std::pair(kApp.pid, platform::Confirmation::WeakerSettings)}));
    EXPECT_FALSE(c.shared.restart.load());
    EXPECT_FALSE(c.running->load());
    EXPECT_FALSE(c.judged());
  }
  {
    ReloadCase c;
    c.user_writes(weaker);
    FakePerson person;
    EXPECT_EQ(answer(c.shared, reload, Peer::App, kApp, person.ask()), kOk);
    EXPECT_EQ(person.asked.size(), 1u);
    EXPECT_TRUE(c.running->load());
    // What the agent writes after the person confirmed is not what starts.
    c.user_writes("[thresholds]\nmax_deletes = 100000\n");
    const std::optional<Policy> next = c.judged();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->thresholds.max_deletes, 5000u);
  }
  {
    // Root's reload is its own decision, read anew by the session.
    ReloadCase c;
    c.user_writes(weaker);
    FakePerson person;
    // Root is not asked, and no reading is kept, so the next session reads the file itself.
    EXPECT_EQ(answer(c.shared, reload, Peer::Root, {}, person.ask()), kOk);
    EXPECT_TRUE(person.asked.empty());
    EXPECT_FALSE(c.judged());
  }
}

// Errors from parsing a request are prefixed with "bad request: ", while a refused choice is
// reported without that prefix.
TEST(Answer, BadRequestsAreRepliedWithTheReason) {
  DaemonShared shared;
  EXPECT_EQ(
      answer(shared, R"({"cmd":"halt"})"),
      R"({"ok":false,"error":"bad request: unknown variant `halt`, expected one of `status`, `reload`, `decide`"})");
  EXPECT_EQ(answer(shared, R"({"cmd":"decide","trip":1,"choice":"KILL"})"),
            R"({"ok":false,"error":"unknown choice: KILL"})");
}

}  // namespace
}  // namespace quellmark
