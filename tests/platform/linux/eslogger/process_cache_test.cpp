// The process cache over the real /proc: names the stat line cannot
// delimit by blanks, and a task that dies and is reaped under it.
#include "platform/linux/eslogger/process_cache.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "platform/linux/proc_table.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace quellmark::linux_sensor {
namespace {

using std::chrono::seconds;

// A copy of sleep under a name that holds ") (" and blanks, as the
// kernel's task name and the executable's path.
std::string odd_sleep(const testing::TempDir& dir) {
  const std::string path = dir / "x) (y z";
  std::filesystem::copy_file("/bin/sleep", path);
  chmod(path.c_str(), 0755);
  return path;
}

// posix_spawn returns once the new image is mapped, a moment before the
// kernel fills in its arguments; the connector reports the exec only after.
::testing::AssertionResult wait_for_exec(pid_t pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  return testing::eventually("the arguments of the new image",
                             [&] { return !testing::TempDir::read(cmdline).empty(); });
}

TEST(SensorProcessCache, ReadsProcessesWhoseNameHoldsParentheses) {
  testing::TempDir dir;
  const std::string exe = odd_sleep(dir);
  testing::Child child({exe, "30"});
  ASSERT_TRUE(wait_for_exec(child.pid()));
  platform::ProcFsTable proc;
  ProcessCache cache(proc);
  const Clock::time_point now = Clock::now();
  const auto pid = static_cast<uint32_t>(child.pid());

  const std::optional<ProcessCache::Image> found = cache.executed(pid, now, false, false);
  ASSERT_TRUE(found);
  const ProcessCache::Image& image = *found;
  EXPECT_EQ(image.facts.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(image.facts.pgid, pid);  // the child leads a group of its own
  EXPECT_EQ(image.facts.exe, exe);
  EXPECT_EQ(image.args, exe + " 30");
}

TEST(SensorProcessCache, KeepsADyingTaskAsItWas) {
  testing::TempDir dir;
  const std::string exe = odd_sleep(dir);
  testing::Child child({exe, "30"});
  platform::ProcFsTable proc;
  ProcessCache cache(proc);
  Clock::time_point now = Clock::now();
  const auto pid = static_cast<uint32_t>(child.pid());
  const ProcessFacts alive = cache.facts(pid, now);
  ASSERT_EQ(alive.exe, exe);

  // A zombie still has its parent and group but no executable link; once
  // reaped it has no /proc entry at all.
  ASSERT_TRUE(send_signal(pid, SIGKILL));
  ASSERT_TRUE(child.wait_state('Z'));
  now += seconds(2);
  const ProcessFacts zombie = cache.facts(pid, now);
  EXPECT_EQ(zombie.exe, exe);
  EXPECT_EQ(zombie.ppid, alive.ppid);
  EXPECT_EQ(zombie.pgid, alive.pgid);

  ASSERT_TRUE(child.reap());
  now += seconds(2);
  const ProcessFacts reaped = cache.facts(pid, now);
  EXPECT_EQ(reaped.exe, exe);
  EXPECT_EQ(reaped.ppid, alive.ppid);
  EXPECT_EQ(reaped.pgid, alive.pgid);

  // Exited processes are kept 30 s, then forgotten at the next sweep.
  cache.exited(pid, now);
  cache.sweep(now + seconds(29));
  EXPECT_NE(cache.peek(pid), nullptr);
  cache.sweep(now + seconds(36));  // sweeps run at most every 5 s
  EXPECT_EQ(cache.peek(pid), nullptr);
}

TEST(SensorProcessCache, TellsTheLoaderFromThePrograms) {
  for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                             "/lib/ld-musl-x86_64.so.1", "/lib/ld.so"}) {
    EXPECT_TRUE(is_elf_interpreter(loader)) << loader;
  }
  for (const char* program : {"/usr/bin/ld", "/usr/bin/ld.gold", "/usr/bin/rm", "/opt/old-tools/bin/run"}) {
    EXPECT_FALSE(is_elf_interpreter(program)) << program;
  }
}

}  // namespace
}  // namespace quellmark::linux_sensor
