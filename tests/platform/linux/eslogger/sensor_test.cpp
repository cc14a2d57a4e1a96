// The built eslogger against the real kernel: what a session would read
// from it while programs make, move and delete files. These need root, as
// the sensor does; each test looks only at events under its own folder.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "engine/sensor/eslogger_parse.h"
#include "tests/platform/linux/eslogger/real_time.h"
#include "tests/support/child.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quellmark::linux_sensor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

const std::vector<std::string> kAllEvents = {"unlink", "rename", "create", "exec", "fork", "exit"};

// The stand-in, started as the engine starts it but in a process group of
// its own, since it ignores every event of its own group and the test's
// own file operations are part of what it must see.
class Sensor {
 public:
  explicit Sensor(const std::vector<std::string>& args = kAllEvents) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> store{QUELLMARK_ESLOGGER_PATH};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, store[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn eslogger");
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  ~Sensor() {
    if (!reaped_) {
      (void)send_signal(static_cast<uint64_t>(pid_), SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Reads until `done` holds or `limit` passes; true when it held.
  bool read_until(const std::function<bool()>& done, Steady::duration limit = testing::kPatience) {
    const auto deadline = Steady::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, out_ >= 0 ? 2 : 0, static_cast<int>(std::min<long>(left, 100))) < 0 && errno != EINTR) {
        return false;
      }
      if (!pump()) return done();
    }
    return true;
  }

  // The file events so far whose path or target lies under `dir`.
  std::vector<FileEvent> files_under(const std::string& dir) const {
    const auto under = [&](const std::string& p) { return p.starts_with(dir + "/"); };
    std::vector<FileEvent> out;
    for (const SensorEvent& e : events) {
      if (const auto* f = std::get_if<FileEvent>(&e); f && (under(f->path) || under(f->op.to))) out.push_back(*f);
    }
    return out;
  }

  // Touches and removes a probe file in `dir` until its events come back:
  // from then on, the sensor's marks are in place.
  bool wait_ready(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    const auto seen = [&] {
      for (const FileEvent& f : files_under(dir)) {
        if (f.path == probe && f.op.kind == FileOp::Kind::Delete) return true;
      }
      return false;
    };
    // A probe made before the marks were placed goes unseen: another one
    // follows every 100 ms.
    const auto deadline = Steady::now() + testing::kPatience;
    while (!seen() && Steady::now() < deadline) {
      const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      ::unlink(probe.c_str());
      read_until(seen, milliseconds(100));
    }
    return seen();
  }

  // Sends `sig` and reads both streams to their end; the exit status.
  int stop(int sig = SIGTERM) {
    (void)send_signal(static_cast<uint64_t>(pid_), sig);
    read_until([] { return false; });
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether the process ends by itself.
  ::testing::AssertionResult exits() {
    return testing::eventually("the sensor to end", [&] {
      if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
      return reaped_;
    });
  }

  void close_output() {
    ::close(out_);
    out_ = -1;
  }

  std::vector<SensorEvent> events;
  std::vector<std::string> unparsed;
  std::string err;

 private:
  // Reads what is there; false once standard output has ended.
  void read_error() {
    char buf[4096];
    while (err_ >= 0) {
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n > 0) {
        err.append(buf, static_cast<size_t>(n));
      } else {
        if (n == 0) {
          ::close(err_);
          err_ = -1;
        }
        break;
      }
    }
  }

  bool pump() {
    char buf[65536];
    read_error();
    if (out_ < 0) return false;
    while (true) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0) return true;  // nothing more for now
      if (n == 0) {
        ::close(out_);
        out_ = -1;
        // Its last words may have come after the error stream was read;
        // that stream ends when the sensor does.
        const auto deadline = Steady::now() + testing::kPatience;
        while (err_ >= 0 && Steady::now() < deadline) {
          pollfd fd{err_, POLLIN, 0};
          if (poll(&fd, 1, 100) > 0) read_error();
        }
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
      size_t start = 0, nl;
      while ((nl = pending_.find('\n', start)) != std::string::npos) {
        const std::string_view line(pending_.data() + start, nl - start);
        if (std::optional<SensorEvent> e = eslogger::parse_line(line, 0)) {
          events.push_back(std::move(*e));
        } else {
          unparsed.emplace_back(line);
        }
        start = nl + 1;
      }
      pending_.erase(0, start);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sensor needs root";
    // Paths as the kernel reports them: no symbolic link in the way.
    root = std::filesystem::canonical(tmp.path()).string();
    work = root + "/work";
    std::filesystem::create_directory(work);
  }

  testing::TempDir tmp;
  std::string root, work;
};

struct Op {
  FileOp::Kind kind;
  std::string path;
  std::string to;
  bool operator==(const Op&) const = default;
  bool operator<(const Op& o) const { return std::tie(path, to, kind) < std::tie(o.path, o.to, o.kind); }
};

std::ostream& operator<<(std::ostream& os, const Op& op) {
  static const char* kNames[] = {"create", "delete", "rename", "modify"};
  return os << kNames[static_cast<int>(op.kind)] << " " << op.path << (op.to.empty() ? "" : " -> ") << op.to;
}

std::vector<Op> ops_relative(const std::vector<FileEvent>& events, const std::string& dir) {
  const auto rel = [&](const std::string& p) { return p.starts_with(dir + "/") ? p.substr(dir.size() + 1) : p; };
  std::vector<Op> out;
  for (const FileEvent& f : events) out.push_back(Op{f.op.kind, rel(f.path), rel(f.op.to)});
  return out;
}

constexpr auto C = FileOp::Kind::Create;
constexpr auto D = FileOp::Kind::Delete;
constexpr auto R = FileOp::Kind::Rename;

TEST_F(SensorTest, AScriptedMixOfChangesGivesExactlyItsLines) {
  Sensor sensor;
  ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;

  // The folder reaches the script as $1, never inside its text.
  const char* script =
      "cd \"$1\" || exit 1\n"
      "mkdir src\n"
      "echo a > src/a.txt\n"
      "echo b > src/b.txt\n"
      "mv src/a.txt src/a2.txt\n"  // within a folder
      "mkdir dst\n"
      "mv src/b.txt dst/b.txt\n"  // across folders
      "mkdir .Trash\n"
      "mv src/a2.txt .Trash/a2.txt\n"  // into a trash folder
      "rm dst/b.txt\n"
      "mkdir -p tree/x/y\n"
      "touch tree/x/y/f1 tree/x/f2\n"
      "rm -rf tree\n";
  testing::Child sh({"/bin/sh", "-c", script, "sh", work});
  ASSERT_TRUE(sh.reap());
  // One process creating and deleting one file before the sensor reads:
  // the kernel hands both over as a single merged event.
  const std::string merged = work + "/merged";
  ::close(::open(merged.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::unlink(merged.c_str());

  const auto done = [&] {
    const std::vector<Op> ops = ops_relative(sensor.files_under(work), work);
    return !ops.empty() && ops.back() == Op{D, "merged", ""};
  };
  ASSERT_TRUE(sensor.read_until(done)) << sensor.err;
  std::vector<Op> got = ops_relative(sensor.files_under(work), work);

  const std::vector<Op> before_rm = {
      {C, "src", ""},         {C, "src/a.txt", ""},
      {C, "src/b.txt", ""},   {R, "src/a.txt", "src/a2.txt"},
      {C, "dst", ""},         {R, "src/b.txt", "dst/b.txt"},
      {C, ".Trash", ""},      {R, "src/a2.txt", ".Trash/a2.txt"},
      {D, "dst/b.txt", ""},   {C, "tree", ""},
      {C, "tree/x", ""},      {C, "tree/x/y", ""},
      {C, "tree/x/y/f1", ""}, {C, "tree/x/f2", ""},
  };
  ASSERT_EQ(got.size(), before_rm.size() + 5 + 2) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<Op>(got.begin(), got.begin() + before_rm.size()), before_rm);

  // rm -rf walks folders in the file system's own order; what is fixed is
  // which entries go, and that a folder goes after everything in it.
  std::vector<Op> rm(got.begin() + before_rm.size(), got.end() - 2);
  const std::vector<std::string> order = [&] {
    std::vector<std::string> o;
    for (const Op& op : rm) o.push_back(op.path);
    return o;
  }();
  const auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  EXPECT_LT(pos("tree/x/y/f1"), pos("tree/x/y"));
  EXPECT_LT(pos("tree/x/y"), pos("tree/x"));
  EXPECT_LT(pos("tree/x/f2"), pos("tree/x"));
  EXPECT_EQ(order.back(), "tree");
  std::sort(rm.begin(), rm.end());
  const std::vector<Op> rm_want = {
      {D, "tree", ""}, {D, "tree/x", ""}, {D, "tree/x/f2", ""}, {D, "tree/x/y", ""}, {D, "tree/x/y/f1", ""}};
  EXPECT_EQ(rm, rm_want);
  EXPECT_EQ(std::vector<Op>(got.end() - 2, got.end()), (std::vector<Op>{{C, "merged", ""}, {D, "merged", ""}}));

  for (const FileEvent& f : sensor.files_under(work)) {
    EXPECT_FALSE(f.process.exe.empty()) << f.path;
    EXPECT_TRUE(f.process.ppid) << f.path;
  }
  EXPECT_TRUE(sensor.unparsed.empty()) << sensor.unparsed.front();
}

TEST_F(SensorTest, EveryRmUnderFindExecIsNamedWithItsExecutableAndParent) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) tmp.write("work/f" + std::to_string(i), "x");
  Sensor sensor;
  ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;

  // Read while find runs, as the engine does: a process that moves to a
  // group of its own and is gone before the sensor reads its exec cannot
  // have its group read any more (no kernel event reports the move).
  testing::Child find({"/usr/bin/find", work, "-type", "f", "-exec", "rm", "{}", ";"});
  const auto all_deleted = [&] { return sensor.files_under(work).size() >= kFiles; };
  ASSERT_TRUE(sensor.read_until(all_deleted)) << sensor.files_under(work).size();
  ASSERT_TRUE(find.reap());

  const std::string rm = std::filesystem::canonical("/bin/rm").string();
  const auto find_pid = static_cast<uint32_t>(find.pid());
  std::set<uint32_t> pids;
  for (const FileEvent& f : sensor.files_under(work)) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.op.kind, D);
    EXPECT_EQ(f.process.exe, rm);
    EXPECT_EQ(f.process.ppid, find_pid);
    EXPECT_EQ(f.process.pgid, find_pid);
    pids.insert(f.process.pid);
  }
  EXPECT_EQ(pids.size(), static_cast<size_t>(kFiles)) << "one rm per file";
  EXPECT_FALSE(pids.contains(find_pid));

  // Each rm was announced before its deletion, as a child of find.
  std::map<uint32_t, SpawnEvent> execs;
  for (const SensorEvent& e : sensor.events) {
    if (const auto* p = std::get_if<ProcEvent>(&e)) {
      if (const auto* s = std::get_if<SpawnEvent>(p); s && s->exe == rm) execs[s->pid] = *s;
    }
  }
  for (const uint32_t pid : pids) {
    ASSERT_TRUE(execs.contains(pid)) << pid;
    EXPECT_EQ(execs[pid].ppid, find_pid);
  }
}

TEST_F(SensorTest, EveryMoveAfterAnExecCarriesTheNewExecutable) {
  // A program that matches no other name forks one mv per file: each child
  // runs the parent's image until its exec, and every rename it makes comes
  // after that exec.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) tmp.write("work/f" + std::to_string(i), "x");
  const std::string runner = root + "/quellmark-test-runner";
  std::filesystem::copy_file("/bin/sh", runner);
  chmod(runner.c_str(), 0755);
  Sensor sensor;
  ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;

  const char* script = "cd \"$1\" || exit 1\ni=0\nwhile [ $i -lt $2 ]; do mv f$i g$i; i=$((i + 1)); done\n";
  testing::Child sh({runner, "-c", script, "sh", work, std::to_string(kFiles)});
  ASSERT_TRUE(sh.reap());
  const auto all_moved = [&] { return sensor.files_under(work).size() >= kFiles; };
  ASSERT_TRUE(sensor.read_until(all_moved)) << sensor.files_under(work).size();

  const std::string mv = std::filesystem::canonical("/bin/mv").string();
  int wrong = 0;
  for (const FileEvent& f : sensor.files_under(work)) {
    EXPECT_EQ(f.op.kind, R) << f.path;
    if (f.process.exe != mv) ++wrong;
    EXPECT_EQ(f.process.exe, mv) << f.path << " by " << f.process.pid;
    EXPECT_EQ(f.process.ppid, static_cast<uint32_t>(sh.pid())) << f.path;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(SensorTest, AStoppedSensorStillDeliversEveryPathOfAnRmRf) {
  // The tree exists before the sensor starts, so none of its folders is in
  // the sensor's cache unless it indexes the protected folder, and all are
  // gone by the time it reads their events. Without the index their events
  // wait for each folder's own deletion; with it, none of those in the
  // protected folder waits (the count of all waits takes in the machine).
  struct Case {
    const char* what;
    bool indexed;
  };
  for (const Case& c : {Case{"without roots", false}, Case{"with the folder as a protected root", true}}) {
    SCOPED_TRACE(c.what);
    std::set<std::string> want;
    for (int d = 0; d < 50; ++d) {
      const std::string dir = "big/d" + std::to_string(d);
      want.insert(work + "/" + dir);
      for (int e = 0; e < 2; ++e) {
        const std::string sub = dir + "/e" + std::to_string(e);
        want.insert(work + "/" + sub);
        for (int f = 0; f < 50; ++f) want.insert(tmp.write("work/" + sub + "/f" + std::to_string(f), "x"));
      }
    }
    want.insert(work + "/big");
    ASSERT_EQ(want.size(), 5000u + 150u + 1u);

    std::vector<std::string> args = kAllEvents;
    if (c.indexed) args.insert(args.end(), {"--root", work});
    Sensor sensor(args);
    ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;
    ASSERT_TRUE(send_signal(static_cast<uint64_t>(sensor.pid()), SIGSTOP));
    testing::Child rm({"/bin/rm", "-rf", work + "/big"});
    ASSERT_TRUE(rm.reap());
    ASSERT_FALSE(std::filesystem::exists(work + "/big"));
    ASSERT_TRUE(send_signal(static_cast<uint64_t>(sensor.pid()), SIGCONT));

    std::set<std::string> got;
    const auto complete = [&] {
      got.clear();
      for (const FileEvent& f : sensor.files_under(work)) {
        if (f.op.kind == D) got.insert(f.path);
      }
      return got == want;
    };
    EXPECT_TRUE(sensor.read_until(complete)) << "missing " << want.size() - got.size();
    EXPECT_EQ(sensor.stop(), 0);
    EXPECT_NE(sensor.err.find("0 file events lost"), std::string::npos) << sensor.err;
    if (c.indexed) {
      EXPECT_NE(sensor.err.find("(0 in protected folders)"), std::string::npos) << sensor.err;
    } else {
      EXPECT_EQ(sensor.err.find(" 0 file events waited"), std::string::npos) << sensor.err;
    }
  }
}

TEST_F(SensorTest, RunsAtRealTimeAndSaysSoOnlyWhenAsked) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    std::vector<std::string> args = kAllEvents;
    args.insert(args.end(), {"--root", work});
    if (verbose) args.push_back("--verbose");
    Sensor sensor(args);
    ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;
    // Real time for the sensor alone: whatever it might start runs normally.
    const bool real_time = real_time_allowed();
    if (real_time) {
      EXPECT_EQ(sched_getscheduler(sensor.pid()), SCHED_FIFO | SCHED_RESET_ON_FORK);
      sched_param param{};
      ASSERT_EQ(sched_getparam(sensor.pid(), &param), 0);
      EXPECT_EQ(param.sched_priority, 1);
    }
    if (verbose) {
      EXPECT_NE(sensor.err.find(real_time ? "eslogger: scheduling: real-time" : "eslogger: scheduling: "),
                std::string::npos)
          << sensor.err;
      EXPECT_NE(sensor.err.find("eslogger: index of the protected folders: 1 folders under 1 roots"), std::string::npos)
          << sensor.err;
    } else {
      EXPECT_EQ(sensor.err, "");
    }
    EXPECT_EQ(sensor.stop(), 0);
  }
}

TEST_F(SensorTest, IgnoresInterruptAndHangUpAndEndsWithItsReader) {
  Sensor sensor;
  ASSERT_TRUE(sensor.wait_ready(root)) << sensor.err;
  ASSERT_TRUE(send_signal(static_cast<uint64_t>(sensor.pid()), SIGINT));
  ASSERT_TRUE(send_signal(static_cast<uint64_t>(sensor.pid()), SIGHUP));
  const std::string again = work + "/again";
  ::close(::open(again.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const auto seen = [&] { return !sensor.files_under(work).empty(); };
  ASSERT_TRUE(sensor.read_until(seen)) << "the sensor did not survive SIGINT and SIGHUP";

  // Nobody reads any more: the next line it writes ends it.
  sensor.close_output();
  ::unlink(again.c_str());
  EXPECT_TRUE(sensor.exits());
}

TEST(SensorArgs, RefusesUnknownEventTypes) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  const Case cases[] = {{{"unlink", "mkdir"}, "mkdir"},
                        {{"--help"}, "--help"},
                        {{}, "no event type"},
                        {{"unlink", "--root"}, "--root needs a folder"},
                        {{"unlink", "--root", "relative/dir"}, "absolute"},
                        {{"--verbose"}, "no event type"}};
  for (const Case& c : cases) {
    const testing::RunResult r = testing::run_binary(QUELLMARK_ESLOGGER_PATH, c.args);
    EXPECT_NE(r.status, 0) << c.named;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(SensorPrivileges, WithoutThemSaysOperationNotPermitted) {
  testing::TempDir dir;
  // A copy that the unprivileged user can reach and run.
  const std::string exe = dir / "eslogger";
  std::filesystem::copy_file(QUELLMARK_ESLOGGER_PATH, exe);
  chmod(exe.c_str(), 0755);
  chmod(dir.path().c_str(), 0755);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(err[1], 2);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(97);
    const char* argv[] = {exe.c_str(), "unlink", "rename", "create", "exec", "fork", "exit", nullptr};
    execv(exe.c_str(), const_cast<char* const*>(argv));
    _exit(98);
  }
  ::close(err[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 97) << "could not drop privileges";
  EXPECT_NE(WEXITSTATUS(status), 98) << "could not run the copy";
  EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
}

}  // namespace
}  // namespace quellmark::linux_sensor
