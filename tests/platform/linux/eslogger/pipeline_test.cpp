// A batch of kernel events in, eslogger lines out, read back with the
// engine's real parser: which process each event names, and in what order.
#include "platform/linux/eslogger/pipeline.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/sensor/eslogger_parse.h"
#include "platform/programs.h"

namespace quellmark::linux_sensor {
namespace {

using std::chrono::milliseconds;

class FakeProc : public platform::ProcessTable {
 public:
  std::optional<platform::ProcessRecord> lookup(uint32_t pid) override {
    const auto it = live.find(pid);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint32_t, platform::ProcessRecord> live;  // what /proc shows right now
};

class FakeKernel : public FolderLookup {
 public:
  std::optional<std::string> folder_path(const std::string& handle) override {
    const auto it = live.find(handle);
    if (it == live.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> folder_handle(const std::string&) override { return std::nullopt; }
  size_t folders_below(const std::string&, const std::string&, size_t, const FolderSink&) override { return 0; }
  std::map<std::string, std::string> live = {{"W", "/w"}, {"BIN", "/usr/bin"}, {"LIB", "/usr/lib64"}};
};

FileRecord file(FileKind kind, uint32_t pid, std::string dir, std::string name) {
  FileRecord r;
  r.kind = kind;
  r.pid = pid;
  r.at = DirEntry{std::move(dir), std::move(name)};
  return r;
}

ProcRecord fork_of(uint32_t parent, uint32_t child) { return {ProcRecord::Kind::Fork, child, parent}; }
ProcRecord exec_of(uint32_t pid) { return {ProcRecord::Kind::Exec, pid, 0}; }
ProcRecord exit_of(uint32_t pid) { return {ProcRecord::Kind::Exit, pid, 0}; }

ProcessInfo info(uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid, std::string exe) {
  return ProcessInfo{.pid = pid, .ppid = ppid, .pgid = pgid, .exe = std::move(exe), .args = std::nullopt};
}

SensorEvent deleted(ProcessInfo p, std::string path) {
  return FileEvent{0, std::move(p), FileOp::remove(), std::move(path)};
}

SensorEvent spawn(uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid, std::string exe,
                  std::optional<std::string> args = std::nullopt) {
  return ProcEvent{SpawnEvent{pid, ppid, pgid, std::move(exe), std::move(args)}};
}
SensorEvent forked(uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid, std::string exe) {
  return ProcEvent{SpawnEvent{pid, ppid, pgid, std::move(exe), std::nullopt, /*fork=*/true}};
}

class SensorPipelineTest : public ::testing::Test {
 protected:
  std::vector<SensorEvent> run(std::vector<FileRecord> files, const std::vector<ProcRecord>& procs,
                               bool caught_up = true) {
    std::string out;
    pipeline.process(files, procs, now, caught_up, out);
    std::vector<SensorEvent> events;
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      const std::string_view line(out.data() + start, end - start);
      std::optional<SensorEvent> e = eslogger::parse_line(line, 0);
      EXPECT_TRUE(e) << line;
      if (e) events.push_back(std::move(*e));
      start = end + 1;
    }
    return events;
  }

  static Selection everything() { return Selection{true, true, true, true, true, true}; }

  FakeProc proc;
  FakeKernel kernel;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  uint32_t own_pgid = 77;
  Selection selection = everything();
  Pipeline pipeline{selection, own_pgid, proc, kernel};
};

TEST_F(SensorPipelineTest, AShortLivedProcessIsKnownFromItsForkAndItsExecutable) {
  // find (100) runs rm (101), which is gone from /proc before the batch is read.
  proc.live[100] = platform::ProcessRecord{"/usr/bin/find", "find . -exec rm {} ;", 50, 100};
  const std::vector<SensorEvent> got =
      run({file(FileKind::Exec, 101, "BIN", "rm"), file(FileKind::Exec, 101, "LIB", "ld-linux-x86-64.so.2"),
           file(FileKind::Delete, 101, "W", "f")},
          {fork_of(100, 101), exec_of(101), exit_of(101)});
  const std::vector<SensorEvent> want = {
      forked(101, 100, 100, "/usr/bin/find"),
      spawn(101, 100, 100, "/usr/bin/rm"),
      deleted(info(101, 100, 100, "/usr/bin/rm"), "/w/f"),
      ProcEvent{ExitEvent{101}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(pipeline.losses().without_parent, 0u);
}

TEST_F(SensorPipelineTest, AnExecReadAheadOfItsExecutableWaitsForIt) {
  // Behind a backlog the connector is read past the file queue: rm (601)
  // has run and gone, and the file event naming its executable is unread.
  proc.live[600] = platform::ProcessRecord{"/usr/bin/find", std::nullopt, 1, 600};
  EXPECT_EQ(run({}, {fork_of(600, 601), exec_of(601), exit_of(601)}, false),
            std::vector<SensorEvent>{forked(601, 600, 600, "/usr/bin/find")});
  const std::vector<SensorEvent> got =
      run({file(FileKind::Exec, 601, "BIN", "rm"), file(FileKind::Delete, 601, "W", "f")}, {}, false);
  const std::vector<SensorEvent> want = {
      spawn(601, 600, 600, "/usr/bin/rm"),
      deleted(info(601, 600, 600, "/usr/bin/rm"), "/w/f"),
      ProcEvent{ExitEvent{601}},
  };
  EXPECT_EQ(got, want);

  // Once the file queue has been read to its end, an exec nobody named is
  // passed on as it is.
  EXPECT_TRUE(run({}, {fork_of(600, 602), exec_of(602), exit_of(602)}, false).size() == 1);
  EXPECT_EQ(run({}, {}, true), (std::vector<SensorEvent>{spawn(602, 600, 600, ""), ProcEvent{ExitEvent{602}}}));
}

TEST_F(SensorPipelineTest, EventsOfTheEngineGroupAreDroppedButWhatLeavesItIsNot) {
  // The engine (200, group 77) starts 201 in a group of its own, as the
  // benchmark starts its fake agent.
  proc.live[200] = platform::ProcessRecord{"/usr/bin/quellmark-engine", std::nullopt, 1, own_pgid};
  proc.live[201] = platform::ProcessRecord{"/opt/agent", "agent --go", 200, 201};
  const std::vector<SensorEvent> got =
      run({file(FileKind::Delete, 200, "W", "engine-own"), file(FileKind::Delete, 201, "W", "agent-made")},
          {fork_of(200, 201), exec_of(201)});
  const std::vector<SensorEvent> want = {
      spawn(201, 200, 201, "/opt/agent", "agent --go"),
      deleted(info(201, 200, 201, "/opt/agent"), "/w/agent-made"),
  };
  EXPECT_EQ(got, want);
}

TEST_F(SensorPipelineTest, ATaskBeingReapedDoesNotEraseItsParentOrGroup) {
  proc.live[300] = platform::ProcessRecord{"/bin/sh", std::nullopt, 1, 300};
  proc.live[301] = platform::ProcessRecord{"/usr/bin/rm", "rm f", 300, 300};
  run({}, {fork_of(300, 301), exec_of(301)});
  // A second later /proc/301/stat reads parent 0 and group -1, which the
  // reader passes on as absent, and the executable link is gone.
  proc.live[301] = platform::ProcessRecord{"rm", std::nullopt, std::nullopt, std::nullopt};
  now += milliseconds(1500);
  const std::vector<SensorEvent> got = run({file(FileKind::Delete, 301, "W", "f")}, {});
  EXPECT_EQ(got, std::vector<SensorEvent>{deleted(info(301, 300, 300, "/usr/bin/rm"), "/w/f")});
}

TEST_F(SensorPipelineTest, EventsBeforeAnExecKeepTheImageThatMadeThem) {
  proc.live[400] = platform::ProcessRecord{"/bin/sh", std::nullopt, 1, 400};
  run({file(FileKind::Create, 400, "W", "warm-up")}, {});
  proc.live.erase(400);  // gone by the time the next batch is read
  const std::vector<SensorEvent> got =
      run({file(FileKind::Delete, 400, "W", "a"), file(FileKind::Exec, 400, "BIN", "rm"),
           file(FileKind::Delete, 400, "W", "b")},
          {exec_of(400)});
  // The exec goes out between them, so that the engine's record of the
  // process ends with the image that runs on.
  const std::vector<SensorEvent> want = {
      deleted(info(400, 1, 400, "/bin/sh"), "/w/a"),
      spawn(400, 1, 400, "/usr/bin/rm"),
      deleted(info(400, 1, 400, "/usr/bin/rm"), "/w/b"),
  };
  EXPECT_EQ(got, want);
}

// The two kernel queues are read in steps that cut a fork, the open of the
// new program, the exec and the first event of the new image apart in every
// way they can be: each event made after the exec names the new program.
TEST(SensorPipelineExec, EveryEventAfterAnExecNamesTheNewProgram) {
  struct Step {
    std::vector<FileRecord> files;
    std::vector<ProcRecord> procs;
    std::chrono::milliseconds later{0};  // before this step is read
    bool drained = true;
    uint64_t files_read_ns = 0;  // when the file read ended; 0: not said
  };
  struct Case {
    const char* what;
    bool mv_in_proc;  // /proc still shows the child when its exec is read
    std::vector<Step> steps;
    std::vector<SensorEvent> want;
  };
  // The runner (10) forks 11, which runs mv and renames a file.
  const FileRecord open_mv = file(FileKind::Exec, 11, "BIN", "mv");
  const FileRecord open_loader = file(FileKind::Exec, 11, "LIB", "ld-linux-x86-64.so.2");
  FileRecord move = file(FileKind::Rename, 11, "W", "a");
  move.to = DirEntry{"W", "b"};
  const FileRecord made = file(FileKind::Create, 11, "W", "out");  // a shell redirection, before the exec
  const SensorEvent fork = forked(11, 10, 10, "/opt/runner");
  const SensorEvent execd = spawn(11, 10, 10, "/usr/bin/mv");
  const SensorEvent moved = FileEvent{0, info(11, 10, 10, "/usr/bin/mv"), FileOp::rename("/w/b"), "/w/a"};
  const SensorEvent made_by_runner = FileEvent{0, info(11, 10, 10, "/opt/runner"), FileOp::create(), "/w/out"};

  const Case cases[] = {
      {"fork and open in one step, exec and move in the next",
       false,
       {{{open_mv, open_loader}, {fork_of(10, 11)}}, {{move}, {exec_of(11)}}},
       {fork, execd, moved}},
      {"the same with /proc still there",
       true,
       {{{open_mv, open_loader}, {fork_of(10, 11)}}, {{move}, {exec_of(11)}}},
       {fork, execd, moved}},
      {"the open alone, then exec and move",
       false,
       {{{}, {fork_of(10, 11)}}, {{open_mv}, {}}, {{move}, {exec_of(11)}}},
       {fork, execd, moved}},
      {"everything in one step",
       false,
       {{{made, open_mv, open_loader, move}, {fork_of(10, 11), exec_of(11)}}},
       {fork, made_by_runner, execd, moved}},
      {"the exec read before its open",
       true,
       {{{made}, {fork_of(10, 11), exec_of(11)}}, {{open_mv, move}, {}}},
       {fork, execd, FileEvent{0, info(11, 10, 10, "/usr/bin/mv"), FileOp::create(), "/w/out"}, moved}},
      {"the exec read before its open, the process gone",
       false,
       {{{made}, {fork_of(10, 11), exec_of(11)}, std::chrono::milliseconds(0), false}, {{open_mv, move}, {}}},
       {fork, made_by_runner, execd, moved}},
      {"the exec read past the end of the file read that holds its open",
       false,
       {{{open_mv, open_loader},
         {ProcRecord{ProcRecord::Kind::Fork, 11, 10, 100}, ProcRecord{ProcRecord::Kind::Exec, 11, 0, 300}},
         std::chrono::milliseconds(0),
         true,
         200},
        {{move}, {}}},
       {fork, execd, moved}},
      {"a sensor held up seconds in writing before its next step",
       false,
       {{{open_mv}, {fork_of(10, 11)}}, {{move}, {exec_of(11)}, std::chrono::milliseconds(3000)}},
       {fork, execd, moved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    FakeKernel kernel;
    proc.live[10] = platform::ProcessRecord{"/opt/runner", std::nullopt, 1, 10};
    if (c.mv_in_proc) proc.live[11] = platform::ProcessRecord{"/usr/bin/mv", std::nullopt, 10, 10};
    Pipeline pipeline(Selection{true, true, true, true, true, true}, 77, proc, kernel);
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    std::string out;
    for (Step step : c.steps) {
      now += step.later;
      std::optional<Clock::time_point> read;
      if (step.files_read_ns != 0) read = Clock::time_point(std::chrono::nanoseconds(step.files_read_ns));
      pipeline.process(step.files, step.procs, now, step.drained, out, read);
    }
    std::vector<SensorEvent> got;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      if (std::optional<SensorEvent> e = eslogger::parse_line(std::string_view(out).substr(start, end - start), 0)) {
        got.push_back(std::move(*e));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SensorPipelineTest, ProcessEventsReadPastTheFileEventsGoAfterThemAll) {
  // A sensor held up reads process events from long after its file read:
  // here pid 20, a shell, deletes a file and exits, and the pid goes to a
  // new process that the runner (30) starts. The deletion is the shell's.
  proc.live[20] = platform::ProcessRecord{"/bin/sh", std::nullopt, 1, 20};
  proc.live[30] = platform::ProcessRecord{"/opt/runner", std::nullopt, 1, 30};
  run({file(FileKind::Create, 20, "W", "warm-up")}, {});
  proc.live[20] = platform::ProcessRecord{"/usr/bin/mv", std::nullopt, 30, 30};
  const auto at = [](int ns) { return static_cast<uint64_t>(ns); };
  std::vector<FileRecord> files = {file(FileKind::Delete, 20, "W", "a")};
  const std::vector<ProcRecord> procs = {{ProcRecord::Kind::Exit, 20, 0, at(100)},
                                         {ProcRecord::Kind::Fork, 20, 30, at(300)},
                                         {ProcRecord::Kind::Exec, 20, 0, at(400)}};
  std::string out;
  pipeline.process(files, procs, now, true, out, Clock::time_point(std::chrono::nanoseconds(200)));
  std::vector<SensorEvent> got;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    got.push_back(*eslogger::parse_line(std::string_view(out).substr(start, end - start), 0));
  }
  const std::vector<SensorEvent> want = {
      deleted(info(20, 1, 20, "/bin/sh"), "/w/a"),
      ProcEvent{ExitEvent{20}},
      forked(20, 30, 30, "/opt/runner"),
      spawn(20, 30, 30, "/usr/bin/mv"),
  };
  EXPECT_EQ(got, want);
}

TEST_F(SensorPipelineTest, APidAlreadyTakenByANewerProcessIsNotReadFromProc) {
  // 801, forked by the runner (800), has exited and its pid gone to a
  // process of another parent before the sensor reads the fork: /proc now
  // describes that one.
  proc.live[800] = platform::ProcessRecord{"/opt/runner", std::nullopt, 1, 800};
  proc.live[801] = platform::ProcessRecord{"/usr/bin/other", std::nullopt, 5, 5};
  const std::vector<SensorEvent> got = run({file(FileKind::Delete, 801, "W", "f")}, {fork_of(800, 801)});
  const std::vector<SensorEvent> want = {forked(801, 800, 800, "/opt/runner"),
                                         deleted(info(801, 800, 800, "/opt/runner"), "/w/f")};
  EXPECT_EQ(got, want);
  // Nor later, when the cache would read it again.
  now += milliseconds(1500);
  EXPECT_EQ(run({file(FileKind::Delete, 801, "W", "g")}, {}),
            std::vector<SensorEvent>{deleted(info(801, 800, 800, "/opt/runner"), "/w/g")});
}

TEST_F(SensorPipelineTest, AHeldExecGoesOutWhenItsPidIsForkedAnew) {
  // Behind a backlog, 11 ran something and exited before its exec could be
  // named; its exec waits. Then the pid goes to a child of 12.
  proc.live[10] = platform::ProcessRecord{"/opt/runner", std::nullopt, 1, 10};
  proc.live[12] = platform::ProcessRecord{"/opt/other", std::nullopt, 1, 12};
  EXPECT_EQ(run({}, {fork_of(10, 11), exec_of(11), exit_of(11)}, false),
            std::vector<SensorEvent>{forked(11, 10, 10, "/opt/runner")});
  proc.live[11] = platform::ProcessRecord{"/opt/other", std::nullopt, 12, 12};
  const std::vector<SensorEvent> got = run({file(FileKind::Delete, 11, "W", "f")}, {fork_of(12, 11)}, false);
  const std::vector<SensorEvent> want = {spawn(11, 10, 10, ""), ProcEvent{ExitEvent{11}},
                                         forked(11, 12, 12, "/opt/other"),
                                         deleted(info(11, 12, 12, "/opt/other"), "/w/f")};
  EXPECT_EQ(got, want);
}

TEST_F(SensorPipelineTest, AnOpenForExecutionNoExecConfirmsNamesNothingForLong) {
  // A shell child opens a file to run it, the kernel refuses it (no known
  // format) and the shell runs it as a script itself: no exec event comes.
  proc.live[700] = platform::ProcessRecord{"/bin/sh", std::nullopt, 1, 700};
  run({file(FileKind::Create, 700, "W", "warm-up")}, {});
  EXPECT_EQ(run({file(FileKind::Exec, 700, "W", "script"), file(FileKind::Delete, 700, "W", "a")}, {}),
            std::vector<SensorEvent>{deleted(info(700, 1, 700, "/w/script"), "/w/a")});
  // Only a read of the process events a second after the open tells: the
  // exec event would have been in it. A sensor held up that long before
  // its next read has not seen it yet.
  EXPECT_EQ(run({file(FileKind::Delete, 700, "W", "b")}, {}),
            std::vector<SensorEvent>{deleted(info(700, 1, 700, "/w/script"), "/w/b")});
  now += milliseconds(1500);
  EXPECT_EQ(run({file(FileKind::Delete, 700, "W", "c")}, {}),
            std::vector<SensorEvent>{deleted(info(700, 1, 700, "/w/script"), "/w/c")});
  EXPECT_EQ(run({file(FileKind::Delete, 700, "W", "d")}, {}),
            std::vector<SensorEvent>{deleted(info(700, 1, 700, "/bin/sh"), "/w/d")});
}

TEST_F(SensorPipelineTest, OnlyTheAskedTypesAreWrittenWhileTheCacheFollowsAll) {
  Pipeline narrow(Selection{.unlink = true}, own_pgid, proc, kernel);
  proc.live[500] = platform::ProcessRecord{"/bin/mkdir", std::nullopt, 1, 500};
  FileRecord mkdir = file(FileKind::Create, 500, "W", "new");
  mkdir.is_dir = true;
  mkdir.self = "NEW";
  std::vector<FileRecord> files = {mkdir, file(FileKind::Create, 500, "NEW", "x"),
                                   file(FileKind::Delete, 500, "NEW", "x")};
  std::string out;
  narrow.process(files, {fork_of(500, 501), exec_of(501), exit_of(501)}, now, true, out);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(eslogger::parse_line(out.substr(0, out.size() - 1), 0),
            deleted(info(500, 1, 500, "/bin/mkdir"), "/w/new/x"));
}

TEST(SensorSelection, AcceptsEsloggerNamesOnly) {
  const Result<Selection> all = parse_selection({"unlink", "rename", "create", "exec", "fork", "exit"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->unlink && all->rename && all->create && all->exec && all->fork && all->exit);
  const Result<Selection> some = parse_selection({"exit", "exit"});
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->exit && !some->unlink && !some->fork);

  const Result<Selection> unknown = parse_selection({"unlink", "mkdir"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("\"mkdir\""), std::string::npos);
  EXPECT_FALSE(parse_selection({}));
}

TEST(SensorArguments, TakeWhatTheEngineAddsAfterTheEventNames) {
  // Any byte but NUL may be in a folder's name.
  const std::vector<std::string> roots = {"/home/a b", "/srv/new\nline", "/x/--verbose"};
  std::vector<std::string> words = {"unlink", "rename", "create", "exec", "fork", "exit"};
  for (std::string& option : platform::sensor_options(roots, true)) words.push_back(std::move(option));
  const Result<Arguments> args = parse_arguments(std::vector<std::string_view>(words.begin(), words.end()));
  ASSERT_TRUE(args) << args.error().alternate();
  EXPECT_TRUE(args->selection.unlink && args->selection.exit);
  EXPECT_EQ(args->roots, roots);
  EXPECT_TRUE(args->verbose);

  const Result<Arguments> plain = parse_arguments({"unlink"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->roots.empty());
  EXPECT_FALSE(plain->verbose);
  // Event names come first: after an option, a name is an unknown option.
  EXPECT_FALSE(parse_arguments({"unlink", "--verbose", "exit"}));
}

}  // namespace
}  // namespace quellmark::linux_sensor
