/*
 * Finds the folders under the protected roots that hold a rebuildable marker, within a time
 * budget, and runs one session. run_session starts the sensor, optionally scans, attaches the
 * host, then runs the runtime loop on the calling thread. Events reach the loop through one
 * channel, decisions through a second and trip notices through a third.
 */
#include "engine/session/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "core/paths.h"
#include "engine/sensor/eslogger.h"
#include "engine/session/file_probe.h"

namespace quellmark {

ScanResult scan_rebuildable(const ResolvedPolicy& policy, std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;
  SystemFileProbe files;
  std::set<std::string> seen_roots;
  std::vector<std::string> stack;
  for (const auto& root : policy.protected_) {
    // Roots are deduplicated by real path, or by the path as written when it cannot be resolved,
    // so two roots naming one folder through a link are walked once; the path pushed is the one
    // written.
    if (seen_roots.insert(files.real_path(root).value_or(root)).second) stack.push_back(root);
  }
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    // The budget is checked after a folder is popped, so that folder is neither counted nor read
    // when time runs out.
    if (std::chrono::steady_clock::now() - start > budget) {
      result.complete = false;
      break;
    }
    ++result.folders_scanned;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened is skipped, yet still counts in folders_scanned.
    if (!dir) continue;
    const int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name == ".git") continue;
      bool is_dir;
      // When the entry type is unknown, fstatat on the open folder without following links
      // decides, so a link to a folder never counts as one; an entry it cannot stat is skipped.
      if (entry->d_type != DT_UNKNOWN) {
        is_dir = entry->d_type == DT_DIR;
      } else {
        struct stat st;
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = paths::join(folder, name);
      if (!policy.folder_in_scope(child)) continue;
      // A folder with a marker is recorded and not entered; one without is walked later.
      if (policy.has_marker(child, files)) {
        result.dirs.push_back(std::move(child));
      } else {
        stack.push_back(std::move(child));
      }
    }
    ::closedir(dir);
  }
  const auto end = std::chrono::steady_clock::now();
  // Elapsed time never goes negative, and is zero if the clock did not advance.
  result.elapsed = end > start ? end - start : std::chrono::nanoseconds(0);
  return result;
}

Result<runtime::RunEnd> run_session(SessionSetup setup, SessionHost& host) {
  auto [events_tx, events_rx] = make_channel<SensorEvent>();
  auto [decisions_tx, decisions_rx] = make_channel<Control>();
  auto [trips_tx, trips_rx] = make_channel<TripNotice>();

  // The sensor starts before the scan, so watching does not wait on the walk.
  auto sensor = eslogger::start(std::move(events_tx), setup.config.verbose, setup.roots);
  if (!sensor) return fail(std::move(sensor.error()));

  if (setup.scan) {
    // Uses the default budget of 15 seconds.
    const ScanResult scan = scan_rebuildable(setup.config.policy);
    std::string line =
        tr_format("Rebuildable folders recognised (Python environments, caches): {} of {} folders scanned in {} s",
                  "Cartelle rigenerabili riconosciute (ambienti Python, cache): {} su {} cartelle esaminate in {} s",
                  scan.dirs.size(), scan.folders_scanned,
                  fmt::format("{:.1f}", std::chrono::duration<double>(scan.elapsed).count()));
    if (!scan.complete) line += tr(" (scan stopped: too many folders)", " (scansione interrotta: troppe cartelle)");
    say_line(line);
    setup.config.rebuildable = scan.dirs;
  }

  // The sensor's pid is kept only when it is positive.
  if (sensor->pid() > 0) setup.config.sensor_pid = static_cast<uint32_t>(sensor->pid());
  const ResolvedPolicy& policy = setup.config.policy;
  const SessionInfo info{setup.roots,
                         policy.mode,
                         sensor->name(),
                         setup.config_error,
                         setup.data_error,
                         setup.not_protected,
                         Thresholds{policy.window_secs, policy.max_deletes, policy.max_renames},
                         setup.settings};
  auto stop = host.attach(info, std::move(trips_rx), decisions_tx, setup.shared);
  if (!stop) return fail(std::move(stop.error()));
  // Only the host may keep the decision channel open.
  { auto dropped = std::move(decisions_tx); }
  // Read only after attach, from the host this session attached to.
  setup.config.adopt = host.paused_before();

  runtime::RunEnd end = runtime::run(std::move(setup.config), std::move(events_rx), std::move(decisions_rx),
                                     std::move(trips_tx), *stop, std::move(setup.snapshot_reasons), setup.shared);
  sensor->release();
  return end;
}

}  // namespace quellmark
