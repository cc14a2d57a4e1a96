// The status reply as the service encodes it, decoded by the app: a key
// renamed, dropped or retyped on one side fails here, whatever each side's
// own tests say.
#include <gtest/gtest.h>

#include "app/core/wire.h"
#include "base/version.h"
#include "engine/service/control_socket.h"

namespace quellmark {
namespace {

// Every member of the service's status gets a distinct, non-default value before encode_status and
// app::decodeStatus, so a key dropped on either side cannot pass by matching a default on the
// other.
TEST(StatusRoundTrip, EveryMemberTheServiceSendsReachesTheApp) {
  DaemonStatus sent;
  // The service's enum must arrive as the text "watching" in the app's struct, so the mapping from
  // state to its wire word is checked as well.
  sent.state = ServiceState::Watching;
  sent.error = "a note";
  sent.user = "ann";
  sent.uid = 1000;
  sent.mode = "protect";
  // The service's protected_ becomes the app's protectedRoots, and the paths keep their order.
  sent.protected_ = {"/home/ann/code", "/srv/work"};
  sent.sensor = "eslogger";
  // 1,700,000,000,000 ms is far above 2^32, so a time stamp carried in 32 bits on either side
  // would fail the comparison.
  sent.since_ms = 1'700'000'000'000;
  sent.events = 1234;
  sent.recorded = 567;
  sent.thresholds = Thresholds{.window_secs = 30, .max_deletes = 5000, .max_renames = 8000};
  sent.timeline = "5 events could not be recorded.";
  sent.config_error = "invalid configuration: /home/ann/.quellmark/config.toml";
  sent.data_folder_error = "/home/ann/.quellmark is not a folder (a symbolic link?): refusing to use it";
  // The samples are listed b before a, so a decoder that sorted them would fail; paused and
  // running are separate lists of process ids and must not be merged.
  sent.pending = {PendingTrip{.id = 7,
                              .ts_ms = 1'700'000'001'000,
                              .actor_label = "Claude Code",
                              .actor_pid = 4242,
                              .command = "rm",
                              .reason = "mass_delete",
                              .count = 200,
                              .window_secs = 10,
                              .samples = {"/home/ann/code/b", "/home/ann/code/a"},
                              .paused = {4242, 4300},
                              .running = {4301}}};
  // The second trip has empty texts, zero counts and no restored or not_restored counts, which
  // checks that an absent optional stays absent rather than arriving as 0.
  sent.recent = {RecentTrip{.id = 7,
                            .ts_ms = 1'700'000'001'000,
                            .actor_label = "Claude Code",
                            .command = "rm",
                            .reason = "mass_delete",
                            .count = 200,
                            .status = "undone",
                            .restored = 198,
                            .not_restored = 2},
                 RecentTrip{.id = 6,
                            .ts_ms = 0,
                            .actor_label = "",
                            .command = "",
                            .reason = "",
                            .count = 0,
                            .status = "resumed",
                            .restored = std::nullopt,
                            .not_restored = std::nullopt}};
  // One backup with a time and true, one with neither a time nor true, so both the optional time
  // and the flag are tested in each state.
  sent.backups = {Backup{"/home/ann/code", 1'700'000'000'500, true}, Backup{"/srv/work", std::nullopt, false}};

  // ASSERT ends the test here and prints the decoder's error text, before *got is dereferenced
  // below.
  auto got = app::decodeStatus(encode_status(sent));
  ASSERT_TRUE(got) << got.error().text();

  app::DaemonStatus want;
  want.ok = true;
  // `sent` sets neither ok nor a version, so the decoded reply must carry true and kVersion as the
  // encoder supplies them.
  want.version = kVersion;
  want.state = "watching";
  want.error = "a note";
  want.user = "ann";
  want.uid = 1000;
  want.mode = "protect";
  want.protectedRoots = sent.protected_;
  want.sensor = "eslogger";
  want.sinceMs = 1'700'000'000'000;
  want.events = 1234;
  want.recorded = 567;
  // The app's Thresholds are positional: window 30, deletes 5000, renames 8000, in the same order
  // as the service's designated members.
  want.thresholds = app::Thresholds{30, 5000, 8000};
  want.timeline = "5 events could not be recorded.";
  want.configError = "invalid configuration: /home/ann/.quellmark/config.toml";
  want.dataFolderError = "/home/ann/.quellmark is not a folder (a symbolic link?): refusing to use it";
  want.pending = {app::PendingTrip{7,
                                   1'700'000'001'000,
                                   "Claude Code",
                                   4242,
                                   "rm",
                                   "mass_delete",
                                   200,
                                   10,
                                   {"/home/ann/code/b", "/home/ann/code/a"},
                                   {4242, 4300},
                                   {4301}}};
  want.recent = {app::RecentTrip{7, 1'700'000'001'000, "Claude Code", "rm", "mass_delete", 200, "undone", 198, 2},
                 app::RecentTrip{6, 0, "", "", "", 0, "resumed", std::nullopt, std::nullopt}};
  want.backups =
      std::vector<app::Backup>{{"/home/ann/code", 1'700'000'000'500, true}, {"/srv/work", std::nullopt, false}};
  // A single comparison of the whole struct, so any member the decoder leaves out or misreads
  // shows up here.
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace quellmark
