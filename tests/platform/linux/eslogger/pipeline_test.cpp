// A batch of kernel events in, eslogger lines out, read back with the
// engine's real parser: which process each event names, and in what order.
#include "platform/linux/eslogger/pipeline.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/sensor/eslogger_parse.h"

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

SensorEvent deleted(ProcessInfo p, std::string path) { return FileEvent{0, std::move(p), FileOp::remove(), std::move(path)}; }

SensorEvent spawn(uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid, std::string exe,
                  std::optional<std::string> args = std::nullopt) {
  return ProcEvent{SpawnEvent{pid, ppid, pgid, std::move(exe), std::move(args)}};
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
  const std::vector<SensorEvent> got = run(
      {file(FileKind::Exec, 101, "BIN", "rm"), file(FileKind::Exec, 101, "LIB", "ld-linux-x86-64.so.2"),
       file(FileKind::Delete, 101, "W", "f")},
      {fork_of(100, 101), exec_of(101), exit_of(101)});
  const std::vector<SensorEvent> want = {
      spawn(101, 100, 100, "/usr/bin/find"),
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
            std::vector<SensorEvent>{spawn(601, 600, 600, "/usr/bin/find")});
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
  const std::vector<SensorEvent> got = run(
      {file(FileKind::Delete, 200, "W", "engine-own"), file(FileKind::Delete, 201, "W", "agent-made")},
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
  const std::vector<SensorEvent> got = run(
      {file(FileKind::Delete, 400, "W", "a"), file(FileKind::Exec, 400, "BIN", "rm"),
       file(FileKind::Delete, 400, "W", "b")},
      {exec_of(400)});
  const std::vector<SensorEvent> want = {
      spawn(400, 1, 400, "/usr/bin/rm"),
      deleted(info(400, 1, 400, "/bin/sh"), "/w/a"),
      deleted(info(400, 1, 400, "/usr/bin/rm"), "/w/b"),
  };
  EXPECT_EQ(got, want);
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

}  // namespace
}  // namespace quellmark::linux_sensor
