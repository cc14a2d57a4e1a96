// A protection session: configuration, data folder and database, banners,
// the snapshot thread, then the session's sensor, scan and runtime loop on
// the calling thread until it is told to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lang.h"
#include "engine/session/host.h"
#include "engine/users/users.h"

namespace quellmark {

struct WatchFlags {
  bool observe = false;
  bool no_snapshots = false;
  bool verbose = false;
};

// Blocks for the whole session. `host` is where trips go and decisions come
// from: the terminal's, or the background service's.
Result<void> watch_session(const UserHome& user, const std::string& data_dir,
                           const std::optional<std::string>& config_path, WatchFlags flags, SessionHost& host);

// "Warning: these processes are still paused: ..." with the pids.
std::string still_paused_warning(Lang lang, const std::vector<uint32_t>& pids);

// The terminal's host: Ctrl-C (or SIGTERM, SIGHUP) ends the session, and the
// thread "prompt" shows each trip and asks what to do.
std::unique_ptr<SessionHost> terminal_host();

}  // namespace quellmark
