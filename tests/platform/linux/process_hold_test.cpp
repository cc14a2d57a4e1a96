/*
 * Checks ProcessHold, a singleton, with tests that run only as root. One test holds a stopped
 * writer, expects every thread to show a tracer and the file to stay the same size while a free
 * writer goes on and a testing::Continuer exists, then releases it and expects writing to resume
 * with no tracer left. Another kills a held child of a shell and expects the shell to end after
 * release. The last expects refusals for a process already under strace and for a zombie.
 */
#include "platform/process_hold.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/busy.h"
#include "tests/support/child.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::platform {
namespace {

using namespace std::chrono_literals;
using testing::busy_writer;
using testing::eventually;
using testing::size_of;

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The TracerPid of every thread of `pid`.
std::vector<pid_t> tracers_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string status = read_text(task.path() / "status");
    const auto at = status.find("TracerPid:");
    // The offset 10 skips "TracerPid:" itself and stoi skips the blanks before the number; -1
    // marks a thread whose status has no such line.
    out.push_back(at == std::string::npos ? -1 : std::stoi(status.substr(at + 10)));
  }
  return out;
}

TEST(ProcessHold, SigcontDoesNotLiftTheHoldAndReleaseDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding needs root";
  testing::TempDir dir;
  const std::string held_file = dir / "held", free_file = dir / "free";
  testing::Child held_writer(busy_writer(held_file));
  testing::Child free_writer(busy_writer(free_file));
  // Both files must already be growing, or the later size comparisons would prove nothing.
  ASSERT_TRUE(eventually("both writers writing", [&] { return size_of(held_file) > 10 && size_of(free_file) > 10; }))
      << "the writers do not write";

  auto handle = ProcessHandle::open(static_cast<uint64_t>(held_writer.pid()));
  ASSERT_TRUE(handle);
  // hold returns nullopt on success and a HoldRefusal otherwise.
  ASSERT_TRUE(handle->signal(SIGSTOP));
  ASSERT_EQ(ProcessHold::instance().hold(*handle), std::nullopt);
  EXPECT_TRUE(ProcessHold::instance().holds(*handle));
  EXPECT_EQ(ProcessHold::instance().hold(*handle), std::nullopt) << "holding twice is holding";
  for (pid_t tracer : tracers_of(held_writer.pid())) EXPECT_GT(tracer, 0) << "a thread is not held";

  {
    // While the free writer provably writes 300 more bytes, the held one writes nothing.
    testing::Continuer tmux(held_writer.pid());
    // Lowercase t is the tracing stop in /proc state letters.
    ASSERT_TRUE(held_writer.wait_state('t'));
    // Sizes are taken once the held writer is in tracing stop; 300 bytes from the free writer show
    // enough time passed for the held one to have written.
    const uintmax_t held_before = size_of(held_file), free_before = size_of(free_file);
    ASSERT_TRUE(
        eventually("300 more bytes from the free writer", [&] { return size_of(free_file) > free_before + 300; }));
    EXPECT_EQ(size_of(held_file), held_before);
  }

  // SIGCONT goes in while still held; only after release does the test expect the file to grow
  // again.
  ASSERT_TRUE(handle->signal(SIGCONT));
  ProcessHold::instance().release(*handle);
  EXPECT_FALSE(ProcessHold::instance().holds(*handle));
  const uintmax_t released_at = size_of(held_file);
  EXPECT_TRUE(eventually("the writer running again", [&] { return size_of(held_file) > released_at + 10; }))
      << "it does not run again";
  // After release every thread must show TracerPid 0.
  for (pid_t tracer : tracers_of(held_writer.pid())) EXPECT_EQ(tracer, 0);
}

// A held process killed (a decision, or somebody else) is reaped by the
// holder, so its parent learns of its end: here a shell waiting for it.
TEST(ProcessHold, AHeldProcessKilledIsReapedForItsParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding needs root";
  testing::TempDir dir;
  const std::string pid_file = dir / "pid";
  // "sh" becomes $0 and the pid file $1; the shell writes the background sleep's pid, waits for
  // it, then exits 7.
  testing::Child shell({"/bin/sh", "-c", "sleep 30 & echo $! > \"$1\"; wait; exit 7", "sh", pid_file});
  pid_t sleeper = 0;
  ASSERT_TRUE(eventually("the sleeper's pid", [&] {
    const std::string text = read_text(pid_file);
    // The trailing newline shows echo finished, so a partly written number is never read.
    return !text.empty() && text.back() == '\n' && (sleeper = std::stoi(text)) > 0;
  }));
  auto handle = ProcessHandle::open(static_cast<uint64_t>(sleeper));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->signal(SIGSTOP));
  ASSERT_EQ(ProcessHold::instance().hold(*handle), std::nullopt);

  ASSERT_TRUE(handle->signal(SIGKILL));
  ProcessHold::instance().release(*handle);
  // The shell can only end, and so show Z, after its wait sees the sleeper gone.
  EXPECT_TRUE(shell.wait_state('Z')) << "the shell never heard of its child's end";
  EXPECT_FALSE(ProcessHold::instance().holds(*handle));
}

TEST(ProcessHold, WhatCannotBeHeldIsRefusedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding needs root";
  // Already traced by somebody else: strace follows its sleep.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  testing::Child strace({"/usr/bin/strace", "-f", "-o", "/dev/null", "/bin/sleep", "30"});
  pid_t traced = 0;
  ASSERT_TRUE(eventually("the traced sleep", [&] {
    // Before exec the child's comm still reads strace, so the check repeats until it reads sleep.
    traced = testing::first_child_of(strace.pid());
    return traced > 0 && read_text(fmt::format("/proc/{}/comm", traced)) == "sleep\n";
  }));
  auto traced_handle = ProcessHandle::open(static_cast<uint64_t>(traced));
  ASSERT_TRUE(traced_handle);
  EXPECT_EQ(ProcessHold::instance().hold(*traced_handle), HoldRefusal::Traced);
  EXPECT_FALSE(ProcessHold::instance().holds(*traced_handle));

  // Ended: a zombie runs no code and cannot be held.
  testing::Child ended({"/bin/true"});
  ASSERT_TRUE(ended.wait_state('Z'));
  auto ended_handle = ProcessHandle::open(static_cast<uint64_t>(ended.pid()));
  ASSERT_TRUE(ended_handle);
  EXPECT_EQ(ProcessHold::instance().hold(*ended_handle), HoldRefusal::Gone);
}

}  // namespace
}  // namespace quellmark::platform
