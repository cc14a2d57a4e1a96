#include "core/engine.h"

#include <gtest/gtest.h>

#include "core/policy.h"
#include "tests/core/fake_files.h"

namespace quellmark {

// What the engine keeps per actor, read without widening its interface.
class EngineTestPeer {
 public:
  static const Window* window(const Engine& e, uint32_t pid) {
    auto it = e.windows_.find(pid);
    return it == e.windows_.end() ? nullptr : &it->second;
  }
  static bool is_tripped(const Engine& e, uint32_t pid) { return e.tripped_.contains(pid); }
  static bool is_quiet(const Engine& e, uint32_t pid) { return e.quiet_.contains(pid); }
  static size_t places(const Engine& e) { return e.carried_.size(); }
};

namespace {

using Kind = Outcome::Kind;

constexpr uint32_t kAgentPid = 300;
const char kCacheTag[] = "Signature: 8a477f597d28d172789f06886806bc55\n";

// A protected root on a file system in memory, small limits, and an agent
// whose rm makes the changes.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    policy = resolve(3, 3);
    files.root_owned = {"/System/mds", "/System/MDWORKER_SHARED", "/usr/bin/git"};
  }

  ResolvedPolicy resolve(uint32_t max_deletes, uint32_t max_renames) {
    Policy p;
    p.scope.protected_ = {root()};
    p.thresholds = {.window_secs = 10, .max_deletes = max_deletes, .max_renames = max_renames};
    return p.resolve("/nonexistent-home", "/w/data", files);
  }

  static std::string root() { return "/w/root"; }
  static std::string at(const std::string& rel) { return root() + "/" + rel; }

  static FileEvent event(FileOp op, std::string path, uint64_t ts, std::string exe = "/bin/rm") {
    return FileEvent{.ts_ms = ts,
                     .process = {.pid = 400, .ppid = kAgentPid, .pgid = 400, .exe = std::move(exe), .args = {}},
                     .op = std::move(op),
                     .path = std::move(path)};
  }
  static FileEvent del(const std::string& rel, uint64_t ts) { return event(FileOp::remove(), at(rel), ts); }
  // An event about a folder, as the sensor says it.
  static FileEvent of_folder(FileEvent ev) {
    ev.folder = true;
    return ev;
  }
  // The agent's counted deletions; 0 without a window.
  size_t counted() const {
    const Window* w = EngineTestPeer::window(engine, kAgentPid);
    return w == nullptr ? 0 : w->deletes.total();
  }
  // Puts a file on the fake file system, `rel` below the root.
  void write(const std::string& rel, std::string content = {}) { files.files[at(rel)] = std::move(content); }

  Outcome feed(const FileEvent& ev, bool recoverable = false) {
    return engine.on_file_event_from(ev, actor, policy, recoverable);
  }

  testing::FakeFiles files;
  ResolvedPolicy policy;
  Engine engine{files};
  Actor actor{.exe = "/usr/local/bin/claude",
              .label = "claude",
              .chain = {400, kAgentPid},
              .pid = kAgentPid,
              .kind = ActorKind::Agent};
};

TEST_F(EngineTest, Scripts) {
  // "@" stands for the protected root.
  struct Step {
    FileOp op;
    std::string path;
    uint64_t ts;
    Kind expect;
    std::string exe = "/bin/rm";
    bool recoverable = false;
  };
  struct Script {
    const char* what;
    std::vector<Step> steps;
    uint32_t max_deletes = 3;
    std::optional<TripReason> reason = std::nullopt;  // of the last step, which trips
    uint32_t count = 0;
  };
  const FileOp d = FileOp::remove();
  auto mv = [](const char* to) { return FileOp::rename(to); };
  const Script scripts[] = {
      {"deletions trip at the limit",
       {{d, "@/a", 1000, Kind::Recorded}, {d, "@/b", 1001, Kind::Recorded}, {d, "@/c", 1002, Kind::Tripped}},
       3,
       TripReason::MassDelete,
       3},
      {"a tripped actor is recorded, not counted",
       {{d, "@/a", 1, Kind::Recorded},
        {d, "@/b", 2, Kind::Recorded},
        {d, "@/c", 3, Kind::Tripped},
        {d, "@/d", 4, Kind::Recorded},
        {mv("/elsewhere/e"), "@/e", 5, Kind::Recorded}}},
      {"events replayed at time 0 still trip",
       {{d, "@/a", 0, Kind::Recorded}, {d, "@/b", 0, Kind::Recorded}, {d, "@/c", 0, Kind::Tripped}},
       3,
       TripReason::MassDelete,
       3},
      {"renames out of the protected area trip",
       {{mv("/elsewhere/a"), "@/a", 10, Kind::Recorded},
        {mv("/elsewhere/b"), "@/b", 11, Kind::Recorded},
        {d, "@/x", 12, Kind::Recorded},
        {mv("/elsewhere/c"), "@/c", 13, Kind::Tripped}},
       3,
       TripReason::MassRename,
       3},
      {"renames inside the protected area are never counted",
       {{mv("@/a2"), "@/a", 10, Kind::Recorded},
        {mv("@/b2"), "@/b", 11, Kind::Recorded},
        {mv("@/c2"), "@/c", 12, Kind::Recorded},
        {mv("@/d2"), "@/d", 13, Kind::Recorded}}},
      {"renames into a trash folder are recorded, never counted",
       {{mv("/u/.Trash/a"), "@/a", 10, Kind::Recorded},
        {mv("/u/.Trash/b"), "@/b", 11, Kind::Recorded},
        {mv("/u/.Trash/c"), "@/c", 12, Kind::Recorded},
        {mv("/V/.Trashes/501/d"), "@/d", 13, Kind::Recorded}}},
      {"renames into the protected area are recorded; elsewhere ignored",
       {{mv("@/in"), "/elsewhere/a", 10, Kind::Recorded},
        {mv("/elsewhere/b2"), "/elsewhere/b", 11, Kind::Ignored},
        {mv("@/node_modules/x/y"), "/elsewhere/c", 12, Kind::Ignored}}},
      {"out of scope",
       {{d, "/elsewhere/a", 1, Kind::Ignored},
        {d, "@/app/node_modules/pkg/i.js", 2, Kind::Ignored},
        {d, "@x/sibling", 3, Kind::Ignored},
        {d, "@/data-free/a", 4, Kind::Recorded}}},
      {"trusted programs are ignored under an agent",
       {{d, "@/a", 1, Kind::Ignored, "/System/mds"}, {d, "@/b", 2, Kind::Ignored, "/System/MDWORKER_SHARED"}}},
      {"a trusted name on a program the user could have written counts",
       {{d, "@/a", 1, Kind::Recorded, "/home/u/bin/mdworker"},
        {d, "@/b", 2, Kind::Recorded, "/home/u/bin/mds"},
        {d, "@/c", 3, Kind::Tripped, "/home/u/bin/mdworker"}},
       3,
       TripReason::MassDelete,
       3},
      {"a program called git that the user could have written is not git",
       {{d, "@/r/.git/index", 1, Kind::Recorded, "/home/u/fake/git"},
        {d, "@/r/.git/HEAD", 2, Kind::Recorded, "/home/u/fake/git"},
        {d, "@/r/.git/config", 3, Kind::Tripped, "/home/u/fake/git"}},
       3,
       TripReason::MassDelete,
       3},
      {"git inside .git is ignored; recoverable commands are recorded, never counted",
       {{d, "@/r/.git/index.lock", 1, Kind::Ignored, "/usr/bin/git"},
        {d, "@/r/a", 2, Kind::Recorded, "/usr/bin/git", true},
        {d, "@/r/b", 3, Kind::Recorded, "/usr/bin/git", true},
        {d, "@/r/c", 4, Kind::Recorded, "/usr/bin/git", true},
        {d, "@/r/d", 5, Kind::Recorded, "/usr/bin/git", true}}},
      {"creations and changes are recorded, never counted",
       {{FileOp::create(), "@/a", 1, Kind::Recorded},
        {FileOp::modify(), "@/a", 2, Kind::Recorded},
        {FileOp::create(), "@/b", 3, Kind::Recorded},
        {FileOp::modify(), "@/b", 4, Kind::Recorded}}},
      {"a deletion exactly window_secs old still counts",
       {{d, "@/a", 1000, Kind::Recorded}, {d, "@/b", 1000, Kind::Recorded}, {d, "@/c", 11000, Kind::Tripped}},
       3,
       TripReason::MassDelete,
       3},
      {"one 1 ms older is dropped",
       {{d, "@/a", 1000, Kind::Recorded}, {d, "@/b", 1000, Kind::Recorded}, {d, "@/c", 11001, Kind::Recorded}}},
      {"a limit of 0 trips on the first counted change, as a mass delete",
       {{mv("/elsewhere/a"), "@/a", 10, Kind::Tripped}},
       0,
       TripReason::MassDelete,
       0},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.what);
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(s.max_deletes, 3);
    std::optional<Outcome> last;
    for (const Step& step : s.steps) {
      const auto place = [&](std::string p) { return p.starts_with('@') ? root() + p.substr(1) : p; };
      FileOp op = step.op;
      if (op.is_rename()) op.to = place(op.to);
      last = feed(event(op, place(step.path), step.ts, step.exe), step.recoverable);
      EXPECT_EQ(last->kind, step.expect) << step.path;
    }
    if (s.reason) {
      ASSERT_TRUE(last && last->trip);
      EXPECT_EQ(last->trip->reason, *s.reason);
      EXPECT_EQ(last->trip->count, s.count);
    }
  }
}

// Whether a program may be exempt is asked once per executable path, and only
// of programs whose names would exempt them: a storm costs no walk per event.
TEST_F(EngineTest, ProgramsAreCheckedOncePerPath) {
  policy = resolve(1000, 1000);
  for (int i = 0; i < 50; ++i) {
    const uint64_t ts = 1000 + static_cast<uint64_t>(i);
    for (const char* exe : {"/System/mds", "/home/u/bin/mdworker", "/usr/bin/git", "/bin/rm"}) {
      feed(event(FileOp::remove(), at("r/.git/" + std::to_string(i) + exe), ts, exe));
    }
  }
  EXPECT_EQ(files.owner_checks,
            (std::map<std::string, int>{{"/System/mds", 1}, {"/home/u/bin/mdworker", 1}, {"/usr/bin/git", 1}}));
  EXPECT_EQ(counted(), 100u) << "the copy called mdworker and rm count";
}

TEST_F(EngineTest, TripCarriesActorOffenderAndTheLatestTwelveSamples) {
  policy = resolve(20, 300);
  std::optional<Outcome> last;
  for (int i = 0; i < 20; ++i) last = feed(del("f" + std::to_string(i), 5000 + i));
  ASSERT_EQ(last->kind, Kind::Tripped);
  const Trip& t = *last->trip;
  EXPECT_EQ(t.actor, actor);
  EXPECT_EQ(t.process.pid, 400u);
  EXPECT_EQ(t.process.exe, "/bin/rm");
  ASSERT_EQ(t.samples.size(), 12u);
  EXPECT_EQ(t.samples.front(), at("f8"));
  EXPECT_EQ(t.samples.back(), at("f19"));
  EXPECT_EQ(t.ts_ms, 5019u);
  EXPECT_EQ(t.first_event_ms, 5000u);
  EXPECT_EQ(t.window_secs, 10u);
  EXPECT_EQ(reason_text(TripReason::MassDelete), "mass_delete");
  EXPECT_EQ(reason_text(TripReason::MassRename), "mass_rename");
}

TEST_F(EngineTest, ReleaseNeedsAFullLimitAgainAndKeepsTheFirstEvent) {
  for (int i = 0; i < 3; ++i) feed(del("a" + std::to_string(i), 1000 + i));
  ASSERT_TRUE(EngineTestPeer::is_tripped(engine, kAgentPid));
  engine.release(kAgentPid);
  EXPECT_FALSE(EngineTestPeer::is_tripped(engine, kAgentPid));
  EXPECT_EQ(feed(del("b0", 2000)).kind, Kind::Recorded);
  EXPECT_EQ(feed(del("b1", 2001)).kind, Kind::Recorded);
  const Outcome again = feed(del("b2", 2002));
  ASSERT_EQ(again.kind, Kind::Tripped);
  EXPECT_EQ(again.trip->count, 3u);
  EXPECT_EQ(again.trip->first_event_ms, 1000u);
}

TEST_F(EngineTest, ObserveModeRearmsAfterAQuietWindow) {
  for (int i = 0; i < 3; ++i) feed(del("a" + std::to_string(i), 1000 + i));
  engine.mark_quiet(kAgentPid);
  // Still working: every event moves last_ms, so the actor stays tripped.
  EXPECT_EQ(feed(del("b", 20'000)).kind, Kind::Recorded);
  engine.release_quiet(30'000, 10);  // cutoff 20,000 is not after last_ms
  EXPECT_TRUE(EngineTestPeer::is_tripped(engine, kAgentPid));
  engine.release_quiet(30'001, 10);
  EXPECT_FALSE(EngineTestPeer::is_tripped(engine, kAgentPid));
  EXPECT_FALSE(EngineTestPeer::is_quiet(engine, kAgentPid));
  // A quiet pid without a window is released at once; a clock at 0 saturates.
  engine.mark_quiet(999);
  engine.release_quiet(0, 10);
  EXPECT_FALSE(EngineTestPeer::is_quiet(engine, 999));
}

TEST_F(EngineTest, GcDropsIdleWindowsButNeverATrippedOne) {
  Actor other = actor;
  other.pid = 301;
  feed(del("a", 1000));
  engine.on_file_event_from(event(FileOp::remove(), at("o1"), 1000), other, policy, false);
  for (int i = 0; i < 3; ++i)
    engine.on_file_event_from(event(FileOp::remove(), at("t" + std::to_string(i)), 1000), other, policy, false);
  ASSERT_TRUE(EngineTestPeer::is_tripped(engine, 301));

  engine.gc(600'999);
  EXPECT_NE(EngineTestPeer::window(engine, kAgentPid), nullptr) << "idle for 599,999 ms";
  engine.gc(601'000);
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid), nullptr);
  EXPECT_NE(EngineTestPeer::window(engine, 301), nullptr);
  engine.gc(10'000'000);
  EXPECT_NE(EngineTestPeer::window(engine, 301), nullptr);

  // The actor's next event starts a new window with a new first event.
  feed(del("b", 700'000));
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid)->first_ms, 700'000u);
}

TEST_F(EngineTest, FoldersWithAMarkerAreNotCounted) {
  // Not named venv or .cache, which the default folder patterns leave out
  // of scope whatever they hold.
  write("proj/env/pyvenv.cfg", "home = /usr\n");
  write("proj/tool-cache/CACHEDIR.TAG", kCacheTag);
  write("proj/fake/CACHEDIR.TAG", "Signature: not the right one\n");
  write("pyvenv.cfg", "a marker in the root itself marks nothing\n");
  struct Case {
    const char* rel;
    Kind expect;
  };
  const Case cases[] = {
      {"proj/env/lib/site.py", Kind::Ignored}, {"proj/env/lib/deeper/x.py", Kind::Ignored},
      {"proj/tool-cache/x", Kind::Ignored},    {"proj/fake/x", Kind::Recorded},
      {"proj/src/main.py", Kind::Recorded},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(del(c.rel, 1000)).kind, c.expect) << c.rel;
  EXPECT_EQ(counted(), 2u);
}

TEST_F(EngineTest, DeletingAMarkerTakesBackTheFolder) {
  // rm -rf of a virtual environment reaches pyvenv.cfg after other files;
  // the marker is already gone from the disk when the engine hears of it.
  policy = resolve(5, 300);
  feed(del("env/lib/a.py", 1));
  feed(del("src/kept.c", 2));
  feed(del("env/lib/b.py", 3));
  ASSERT_EQ(counted(), 3u);

  // Even a trusted program's deletion of the marker teaches the engine.
  EXPECT_EQ(feed(event(FileOp::remove(), at("env/pyvenv.cfg"), 4, "/System/mds")).kind, Kind::Ignored);
  const Window& w = *EngineTestPeer::window(engine, kAgentPid);
  ASSERT_EQ(w.deletes.total(), 1u);
  EXPECT_EQ(w.deletes.changes().front().path, at("src/kept.c"));
  EXPECT_EQ(std::vector<std::string>(w.samples.begin(), w.samples.end()), std::vector<std::string>{at("src/kept.c")});
  EXPECT_EQ(feed(del("env/lib/c.py", 5)).kind, Kind::Ignored);
  EXPECT_EQ(feed(del("env/bin/python", 5)).kind, Kind::Ignored);

  // A marker directly in the root does not make the whole root rebuildable.
  EXPECT_EQ(feed(del("pyvenv.cfg", 6)).kind, Kind::Recorded);
  EXPECT_EQ(feed(del("other.c", 7)).kind, Kind::Recorded);
  EXPECT_EQ(counted(), 3u);
}

TEST_F(EngineTest, DeletingAMarkerTakesTheFolderBackFromEveryWindow) {
  policy = resolve(10, 10);
  Actor other = actor;
  other.pid = 301;
  const auto by = [&](const Actor& a, FileEvent ev) { return engine.on_file_event_from(ev, a, policy, false); };
  const auto out = [](const std::string& rel) { return FileOp::rename("/elsewhere/" + rel); };
  by(actor, del("env/lib/a.py", 1));
  by(actor, event(out("b.py"), at("env/lib/b.py"), 2));
  by(actor, del("src/mine.c", 3));
  by(other, del("env/lib/c.py", 4));
  by(other, event(out("d.py"), at("env/lib/d.py"), 5));

  // The other actor's rm reaches the marker: the agent's window loses its
  // counts in the folder too.
  by(other, del("env/pyvenv.cfg", 6));
  struct Expected {
    uint32_t pid;
    std::vector<std::string> deletes, renames, samples;
  };
  const Expected expected[] = {
      {kAgentPid, {at("src/mine.c")}, {}, {at("src/mine.c")}},
      {other.pid, {}, {}, {}},
  };
  const auto paths_of = [](const CountedChanges& counted) {
    std::vector<std::string> result;
    for (const auto& change : counted.changes()) result.push_back(change.path);
    return result;
  };
  for (const Expected& e : expected) {
    const Window* w = EngineTestPeer::window(engine, e.pid);
    ASSERT_NE(w, nullptr) << e.pid;
    EXPECT_EQ(paths_of(w->deletes), e.deletes) << e.pid;
    EXPECT_EQ(paths_of(w->renames), e.renames) << e.pid;
    EXPECT_EQ(std::vector<std::string>(w->samples.begin(), w->samples.end()), e.samples) << e.pid;
  }
}

TEST_F(EngineTest, MovesIntoARebuildableFolderAreCounted) {
  // The folder's contents are never counted, but what goes into it leaves
  // the part of the tree the user cares about.
  write("proj/env/pyvenv.cfg");
  const auto into_env = [&](const std::string& name, uint64_t ts) {
    return feed(event(FileOp::rename(at("proj/env/" + name)), at("src/" + name), ts));
  };
  EXPECT_EQ(into_env("a", 1).kind, Kind::Recorded);
  EXPECT_EQ(into_env("b", 2).kind, Kind::Recorded);
  const Outcome third = into_env("c", 3);
  ASSERT_EQ(third.kind, Kind::Tripped);
  EXPECT_EQ(third.trip->reason, TripReason::MassRename);
}

TEST_F(EngineTest, WritingAMarkerForgetsItsFoldersMissingMarker) {
  struct Case {
    FileOp op;
    std::string written;
    Kind after;  // of a deletion in the folder once the marker is on disk
  };
  const Case cases[] = {
      {FileOp::create(), "w/pyvenv.cfg", Kind::Ignored},
      {FileOp::modify(), "w/pyvenv.cfg", Kind::Ignored},
      {FileOp::modify(), "w/setup.cfg", Kind::Recorded},  // not a marker: the cached answer stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    files.files.clear();
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(100, 100);
    EXPECT_EQ(feed(del("w/a", 1000)).kind, Kind::Recorded);
    write("w/pyvenv.cfg");
    EXPECT_EQ(feed(del("w/b", 2000)).kind, Kind::Recorded) << "the missing marker is cached";
    // Written by another program: one the agent writes itself spares it nothing.
    Actor installer = actor;
    installer.pid = 301;
    engine.on_file_event_from(event(c.op, at(c.written), 2500), installer, policy, false);
    EXPECT_EQ(feed(del("w/c", 3000)).kind, c.after);
  }
}

TEST_F(EngineTest, SamplesKeepBeingTakenWhileTripped) {
  for (int i = 0; i < 3; ++i) feed(del("a" + std::to_string(i), 1000 + i));
  ASSERT_TRUE(EngineTestPeer::is_tripped(engine, kAgentPid));
  feed(del("later", 1010));
  feed(event(FileOp::rename("/elsewhere/moved"), at("moved"), 1011));
  feed(event(FileOp::rename("/u/.Trash/trashed"), at("trashed"), 1012));  // recorded, no sample
  const Window& w = *EngineTestPeer::window(engine, kAgentPid);
  EXPECT_EQ(std::vector<std::string>(w.samples.begin(), w.samples.end()),
            (std::vector<std::string>{at("a0"), at("a1"), at("a2"), at("later"), at("moved")}));
  EXPECT_EQ(w.deletes.total(), 3u) << "nothing counted while tripped";
  EXPECT_EQ(w.renames.total(), 0u);
}

TEST_F(EngineTest, MarkersAreLookedForOnlyBetweenTheRootAndThePath) {
  // Neither the root's marker nor the one inside the deleted folder itself
  // makes the folder's own deletion rebuildable.
  write("pyvenv.cfg");
  write("a/b/venv/pyvenv.cfg");
  const Outcome outcome = feed(del("a/b/venv", 1));
  EXPECT_EQ(files.asked, (std::vector<std::string>{at("a/pyvenv.cfg"), at("a/CACHEDIR.TAG"), at("a/b/pyvenv.cfg"),
                                                   at("a/b/CACHEDIR.TAG")}))
      << "nearest the root first";
  ASSERT_EQ(outcome.kind, Kind::Recorded);
  EXPECT_EQ(counted(), 1u);
}

TEST_F(EngineTest, ScannedFolderCreatedAgainIsProbedAgain) {
  Engine scanned(files, {root() + "//cache/"});  // spelled oddly: compared by components
  engine = std::move(scanned);
  EXPECT_EQ(feed(del("cache/x", 1)).kind, Kind::Ignored);
  EXPECT_EQ(feed(event(FileOp::create(), at("cache"), 2)).kind, Kind::Recorded);
  EXPECT_EQ(feed(del("cache/y", 3)).kind, Kind::Recorded) << "no marker on disk any more";
}

TEST_F(EngineTest, MarkerProbesAreCachedUntilAMarkerIsWritten) {
  EXPECT_EQ(feed(del("w/a", 1000)).kind, Kind::Recorded);
  write("w/CACHEDIR.TAG", kCacheTag);
  EXPECT_EQ(feed(del("w/b", 2000)).kind, Kind::Recorded) << "the folder's missing marker is cached";

  // The engine's own events change nothing, not even the cache.
  Actor own{.exe = "", .label = "quellmark", .chain = {50}, .pid = 50, .kind = ActorKind::Own};
  EXPECT_EQ(engine.on_file_event_from(event(FileOp::create(), at("w/CACHEDIR.TAG"), 2500), own, policy, false).kind,
            Kind::Ignored);
  EXPECT_EQ(feed(del("w/c", 2600)).kind, Kind::Tripped);
  engine.release(kAgentPid);

  // Hearing the marker being written (by another program) makes it count at once.
  Actor installer = actor;
  installer.pid = 301;
  engine.on_file_event_from(event(FileOp::create(), at("w/CACHEDIR.TAG"), 3000), installer, policy, false);
  EXPECT_EQ(feed(del("w/d", 3001)).kind, Kind::Ignored);

  // A missing marker is looked for again after 30 s even without an event.
  EXPECT_EQ(feed(del("v/a", 10'000)).kind, Kind::Recorded);
  write("v/pyvenv.cfg");
  EXPECT_EQ(feed(del("v/b", 39'999)).kind, Kind::Recorded);
  EXPECT_EQ(feed(del("v/c", 40'000)).kind, Kind::Ignored);
}

// What an actor made within its window is its own: deleting it loses nothing
// from before. Each script ends with the actor's counted deletions and moves.
TEST_F(EngineTest, DeletingWhatTheActorMadeIsNotCounted) {
  struct Step {
    FileOp op;
    std::string path;
    uint64_t ts = 1000;
    bool by_other = false;  // made by another actor
  };
  struct Script {
    const char* what;
    std::vector<Step> steps;
    uint64_t deletes = 0;
    uint64_t renames = 0;
  };
  const FileOp create = FileOp::create();
  const FileOp d = FileOp::remove();
  auto mv = [](const char* to) { return FileOp::rename(to); };
  const Script scripts[] = {
      {"swap files made and deleted", {{create, "@/.a.swp"}, {d, "@/.a.swp"}, {create, "@/.b.swx"}, {d, "@/.b.swx"}}},
      {"a file from before deleted after the actor made others",
       {{create, "@/tmp1"}, {d, "@/tmp1"}, {d, "@/old.c"}},
       1},
      {"a file the actor made two windows ago is still its own", {{create, "@/t", 1000}, {d, "@/t", 21'001}}},
      {"made by another actor counts", {{create, "@/t", 1000, true}, {d, "@/t"}}, 1},
      {"a made folder and what is in it", {{create, "@/gen"}, {create, "@/gen/a.o"}, {d, "@/gen/a.o"}, {d, "@/gen"}}},
      {"an editor's backup on save: moved aside, the name made anew, the backup deleted",
       {{mv("@/f.c~"), "@/f.c"}, {create, "@/f.c"}, {d, "@/f.c~"}}},
      {"an IDE's safe write",
       {{create, "@/f.c___jb_tmp___"},
        {mv("@/f.c___jb_old___"), "@/f.c"},
        {mv("@/f.c"), "@/f.c___jb_tmp___"},
        {d, "@/f.c___jb_old___"}}},
      {"a file from before moved aside and deleted counts", {{mv("@/f.bak"), "@/f.c"}, {d, "@/f.bak"}}, 1},
      {"... also along a chain of moves", {{mv("@/f.1"), "@/f.c"}, {mv("@/f.2"), "@/f.1"}, {d, "@/f.2"}}, 1},
      {"a new file saved over one from before, then deleted, counts",
       {{create, "@/t"}, {mv("@/f.c"), "@/t"}, {d, "@/f.c"}},
       1},
      {"what the actor made, moved out, is not counted",
       {{create, "@/out.bin"}, {mv("/elsewhere/out.bin"), "@/out.bin"}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.what);
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(100, 100);
    Actor other = actor;
    other.pid = 301;
    const auto place = [&](std::string p) { return p.starts_with('@') ? root() + p.substr(1) : p; };
    for (const Step& step : s.steps) {
      FileOp op = step.op;
      if (op.is_rename()) op.to = place(op.to);
      const Outcome out =
          engine.on_file_event_from(event(op, place(step.path), step.ts), step.by_other ? other : actor, policy, false);
      EXPECT_EQ(out.kind, Kind::Recorded) << step.path;
    }
    const Window* w = EngineTestPeer::window(engine, kAgentPid);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->deletes.total(), s.deletes);
    EXPECT_EQ(w->renames.total(), s.renames);
  }
}

// A folder moved out of the protected area in one rename counts for what it
// holds, read at its new place: every entry that deleting it would have
// counted, and at most enough to reach the limit.
TEST_F(EngineTest, AFolderMovedOutCountsWhatItHolds) {
  struct Case {
    const char* what;
    std::vector<std::string> moved;  // files below the moved entry's new place; none: a file was moved
    uint64_t weight;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("f" + std::to_string(i));
  const Case cases[] = {
      {"a file", {}, 1},
      {"a folder of files, the folder counted too", {"a.c", "b.c", "deep/c.c", "deep/er/d.c"}, 7},
      {"an ignored folder counts nothing, nor what it holds", {"a.c", "node_modules/x/i.js", "node_modules/y.js"}, 2},
      {"a file named like an ignored folder counts", {"a.c", "build"}, 3},
      {"a rebuildable folder counts nothing", {"a.c", "env/pyvenv.cfg", "env/lib/site.py"}, 2},
      {"a rebuildable folder moved as a whole counts nothing", {"pyvenv.cfg", "lib/site.py"}, 0},
      {"a large folder counts up to the limit", many, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.files.clear();
    files.folders.clear();
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(100, 300);
    for (const std::string& rel : c.moved) files.add_file("/elsewhere/src/" + rel);
    const Outcome out = feed(event(FileOp::rename("/elsewhere/src"), at("src"), 1000));
    const Window* w = EngineTestPeer::window(engine, kAgentPid);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->renames.total(), c.weight);
    EXPECT_EQ(out.kind, c.weight >= 300 ? Kind::Tripped : Kind::Recorded);
    if (out.trip) {
      EXPECT_EQ(out.trip->reason, TripReason::MassRename);
      EXPECT_EQ(out.trip->count, 300u);
    }
  }
}

// Where an actor moved files out of the protected area stays watched for
// that actor until the move's window ends: its events there are judged as
// if they happened where the files came from.
TEST_F(EngineTest, ThePlaceAFolderWentStaysWatchedForItsActor) {
  policy = resolve(5, 300);
  Actor other = actor;
  other.pid = 301;
  const std::string out = "/elsewhere/src";
  ASSERT_EQ(feed(event(FileOp::rename(out), at("src"), 1000)).kind, Kind::Recorded);
  EXPECT_TRUE(engine.watches(out + "/a/b.c", 1000));
  EXPECT_TRUE(engine.watches(out, 11'000));
  EXPECT_FALSE(engine.watches("/elsewhere/srcx/a", 1000));
  EXPECT_FALSE(engine.watches(out + "/a", 11'001)) << "the window of the move is over";

  // Another actor's deletions there are none of the protected area's business.
  EXPECT_EQ(engine.on_file_event_from(event(FileOp::remove(), out + "/x", 1001), other, policy, false).kind,
            Kind::Ignored);
  // What deleting at the old place would not count is not counted here either.
  EXPECT_EQ(feed(event(FileOp::remove(), out + "/node_modules/p/i.js", 1002)).kind, Kind::Ignored);
  // Moving it on elsewhere counts nothing more; the next place is watched too.
  EXPECT_EQ(feed(event(FileOp::rename("/elsewhere/b"), out + "/deep", 1003)).kind, Kind::Recorded);
  EXPECT_EQ(feed(event(FileOp::remove(), "/elsewhere/b/z.c", 1004)).kind, Kind::Recorded);
  EXPECT_EQ(feed(event(FileOp::create(), out + "/new.tmp", 1005)).kind, Kind::Recorded);
  EXPECT_EQ(feed(event(FileOp::remove(), out + "/new.tmp", 1006)).kind, Kind::Recorded);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(feed(event(FileOp::remove(), out + "/f" + std::to_string(i), 1010 + i)).kind, Kind::Recorded);
  }
  const Outcome fifth = feed(event(FileOp::remove(), out + "/f3", 1020));
  ASSERT_EQ(fifth.kind, Kind::Tripped);
  EXPECT_EQ(fifth.trip->reason, TripReason::MassDelete);
  EXPECT_EQ(fifth.trip->count, 5u);
  EXPECT_EQ(fifth.trip->samples, (std::vector<std::string>{at("src"), at("src/deep/z.c"), at("src/f0"), at("src/f1"),
                                                           at("src/f2"), at("src/f3")}))
      << "the samples name the protected files";
  const Window& w = *EngineTestPeer::window(engine, kAgentPid);
  EXPECT_EQ(w.renames.total(), 1u);

  // Moved back in, it is a move inside the protected area; after the window
  // the old new place is ordinary again.
  engine.release(kAgentPid);
  EXPECT_EQ(feed(event(FileOp::rename(at("src")), out, 1030)).kind, Kind::Recorded);
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid)->renames.total(), 0u);
  EXPECT_EQ(feed(event(FileOp::remove(), out + "/late", 11'001)).kind, Kind::Ignored);
  engine.gc(11'001);
  EXPECT_FALSE(engine.watches(out, 1000)) << "expired places are dropped";
}

// What an actor made stays its own for as long as it lives, also past
// windows and idle spells, up to a bound past which the oldest is forgotten
// and counts again.
TEST_F(EngineTest, AnActorsOwnFilesStayItsOwnForItsLifeUpToABound) {
  policy = resolve(100'000, 100'000);
  for (uint64_t i = 0; i <= Window::kOriginsPerActor; ++i) {
    feed(event(FileOp::create(), at("gen/o" + std::to_string(i)), 1000 + i / 100));
  }
  engine.gc(2'000'000);
  ASSERT_NE(EngineTestPeer::window(engine, kAgentPid), nullptr) << "a live actor keeps what it made when idle";
  EXPECT_EQ(feed(del("gen/o1", 3'000'000)).kind, Kind::Recorded);
  EXPECT_EQ(counted(), 0u);
  EXPECT_EQ(feed(del("gen/o0", 3'000'001)).kind, Kind::Recorded);
  EXPECT_EQ(counted(), 1u) << "the first one made was forgotten to make room for the last";
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid)->first_ms, 3'000'000u) << "the counting started afresh";
}

// A tripped mark, a window and what the actor made belong to the process,
// not to its number: a new process that gets the pid starts clean.
TEST_F(EngineTest, ANewProcessWithAnActorsPidStartsClean) {
  struct Case {
    const char* what;
    bool exit_seen;
    std::optional<bool> spawn_by_fork;  // none: no spawn seen
    bool clean;
  };
  const Case cases[] = {
      {"forked after the exit", true, true, true},
      {"forked, the exit never seen", false, true, true},
      {"an exec after the exit", true, false, true},
      {"an exec of the living process is the same process", false, false, false},
      {"an exit alone", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine fresh(files);
    engine = std::move(fresh);
    feed(event(FileOp::create(), at("mine"), 1000));
    for (int i = 0; i < 3; ++i) feed(del("a" + std::to_string(i), 1001 + i));
    ASSERT_TRUE(EngineTestPeer::is_tripped(engine, kAgentPid));
    engine.mark_quiet(kAgentPid);

    if (c.exit_seen) engine.on_exit(kAgentPid, 2000);
    if (c.spawn_by_fork) {
      EXPECT_EQ(engine.on_spawn(kAgentPid, *c.spawn_by_fork), c.clean);
    }
    EXPECT_EQ(EngineTestPeer::is_tripped(engine, kAgentPid), !c.clean);
    EXPECT_EQ(EngineTestPeer::is_quiet(engine, kAgentPid), !c.clean);
    if (!c.clean) continue;

    // The old process's file is not the new one's; a decision about the old
    // trip does not wipe the new one's counts.
    EXPECT_EQ(feed(del("mine", 3000)).kind, Kind::Recorded);
    EXPECT_EQ(counted(), 1u);
    engine.release(kAgentPid);
    EXPECT_EQ(feed(del("b0", 3001)).kind, Kind::Recorded);
    const Outcome third = feed(del("b1", 3002));
    ASSERT_EQ(third.kind, Kind::Tripped);
    EXPECT_EQ(third.trip->first_event_ms, 3000u);
  }
}

TEST_F(EngineTest, WhatAnEndedActorMadeGoesAMinuteAfterItsExit) {
  feed(event(FileOp::create(), at("t"), 1000));
  engine.on_exit(kAgentPid, 5000);
  engine.gc(64'999);
  ASSERT_NE(EngineTestPeer::window(engine, kAgentPid), nullptr) << "its last events may still come";
  engine.gc(65'000);
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid), nullptr);
  EXPECT_EQ(feed(del("t", 70'000)).kind, Kind::Recorded);
  EXPECT_EQ(counted(), 1u);
}

// A folder named like an ignored one, or a rebuildable one, holds nothing
// that counts: deleting it or moving it out counts nothing either, and where
// it went is not watched. A file of that name is a file.
TEST_F(EngineTest, IgnoredAndRebuildableFoldersCountNothingWhenTakenAway) {
  struct Step {
    FileEvent ev;
    Kind expect;
  };
  struct Case {
    const char* what;
    std::vector<std::string> on_disk;
    std::vector<Step> steps;
    uint64_t deletes = 0;
    uint64_t renames = 0;
  };
  const auto mv = [](std::string to) { return FileOp::rename(std::move(to)); };
  const FileOp d = FileOp::remove();
  const Case cases[] = {
      {"__pycache__ folders removed",
       {},
       {{event(d, at("a/__pycache__/x.pyc"), 1), Kind::Ignored},
        {of_folder(event(d, at("a/__pycache__"), 2)), Kind::Ignored},
        {of_folder(event(d, at("b/__pycache__"), 3)), Kind::Ignored}}},
      {"a file named like an ignored folder", {}, {{event(d, at("a/__pycache__"), 1), Kind::Recorded}}, 1},
      {"node_modules moved out, and deleted there",
       {"/elsewhere/nm/x.js"},
       {{of_folder(event(mv("/elsewhere/nm"), at("app/node_modules"), 1)), Kind::Ignored},
        {event(d, "/elsewhere/nm/x.js", 2), Kind::Ignored}}},
      {"a file named build moved out", {}, {{event(mv("/elsewhere/build"), at("build"), 1), Kind::Recorded}}, 0, 1},
      {"a virtual environment removed: files, marker, folders",
       {},
       {{event(d, at("env/lib/a.py"), 1), Kind::Recorded},
        {event(d, at("env/pyvenv.cfg"), 2), Kind::Ignored},
        {of_folder(event(d, at("env/lib"), 3)), Kind::Ignored},
        {of_folder(event(d, at("env"), 4)), Kind::Ignored}}},
      {"a rebuildable folder moved out whole, and deleted there",
       {"/elsewhere/env/pyvenv.cfg", "/elsewhere/env/lib/a.py"},
       {{of_folder(event(mv("/elsewhere/env"), at("env"), 1)), Kind::Recorded},
        {event(d, "/elsewhere/env/lib/a.py", 2), Kind::Ignored}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.files.clear();
    files.folders.clear();
    for (const std::string& path : c.on_disk) files.add_file(path);
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(100, 100);
    for (const Step& step : c.steps) EXPECT_EQ(feed(step.ev).kind, step.expect) << step.ev.path;
    const Window* w = EngineTestPeer::window(engine, kAgentPid);
    EXPECT_EQ(w == nullptr ? 0 : w->deletes.total(), c.deletes);
    EXPECT_EQ(w == nullptr ? 0 : w->renames.total(), c.renames);
  }
}

// Renaming a folder above a protected root takes the root out of the
// protected area: it counts as that root moved out, and where it went stays
// watched.
TEST_F(EngineTest, ARootsParentRenamedAwayMovesTheRootOut) {
  struct Case {
    const char* what;
    std::string from, to;
    Kind expect;
    uint64_t renames;
  };
  const Case cases[] = {
      {"the parent renamed away", "/w", "/x", Kind::Recorded, 4},  // the root, a.c, src and src/b.c
      {"spelt with a trailing slash", "/w/", "/x", Kind::Recorded, 4},
      {"into a trash folder", "/w", "/u/.Trash/w", Kind::Recorded, 0},
      {"a sibling of the root", "/w/other", "/x", Kind::Ignored, 0},
      {"a folder whose name the root's starts with", "/w/ro", "/x", Kind::Ignored, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.files.clear();
    files.folders.clear();
    files.add_file("/x/root/a.c");
    files.add_file("/x/root/src/b.c");
    Engine fresh(files);
    engine = std::move(fresh);
    policy = resolve(3, 100);
    EXPECT_EQ(feed(of_folder(event(FileOp::rename(c.to), c.from, 1000, "/bin/mv"))).kind, c.expect);
    const Window* w = EngineTestPeer::window(engine, kAgentPid);
    EXPECT_EQ(w == nullptr ? 0 : w->renames.total(), c.renames);
  }

  // rm -rf where it went is deleting the protected files.
  EXPECT_EQ(feed(event(FileOp::rename("/x"), "/w", 1000, "/bin/mv")).kind, Kind::Recorded);
  EXPECT_EQ(feed(event(FileOp::remove(), "/x/root/src/b.c", 1001)).kind, Kind::Recorded);
  EXPECT_EQ(feed(event(FileOp::remove(), "/x/root/a.c", 1002)).kind, Kind::Recorded);
  const Outcome third = feed(of_folder(event(FileOp::remove(), "/x/root/src", 1003)));
  ASSERT_EQ(third.kind, Kind::Tripped);
  EXPECT_EQ(third.trip->reason, TripReason::MassDelete);
  EXPECT_EQ(third.trip->samples, (std::vector<std::string>{root(), at("src/b.c"), at("a.c"), at("src")}));
  EXPECT_EQ(feed(event(FileOp::remove(), "/x/other", 1004)).kind, Kind::Ignored) << "only the root is watched";

  // Roots inside one another move together and count once.
  Policy nested;
  nested.scope.protected_ = {"/w/root", "/w/root/inner"};
  nested.thresholds = {.window_secs = 10, .max_deletes = 100, .max_renames = 100};
  policy = nested.resolve("/nonexistent-home", "/w/data", files);
  Engine again(files);
  engine = std::move(again);
  files.add_file("/x/root/inner/c.c");
  feed(event(FileOp::rename("/x"), "/w", 1000, "/bin/mv"));
  EXPECT_EQ(EngineTestPeer::window(engine, kAgentPid)->renames.total(), 6u);
}

// Where moves went is watched per actor, and the actor's own files need no
// watching: no run of moves, its own or another actor's, can use up the
// places that make a folder moved out and deleted there count. A move whose
// new place cannot be watched counts at once, as deleted.
TEST_F(EngineTest, WatchedPlacesCannotBeUsedUp) {
  policy = resolve(20, 100'000);
  const auto mv = [](std::string to) { return FileOp::rename(std::move(to)); };
  for (int i = 0; i < 60'000; ++i) {
    const std::string name = "f" + std::to_string(i);
    feed(event(FileOp::create(), at("own/" + name), 1000));
    EXPECT_EQ(feed(event(mv("/elsewhere/own/" + name), at("own/" + name), 1000)).kind, Kind::Recorded);
  }
  EXPECT_EQ(EngineTestPeer::places(engine), 0u) << "the actor's own files take no place";
  for (int i = 0; i < 30; ++i) files.add_file("/elsewhere/src/f" + std::to_string(i));
  EXPECT_EQ(feed(of_folder(event(mv("/elsewhere/src"), at("src"), 1001))).kind, Kind::Recorded);
  std::optional<Outcome> last;
  for (int i = 0; i < 20; ++i) last = feed(event(FileOp::remove(), "/elsewhere/src/f" + std::to_string(i), 1002));
  ASSERT_EQ(last->kind, Kind::Tripped);
  EXPECT_EQ(last->trip->reason, TripReason::MassDelete);

  // One actor that fills its own places, moving folders on from where it
  // moved them (nothing more to count), takes none from another.
  Engine fresh(files);
  engine = std::move(fresh);
  for (int i = 0; i < 30; ++i) files.add_file("/out3/last/f" + std::to_string(i));
  ASSERT_EQ(feed(of_folder(event(mv("/out/src"), at("src"), 1000))).kind, Kind::Recorded);
  for (size_t i = 1; i < Window::kPlacesPerActor; ++i) {
    const std::string name = "d" + std::to_string(i);
    ASSERT_EQ(feed(of_folder(event(mv("/out2/" + name), "/out/src/" + name, 1000))).kind, Kind::Recorded);
  }
  EXPECT_EQ(counted(), 0u);
  Actor other = actor;
  other.pid = 301;
  engine.on_file_event_from(of_folder(event(mv("/out/o"), at("o"), 1000)), other, policy, false);
  EXPECT_TRUE(engine.watches("/out/o/x", 1000)) << "another actor's move is still watched";
  // Its next move cannot be watched: what it carries counts at once.
  const Outcome unwatched = feed(of_folder(event(mv("/out3/last"), "/out/src/last", 1000)));
  ASSERT_EQ(unwatched.kind, Kind::Tripped);
  EXPECT_EQ(unwatched.trip->reason, TripReason::MassDelete);
  EXPECT_EQ(unwatched.trip->count, 31u);
  EXPECT_FALSE(engine.watches("/out3/last/f0", 1000));
}

// A marker the actor wrote itself does not spare its own changes in that
// folder; one that was there before, or that another actor wrote, still does.
TEST_F(EngineTest, AMarkerTheActorWroteDoesNotMakeItsFolderRebuildableForIt) {
  policy = resolve(100, 100);
  Actor other = actor;
  other.pid = 301;
  const auto by_other = [&](FileEvent ev) { return engine.on_file_event_from(ev, other, policy, false); };
  // Each marker is on disk by the time its event is read.
  write("before/pyvenv.cfg");
  write("a/pyvenv.cfg");
  feed(event(FileOp::create(), at("a/pyvenv.cfg"), 1000));
  write("m/CACHEDIR.TAG", kCacheTag);
  feed(event(FileOp::rename(at("m/CACHEDIR.TAG")), "/tmp/tag", 1001));  // moved in, as good as written
  write("c/pyvenv.cfg");
  by_other(event(FileOp::create(), at("c/pyvenv.cfg"), 1002));

  struct Step {
    bool mine;
    std::string rel;
    Kind expect;
  };
  const Step steps[] = {
      {true, "a/x.py", Kind::Recorded},     {false, "a/q.py", Kind::Ignored},  {true, "m/k.py", Kind::Recorded},
      {true, "before/z.py", Kind::Ignored}, {true, "c/w.py", Kind::Ignored},   {true, "a/pyvenv.cfg", Kind::Recorded},
      {true, "a/x2.py", Kind::Recorded},    {false, "a/q2.py", Kind::Ignored},
  };
  for (const Step& step : steps) {
    const Outcome out = step.mine ? feed(del(step.rel, 1100)) : by_other(del(step.rel, 1100));
    EXPECT_EQ(out.kind, step.expect) << step.rel;
  }
  // Its own marker file is its own; its removal takes nothing back.
  EXPECT_EQ(counted(), 3u);

  // An actor that wrote more markers than are remembered loses every folder's.
  for (size_t i = 0; i <= Window::kOwnMarkersPerActor; ++i) {
    feed(event(FileOp::create(), at("many/d" + std::to_string(i) + "/pyvenv.cfg"), 1200));
  }
  EXPECT_EQ(feed(del("before/late.py", 1201)).kind, Kind::Recorded);
  EXPECT_EQ(counted(), 4u);
}

}  // namespace
}  // namespace quellmark
