/*
 * Checks that the platform's process source, asked about this test's own pid, reports the
 * canonical executable, the parent pid and the process group that the system itself gives.
 */
#include "engine/session/process_source.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

TEST(ProcessSource, ThisPlatformsSourceNamesTheExecutable) {
  const auto source = make_process_source();
  const std::optional<ProcNode> self = source->lookup(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->pgid, static_cast<uint32_t>(getpgrp()));
}

}  // namespace
}  // namespace quellmark
