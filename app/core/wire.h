// The app's own copies of the records the service sends in its status reply,
// and their strict decoding. The service writes keys in lower snake case; the
// app matches them after the same key conversion a snake-case JSON decoder
// applies ("since_ms" to sinceMs), so members keep the app's camel-case names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/client_error.h"

namespace quellmark::app {

struct PendingTrip {
  std::int64_t id = 0;
  std::int64_t tsMs = 0;
  std::string actorLabel;
  std::int32_t actorPid = 0;
  std::string command;
  std::string reason;  // "mass_delete" or "mass_rename"
  std::int64_t count = 0;
  std::int64_t windowSecs = 0;
  std::vector<std::string> samples;
  std::vector<std::int32_t> paused;  // stopped or held now
  // Paused for the trip, but running again and could not be stopped;
  // empty from a service that does not tell.
  std::vector<std::int32_t> running;

  bool operator==(const PendingTrip&) const = default;
};

struct RecentTrip {
  std::int64_t id = 0;
  std::int64_t tsMs = 0;
  std::string actorLabel;
  std::string command;
  std::string reason;
  std::int64_t count = 0;
  std::string status;
  // Present only while the service has a finished undo of this trip to report.
  std::optional<std::int64_t> restored;
  std::optional<std::int64_t> notRestored;

  bool operator==(const RecentTrip&) const = default;
};

struct Backup {
  std::string root;
  std::optional<std::int64_t> tsMs;  // absent while no backup exists yet
  bool complete = false;

  bool operator==(const Backup&) const = default;
};

// The limits the running session pauses a program at.
struct Thresholds {
  std::int64_t windowSecs = 0;
  std::int64_t maxDeletes = 0;
  std::int64_t maxRenames = 0;

  bool operator==(const Thresholds&) const = default;
};

struct DaemonStatus {
  bool ok = false;
  std::string version;
  std::string state;
  std::optional<std::string> error;
  // Whom the service watches, while it watches anybody; an older service
  // sends only the name.
  std::optional<std::string> user;
  std::optional<std::int64_t> uid;
  std::string mode;
  // The wire key is "protected", a C++ keyword: the canonical paths of the
  // protected folders that existed when the service's session began.
  std::vector<std::string> protectedRoots;
  std::string sensor;
  std::int64_t sinceMs = 0;
  std::int64_t events = 0;
  std::int64_t recorded = 0;
  // While a session runs; absent from an older service.
  std::optional<Thresholds> thresholds;
  // What keeps the service's timeline from being whole, while anything does.
  std::optional<std::string> timeline;
  // Why the service runs on the last configuration that worked rather than
  // the user's own, while it does.
  std::optional<std::string> configError;
  // Why the service keeps the timeline in a folder of its own rather than
  // in the user's data folder, while it does.
  std::optional<std::string> dataFolderError;
  std::vector<PendingTrip> pending;
  std::vector<RecentTrip> recent;
  std::optional<std::vector<Backup>> backups;

  bool operator==(const DaemonStatus&) const = default;
};

// The answer to reload and decide.
struct Reply {
  bool ok = false;
  std::optional<std::string> error;

  bool operator==(const Reply&) const = default;
};

// A snake-case key as the decoder matches it: "since_ms" gives "sinceMs",
// "not_restored" gives "notRestored"; a key without an inner underscore stays
// as it is; leading and trailing underscores are kept.
std::string convertFromSnakeCase(std::string_view key);

// Decodes a status reply. Unknown keys are ignored; a required member that is
// missing, null or of another type (an integer out of its member's range
// included) fails the whole reply with a decoding error.
ClientResult<DaemonStatus> decodeStatus(std::string_view bytes);

// Decodes the reply to reload and decide, with its keys as they stand.
ClientResult<Reply> decodeReply(std::string_view bytes);

// The JSON library's message without its internal exception id.
std::string_view jsonErrorText(std::string_view what);

}  // namespace quellmark::app
