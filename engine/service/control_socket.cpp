#include "engine/service/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/version.h"
#include "base/lang.h"
#include "base/unique_fd.h"
#include "engine/store/store.h"
#include "base/text.h"
#include "core/paths.h"

namespace quellmark {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kReadBuffer = 8 * 1024;
constexpr size_t kMaxLine = 4096;  // line feed included
constexpr time_t kIoTimeoutSecs = 2;
constexpr uint64_t kRecentTrips = 10;
constexpr size_t kShownSamples = 4;

// A JSON value as the reader's descriptions name it: "string \"x\"",
// "number 5", "array", ...
std::string describe(const nlohmann::json& value) {
  if (value.is_structured() || value.is_null()) return value.type_name();
  return fmt::format("{} {}", value.type_name(), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string reader_description(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string display(std::string_view text) { return utf8_lossy(text); }

// The program name shown for a trip: the basename of its executable, or the
// word for unknown when the path gives none.
std::string command_word(std::string_view exe) {
  const std::string_view name = policy::basename(exe);
  if (name.empty()) return tr("unknown", "sconosciuto");
  return display(name);
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

PendingTrip pending_trip(const TripNotice& notice) {
  const Trip& trip = notice.trip;
  PendingTrip out;
  out.id = notice.id;
  out.ts_ms = trip.ts_ms;
  out.actor_label = display(trip.actor.label);
  out.actor_pid = trip.actor.pid;
  out.command = command_word(trip.process.exe);
  out.reason = std::string(reason_text(trip.reason));
  out.count = trip.count;
  out.window_secs = trip.window_secs;
  const size_t shown = std::min(trip.samples.size(), kShownSamples);
  for (auto it = trip.samples.rbegin(); it != trip.samples.rbegin() + static_cast<std::ptrdiff_t>(shown); ++it) {
    out.samples.push_back(display(*it));
  }
  out.paused = notice.paused;
  return out;
}

RecentTrip recent_trip(const TripRow& row) {
  RecentTrip out;
  out.id = row.id;
  out.ts_ms = non_negative(row.ts_ms);
  out.actor_label = display(row.actor_label);
  out.command = command_word(row.offender_exe);
  out.reason = display(row.reason);
  out.count = row.count;
  out.status = std::string(trip_status_word(row.status));
  return out;
}

// "recent" and "backups" from the user's database. Nothing is created: a
// user without a database yet has no trips and no snapshots.
void read_store(const std::string& data_dir, const std::vector<std::string>& roots, DaemonStatus& out) {
  for (const auto& root : roots) out.backups.push_back(Backup{display(root), std::nullopt, false});
  const std::string db_path = paths::join(data_dir, "quellmark.db");
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return;

  // The data folder is the user's (and the agent's) to write: a link planted
  // at the database must not send root's connection elsewhere.
  auto store = Store::open(db_path, LinkPolicy::RefuseFinalLink);
  Result<std::vector<TripRow>> trips = fail("no store");
  Result<std::vector<SnapshotRow>> snapshots = fail("no store");
  if (store) trips = store->recent_trips(kRecentTrips);
  if (trips) snapshots = store->list_snapshots();
  if (!snapshots) {
    out.backups.clear();
    return;
  }
  for (const TripRow& row : *trips) out.recent.push_back(recent_trip(row));
  for (const SnapshotRow& row : *snapshots) {
    const std::string root = display(row.root);
    for (Backup& b : out.backups) {
      if (b.root == root && !b.ts_ms) {
        b.ts_ms = non_negative(row.ts_ms);
        b.complete = row.complete;
        break;
      }
    }
  }
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Result<Request> decide_request(const nlohmann::json& j) {
  DecideRequest out;
  const auto trip = j.find("trip");
  if (trip == j.end()) return fail("missing field `trip`");
  if (trip->is_number_unsigned()) {
    const uint64_t v = trip->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("invalid value: integer `{}`, expected a signed 64-bit integer for `trip`", v);
    }
    out.trip = static_cast<int64_t>(v);
  } else if (trip->is_number_integer()) {
    out.trip = trip->get<int64_t>();
  } else {
    return fail("invalid type: {}, expected a signed 64-bit integer for `trip`", describe(*trip));
  }
  const auto choice = j.find("choice");
  if (choice == j.end()) return fail("missing field `choice`");
  if (!choice->is_string()) return fail("invalid type: {}, expected a string for `choice`", describe(*choice));
  out.choice = choice->get<std::string>();
  return out;
}

bool peer_allowed(DaemonShared& shared, int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
  if (peer.uid == 0) return true;
  return shared.state.with_lock([&](const DaemonState& st) { return st.uid && *st.uid == peer.uid; });
}

// Bytes up to and including the first line feed, or up to the end of the
// stream. None when a read fails or times out, even after part of a line.
// Reading stops once the line is surely too long: the client gets no reply
// either way.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[kReadBuffer];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n))) {
      line.append(buf, static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1);
      return line;
    }
    line.append(buf, static_cast<size_t>(n));
    if (line.size() > kMaxLine) return line;
  }
}

// A client that went away must never end the service: no SIGPIPE, and the
// rest of the reply is dropped.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  const std::string_view text = trim(line);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_description(e));
  }
  if (!j.is_object()) return fail("invalid type: {}, expected a request object", describe(j));
  const auto cmd = j.find("cmd");
  if (cmd == j.end()) return fail("missing field `cmd`");
  if (!cmd->is_string()) {
    return fail("invalid type: {}, expected one of `status`, `reload`, `decide`", describe(*cmd));
  }
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "status") return StatusRequest{};
  if (name == "reload") return ReloadRequest{};
  if (name == "decide") return decide_request(j);
  return fail("unknown variant `{}`, expected one of `status`, `reload`, `decide`", name);
}

std::string encode_reply(const Reply& reply) {
  Json j;
  j["ok"] = reply.ok;
  j["error"] = reply.error ? Json(display(*reply.error)) : Json(nullptr);
  return dump(j);
}

std::string encode_status(const DaemonStatus& s) {
  Json pending = Json::array();
  for (const auto& p : s.pending) {
    Json item;
    item["id"] = p.id;
    item["ts_ms"] = p.ts_ms;
    item["actor_label"] = p.actor_label;
    item["actor_pid"] = p.actor_pid;
    item["command"] = p.command;
    item["reason"] = p.reason;
    item["count"] = p.count;
    item["window_secs"] = p.window_secs;
    item["samples"] = p.samples;
    item["paused"] = p.paused;
    pending.push_back(std::move(item));
  }
  Json recent = Json::array();
  for (const auto& r : s.recent) {
    Json item;
    item["id"] = r.id;
    item["ts_ms"] = r.ts_ms;
    item["actor_label"] = r.actor_label;
    item["command"] = r.command;
    item["reason"] = r.reason;
    item["count"] = r.count;
    item["status"] = r.status;
    item["restored"] = or_null(r.restored);
    item["not_restored"] = or_null(r.not_restored);
    recent.push_back(std::move(item));
  }
  Json backups = Json::array();
  for (const auto& b : s.backups) {
    Json item;
    item["root"] = b.root;
    item["ts_ms"] = or_null(b.ts_ms);
    item["complete"] = b.complete;
    backups.push_back(std::move(item));
  }
  Json j;
  j["ok"] = true;
  j["version"] = kVersion;
  j["state"] = service_state_word(s.state);
  j["error"] = or_null(s.error);
  j["user"] = or_null(s.user);
  j["mode"] = s.mode;
  j["protected"] = s.protected_;
  j["sensor"] = s.sensor;
  j["since_ms"] = s.since_ms;
  j["events"] = s.events;
  j["recorded"] = s.recorded;
  j["pending"] = std::move(pending);
  j["recent"] = std::move(recent);
  j["backups"] = std::move(backups);
  return dump(j);
}

DaemonStatus collect_status(DaemonShared& shared) {
  DaemonStatus out;
  // One lock for the whole answer, the store's reads included, so the reply
  // is one consistent picture of the session.
  shared.state.with_lock([&](const DaemonState& st) {
    for (const auto& [id, notice] : st.pending) out.pending.push_back(pending_trip(notice));

    std::map<int64_t, RuntimeShared::UndoResult> undo;
    if (st.stats) undo = st.stats->undo_results.with_lock([](const auto& results) { return results; });

    std::vector<std::string> roots;
    for (const auto& root : st.protected_) roots.push_back(display(root));
    if (st.data_dir) read_store(*st.data_dir, roots, out);

    for (RecentTrip& r : out.recent) {
      if (auto it = undo.find(r.id); it != undo.end()) {
        r.restored = it->second.restored;
        r.not_restored = it->second.not_restored;
      }
    }

    out.state = st.state;
    if (st.error) out.error = display(*st.error);
    if (st.user) out.user = display(*st.user);
    out.mode = display(st.mode);
    out.protected_ = std::move(roots);
    out.sensor = display(st.sensor);
    out.since_ms = st.since_ms;
    if (st.stats) {
      out.events = st.stats->events.load();
      out.recorded = st.stats->recorded.load();
    }
  });
  return out;
}

Reply decide(DaemonShared& shared, const DecideRequest& request) {
  const std::optional<Choice> choice = choice_from_word(request.choice);
  if (!choice) return Reply::failure(fmt::format("unknown choice: {}", request.choice));

  std::optional<TripNotice> decided;  // released after the lock
  return shared.state.with_lock([&](DaemonState& st) {
    const auto it = st.pending.find(request.trip);
    if (it == st.pending.end()) {
      return Reply::failure(fmt::format("trip {} is not waiting for a decision", request.trip));
    }
    if (!st.control) return Reply::failure("Quellmark is not watching right now");
    const Sender<Control> control = *st.control;
    if (!control.send(Control{Decide{request.trip, *choice}})) {
      return Reply::failure("Quellmark is not watching right now");
    }
    if (*choice != Choice::Leave) {
      decided.emplace(std::move(it->second));
      st.pending.erase(it);
    }
    return Reply::success();
  });
}

Reply reload(DaemonShared& shared) {
  shared.restart.store(true);
  shared.session_stop_flag()->store(true);
  return Reply::success();
}

std::string answer(DaemonShared& shared, std::string_view line) {
  auto request = parse_request(line);
  if (!request) return encode_reply(Reply::failure("bad request: " + request.error().message()));
  if (std::holds_alternative<StatusRequest>(*request)) return encode_status(collect_status(shared));
  if (std::holds_alternative<ReloadRequest>(*request)) return encode_reply(reload(shared));
  return encode_reply(decide(shared, std::get<DecideRequest>(*request)));
}

void handle_client(DaemonShared& shared, int fd) {
  const UniqueFd owned(fd);
  const timeval timeout{kIoTimeoutSecs, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!peer_allowed(shared, fd)) return;

  const std::optional<std::string> line = read_line(fd);
  if (!line || !is_valid_utf8(*line) || line->size() > kMaxLine) return;
  std::string_view request(*line);
  if (request.ends_with('\n')) request.remove_suffix(1);
  write_all(fd, answer(shared, request) + "\n");
}

void accept_clients(std::shared_ptr<DaemonShared> shared, int listener) {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little rather than spin on a
      // listener that fails the same way at once.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (addr.ss_family != AF_UNIX) {
      ::close(fd);
      continue;
    }
    handle_client(*shared, fd);
  }
}

}  // namespace quellmark
