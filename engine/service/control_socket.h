// The service's side of the control socket: one JSON request line in, one
// compact JSON reply line out, one request per connection. The menu-bar app
// is the only client it is built for; it decodes the same member names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/service/daemon_state.h"
#include "base/error.h"

namespace quellmark {

// The requests. "cmd" names one of them; members a request does not use are
// ignored.
struct StatusRequest {
  bool operator==(const StatusRequest&) const = default;
};
struct ReloadRequest {
  bool operator==(const ReloadRequest&) const = default;
};
struct DecideRequest {
  int64_t trip = 0;
  std::string choice;  // as received: only the exact lower-case words are choices
  bool operator==(const DecideRequest&) const = default;
};
using Request = std::variant<StatusRequest, ReloadRequest, DecideRequest>;

// The answer to reload, to decide and to a line that is no valid request.
struct Reply {
  bool ok = true;
  std::optional<std::string> error;  // none exactly when ok

  static Reply success() { return Reply{}; }
  static Reply failure(std::string why) { return Reply{false, std::move(why)}; }
  bool operator==(const Reply&) const = default;
};

struct PendingTrip {
  int64_t id = 0;
  uint64_t ts_ms = 0;
  std::string actor_label;
  uint32_t actor_pid = 0;
  std::string command;
  std::string reason;
  uint32_t count = 0;
  uint64_t window_secs = 0;
  std::vector<std::string> samples;  // the newest first, at most four
  std::vector<uint32_t> paused;
};

struct RecentTrip {
  int64_t id = 0;
  uint64_t ts_ms = 0;
  std::string actor_label;
  std::string command;
  std::string reason;
  uint32_t count = 0;
  std::string status;
  // Both present once this session's undo of the trip has run.
  std::optional<uint64_t> restored;
  std::optional<uint64_t> not_restored;
};

struct Backup {
  std::string root;
  std::optional<uint64_t> ts_ms;  // the newest snapshot of the root
  bool complete = false;
};

struct DaemonStatus {
  ServiceState state = ServiceState::Starting;
  std::optional<std::string> error;
  std::optional<std::string> user;
  std::string mode;
  std::vector<std::string> protected_;
  std::string sensor;
  uint64_t since_ms = 0;
  uint64_t events = 0;
  uint64_t recorded = 0;
  std::vector<PendingTrip> pending;
  std::vector<RecentTrip> recent;
  std::vector<Backup> backups;
};

// Reads one request from a line already stripped of its line feed. The
// error is the reader's description of the fault, without "bad request: ".
Result<Request> parse_request(std::string_view line);

// Compact JSON, members in their wire order. Texts that are not UTF-8 go
// out with U+FFFD in place of the bad bytes rather than failing the reply.
std::string encode_reply(const Reply& reply);
std::string encode_status(const DaemonStatus& status);

// What `status` reports, read under the state lock (the store included, so
// the reply is one consistent picture of the session).
DaemonStatus collect_status(DaemonShared& shared);

// Carries out `decide`: the decision goes to the running session and the
// trip leaves `pending` (except for "leave").
Reply decide(DaemonShared& shared, const DecideRequest& request);

// Carries out `reload`: the supervision loop starts the session anew.
Reply reload(DaemonShared& shared);

// The reply text (without its line feed) for one request line (without its
// line feed).
std::string answer(DaemonShared& shared, std::string_view line);

// Serves one accepted connection to its end and closes it. Only root and the
// console user of the current session are answered: the socket file's mode
// guards the same, but a file handed around or re-permissioned must not let
// another local user decide about a paused agent.
void handle_client(DaemonShared& shared, int fd);

// The thread "socket": serves connections one at a time, for ever.
[[noreturn]] void accept_clients(std::shared_ptr<DaemonShared> shared, int listener);

}  // namespace quellmark
