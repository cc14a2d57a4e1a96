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

#include "base/error.h"
#include "engine/service/consent.h"
#include "engine/service/daemon_state.h"
#include "engine/service/peer_access.h"
#include "engine/store/store.h"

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
  std::vector<uint32_t> paused;      // stopped or held now
  // Paused for the trip, but running again and could not be stopped. A
  // member of its own, so that "paused" keeps its meaning for older apps.
  std::vector<uint32_t> running;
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
  // The user's uid beside the name, so that the app can tell whether it is
  // the one watched without comparing names made lossy for the wire.
  std::optional<uint32_t> uid;
  std::string mode;
  std::vector<std::string> protected_;
  std::string sensor;
  uint64_t since_ms = 0;
  uint64_t events = 0;
  uint64_t recorded = 0;
  // The running session's limits: what the app tells a user who lets a
  // paused program continue.
  std::optional<Thresholds> thresholds;
  std::optional<std::string> timeline;      // the timeline's trouble, while it has any
  std::optional<std::string> config_error;  // while the last working configuration stands in for the user's
  // While the user's data folder cannot be used and root's folder for the
  // user keeps the timeline: why, in plain words.
  std::optional<std::string> data_folder_error;
  std::vector<RefusedFolder> not_protected;  // configured folders the session does not protect, and why
  std::vector<PendingTrip> pending;
  std::vector<RecentTrip> recent;
  std::vector<Backup> backups;
};

// Reads one request from a line already stripped of its line feed. The
// error is the reader's description of the fault, without "bad request: ".
// A NUL byte anywhere is a fault: the JSON reader would take it for the end
// of the text and act on what came before it.
Result<Request> parse_request(std::string_view line);

// Compact JSON, members in their wire order. Texts that are not UTF-8 go
// out with U+FFFD in place of the bad bytes rather than failing the reply;
// DEL and the C1 characters are escaped like the C0 ones, so a reply shown
// on a terminal cannot drive it.
std::string encode_reply(const Reply& reply);
std::string encode_status(const DaemonStatus& status);

// The rows `status` shows from the user's database: "recent" and "backups".
// The database is reached only through the data folder the session opened,
// never by the folder's path: the user can swap the path for a link to
// another user's folder, whose database root would then read and write.
// One connection is kept open between requests and opened anew only when
// the database file or the data folder changed, so that a status costs two
// prepared queries rather than a connection and a read of the schema.
// Belongs to one thread, like every Store.
class StatusStore {
 public:
  // Fills `out.recent` and `out.backups` (one per root of `roots`, in order,
  // with the time of its newest APFS snapshot; folder copies are added from
  // root's own folder of copies, never from these rows). A missing database
  // means no trips and no snapshots, and nothing is created; a database that
  // cannot be read leaves "recent" empty.
  void read(const std::shared_ptr<const DataFolder>& data, const std::vector<std::string>& roots, DaemonStatus& out);

 private:
  std::optional<Store> store_;
  // The folder the connection reaches its files through, kept open with it.
  std::shared_ptr<const DataFolder> data_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// What `status` reports. The service's state is copied under the state lock;
// the store is read after it is released, so that a slow or locked database
// never holds up `decide`, the notices or the supervisor.
DaemonStatus collect_status(DaemonShared& shared, StatusStore& store);
// The same through a connection of its own, closed again at once.
DaemonStatus collect_status(DaemonShared& shared);

// Carries out `decide`: the decision goes to the running session and the
// trip leaves `pending` (except for "leave").
Reply decide(DaemonShared& shared, const DecideRequest& request);

// Carries out `reload`: the supervision loop starts the session anew.
Reply reload(DaemonShared& shared);

// A request carried out only after the person at the screen confirmed it,
// or after a reload from the app was judged (seek_consent).
struct NeedsPerson {
  Request request;
};

// How the socket goes on with a request from `peer`: the reply text
// (without its line feed) at once, a status reply, or the person first. A
// line that is no request, or a request `peer` may not make, is replied to
// at once; so is a decision the person would be asked about for a trip that
// is not waiting, so that nobody is asked for nothing.
//
// The console user's other programs may read the status and stop a paused
// program, with or without undo: stopping only makes things safer, and it
// lets a person stop a runaway agent without the installed app. Letting a
// paused program continue ("leave" included) and restarting the session,
// which reads the configuration anew, take root or the app, and from the app
// the person's confirmation where it helps the paused program or loosens the
// settings (peer_access).
using Handling = std::variant<std::string, StatusRequest, NeedsPerson>;
Handling handle(DaemonShared& shared, const Result<Request>& request, Peer peer);

// The person's answer to a request that needed them: a refusal in plain
// words, or none; and for a reload the reading it was judged on.
struct Consented {
  std::optional<std::string> refusal;
  std::optional<JudgedConfig> judged;
};

// Judges a reload and asks the person where `peer` needs them, for the
// process `asker` that made the request. It takes as long as the person
// does: the socket's loop runs it on a thread of its own.
Consented seek_consent(DaemonShared& shared, const Request& request, Peer peer, const platform::Asker& asker,
                       const AskPerson& ask);

// Carries out a request once `seek_consent` answered; the reply text
// (without its line feed). A reload starts its session on the reading it
// was judged on; a decision finds the trip waiting still, or says it is not.
std::string after_consent(DaemonShared& shared, const Request& request, Consented consented);

// The reply text (without its line feed) for one request line (without its
// line feed), from `peer`, asking the person through `ask` where needed.
// Needs no socket.
std::string answer(DaemonShared& shared, std::string_view line, Peer peer = Peer::Root,
                   const platform::Asker& asker = {}, const AskPerson& ask = {});

}  // namespace quellmark
