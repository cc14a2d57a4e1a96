#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "engine/sensor/eslogger.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

// The sensor runs in a process group of its own (the sensor leaves out its
// own group's events, and the engine's group may hold programs the engine
// did not start: the script that started it in the background, say), and
// nothing but its owner may signal it while it runs.
TEST(SensorStart, OwnGroupAndNeverSignalledWhileHeld) {
  testing::TempDir dir;
  const std::string stub = dir.write("bin/eslogger", "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir / "bin:" + std::string(path ? path : "/usr/bin:/bin")).c_str(), 1);

  auto [tx, rx] = make_channel<SensorEvent>();
  auto sensor = eslogger::start(std::move(tx), false);
  ASSERT_TRUE(sensor) << sensor.error().full();
  const pid_t pid = sensor->pid();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_FALSE(signal_allowed(static_cast<uint64_t>(pid)));

  sensor->release();
  EXPECT_TRUE(signal_allowed(static_cast<uint64_t>(pid)));
  auto last = rx.recv_for(testing::kPatience);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<SensorStopped>(*last));
  if (path) ::setenv("PATH", path, 1);
}

}  // namespace
}  // namespace quellmark
