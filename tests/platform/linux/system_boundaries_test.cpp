/*
 * Checks that system_boundaries lists common Linux terminals and desktop hosts in a fixed order,
 * and that the engine's init writes each of them into config.toml together with built-in boundary
 * names. The run gets a temporary data directory, no SUDO_USER and English as its language.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/programs.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace quellmark::platform {
namespace {

const std::vector<std::string> kLinuxTerminals = {
    "gnome-terminal-server", "konsole",     "xterm",       "xfce4-terminal", "tilix", "terminator", "foot", "urxvt",
    "gnome-shell",           "plasmashell", "wezterm-gui", "sshd-session",   "code"};

// `init` on Linux writes the common terminals and desktop hosts beside the
// built-in boundaries.
TEST(SystemBoundaries, LinuxTerminalsAndInitWritesThem) {
  // Compared as a whole vector, so order and count must match too.
  EXPECT_EQ(system_boundaries(), kLinuxTerminals);

  testing::TempDir dir;
  testing::RunOptions options;
  options.env = {{"QUELLMARK_DATA_DIR", dir / "data"}, {"SUDO_USER", std::nullopt}, {"QUELLMARK_LANG", "en"}};
  const testing::RunResult r = testing::run_engine({"init"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string config = testing::TempDir::read(dir / "data/config.toml");
  for (const std::string& name : kLinuxTerminals) {
    // Each name is searched with its quotes, so it cannot match inside a longer name.
    EXPECT_NE(config.find("\"" + name + "\""), std::string::npos) << name;
  }
  for (const char* builtin : {"\"launchd\"", "\"Terminal\"", "\"tmux\"", "\"systemd\"", "\"init\""}) {
    EXPECT_NE(config.find(builtin), std::string::npos) << builtin;
  }
}

}  // namespace
}  // namespace quellmark::platform
