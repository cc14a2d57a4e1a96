// Which new settings protect less than those in use, and say so in the
// person's words: a reload onto them takes the person's password.
#include "engine/service/settings_change.h"

#include <functional>

#include <gtest/gtest.h>

namespace quellmark {
namespace {

using Words = std::vector<std::string>;
using Change = std::function<void(Policy&)>;

Policy in_use() {
  Policy p;
  p.scope.protected_ = {"~/code", "/srv/data"};
  p.scope.ignore_paths = {"~/code/tmp"};
  p.actors.trusted = {"backup-tool"};
  return p;
}

TEST(Loosened, OnlyWhatProtectsLessAndEachOnceInFileOrder) {
  const Change none = [](Policy&) {};
  struct Case {
    const char* what;
    Change now;
    Change next;
    Words want;
  };
  const Case cases[] = {
      {"the same settings", none, none, {}},
      {"a folder added", none, [](Policy& p) { p.scope.protected_.push_back("~/notes"); }, {}},
      {"lower limits, a longer window",
       none,
       [](Policy& p) { p.thresholds = {.window_secs = 60, .max_deletes = 20, .max_renames = 30}; },
       {}},
      {"a folder replaced by the folder above it", none, [](Policy& p) { p.scope.protected_[0] = "~"; }, {}},
      {"a folder written another way", none, [](Policy& p) { p.scope.protected_[1] = "/srv//data/"; }, {}},
      {"trusted names in another case", none, [](Policy& p) { p.actors.trusted = {"Backup-Tool"}; }, {}},
      {"an ignored folder narrowed", none, [](Policy& p) { p.scope.ignore_paths = {"~/code/tmp/x"}; }, {}},
      {"backups more often", none, [](Policy& p) { p.snapshots.interval_mins = 10; }, {}},
      {"observe mode", none, [](Policy& p) { p.mode = Mode::Observe; }, {"observe mode, which pauses nothing"}},
      {"a higher limit of deletions",
       none,
       [](Policy& p) { ++p.thresholds.max_deletes; },
       {"a higher limit of deletions"}},
      {"a higher limit of moves", none, [](Policy& p) { ++p.thresholds.max_renames; }, {"a higher limit of moves"}},
      {"a shorter window", none, [](Policy& p) { p.thresholds.window_secs = 5; }, {"a shorter time window"}},
      {"a folder removed", none, [](Policy& p) { p.scope.protected_.pop_back(); }, {"fewer protected folders"}},
      {"a folder narrowed", none, [](Policy& p) { p.scope.protected_[0] = "~/code/app"; }, {"fewer protected folders"}},
      {"another ignored folder",
       none,
       [](Policy& p) { p.scope.ignore_paths.push_back("~/code/src"); },
       {"more ignored folders"}},
      {"another ignored folder name",
       none,
       [](Policy& p) { p.scope.ignore_dir_names.push_back("src"); },
       {"more ignored folder names"}},
      {"another rebuildable marker",
       none,
       [](Policy& p) { p.scope.rebuildable_markers.push_back("Makefile"); },
       {"more rebuildable folders"}},
      {"an agent added", none, [](Policy& p) { p.actors.agents.push_back("bash"); }, {"a changed list of agents"}},
      {"an agent removed", none, [](Policy& p) { p.actors.agents.pop_back(); }, {"a changed list of agents"}},
      {"a boundary added",
       none,
       [](Policy& p) { p.actors.boundaries.push_back("claude"); },
       {"a changed list of boundaries"}},
      {"another trusted program",
       none,
       [](Policy& p) { p.actors.trusted.push_back("claude"); },
       {"more trusted programs"}},
      {"git's own files let go",
       [](Policy& p) { p.actors.git_internal_ok = false; },
       none,
       {"git's own files not counted"}},
      {"another recoverable command",
       none,
       [](Policy& p) { p.actors.recoverable_commands.push_back("rm"); },
       {"more commands counted as recoverable"}},
      {"no backups", none, [](Policy& p) { p.snapshots.enabled = false; }, {"no backups"}},
      {"periodic backups stopped", none, [](Policy& p) { p.snapshots.interval_mins = 0; }, {"rarer backups"}},
      {"rarer backups, twice over",
       none,
       [](Policy& p) {
         p.snapshots.interval_mins = 60;
         p.snapshots.min_gap_secs = 600;
       },
       {"rarer backups"}},
      {"no backup when an agent starts",
       none,
       [](Policy& p) { p.snapshots.on_agent_start = false; },
       {"no backup when an agent starts"}},
      {"fewer backups kept", none, [](Policy& p) { p.snapshots.keep = 2; }, {"fewer backups kept"}},
      {"backups turned back on", [](Policy& p) { p.snapshots.enabled = false; }, none, {}},
      {"several at once",
       none,
       [](Policy& p) {
         p.scope.protected_ = {"~/code"};
         p.thresholds.max_deletes = 5000;
         p.mode = Mode::Observe;
       },
       {"observe mode, which pauses nothing", "a higher limit of deletions", "fewer protected folders"}},
  };
  for (const auto& c : cases) {
    Policy now = in_use();
    c.now(now);
    Policy next = in_use();
    c.next(next);
    EXPECT_EQ(loosened(now, next), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quellmark
