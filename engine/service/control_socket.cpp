/*
 * Answers one line from the control socket. parse_request reads the line, and handle sorts it by
 * the peer's access into a finished reply, a status request or one that needs the person; answer
 * then collects status or runs seek_consent and after_consent. collect_status copies the shared
 * state under its lock, then reads the trip database through StatusStore and root's folder of
 * copies with the lock released. Every reply is encoded by dump, which leaves no DEL or C1
 * character raw.
 */
#include "engine/service/control_socket.h"

#include <sys/stat.h>

#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "base/text.h"
#include "base/version.h"
#include "core/event.h"
#include "core/paths.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/snapshot_copy.h"

namespace quellmark {

namespace {

using Json = nlohmann::ordered_json;

// How many of the newest trips the status lists, and how many file samples each waiting trip
// shows.
constexpr uint64_t kRecentTrips = 10;
constexpr size_t kShownSamples = 4;

// A JSON value as the reader's descriptions name it: "string \"x\"",
// "number 5", "array", ...
std::string describe(const nlohmann::json& value) {
  // Containers and null are named by type alone ("object", "null"). A scalar adds its JSON text,
  // with bad UTF-8 replaced rather than thrown, so 5 gives "number 5".
  if (value.is_structured() || value.is_null()) return value.type_name();
  return fmt::format("{} {}", value.type_name(), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string reader_description(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // For example, "[json.exception.parse_error.101] parse error at ..." becomes "parse error at
  // ...". A text without the closing "] " is kept whole.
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

// Clamps a stored time to the unsigned range: -5 becomes 0, and 42 stays 42.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// `now`: the trip's processes as the session last saw them, where it has
// looked since the notice.
PendingTrip pending_trip(const TripNotice& notice, const RuntimeShared::PauseNow* now) {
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
  // Takes up to kShownSamples samples from the end of the list, last first: six samples s0..s5
  // give s5, s4, s3, s2.
  const size_t shown = std::min(trip.samples.size(), kShownSamples);
  for (auto it = trip.samples.rbegin(); it != trip.samples.rbegin() + static_cast<std::ptrdiff_t>(shown); ++it) {
    out.samples.push_back(display(*it));
  }
  // Where the session has looked since the notice was raised, its view of whether the processes
  // are paused and running wins over the notice's own flags.
  out.paused = now ? now->paused : notice.paused;
  out.running = now ? now->running : notice.running;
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

template <typename T>
Json or_null(const std::optional<T>& value) {
  // An absent value is written as JSON null, not left out.
  return value ? Json(*value) : Json(nullptr);
}

// The reader writes C0 characters as \u00XX but DEL and C1 as they are;
// those bytes can only stand inside strings, so they are escaped here.
std::string dump(const Json& j) {
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c1 = c1_at(text, i);
    if (c1 || text[i] == '\x7f') {
      out += fmt::format("\\u{:04x}", c1 ? static_cast<uint32_t>(*c1) : 0x7Fu);
      if (c1) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<Request> decide_request(const nlohmann::json& j) {
  DecideRequest out;
  const auto trip = j.find("trip");
  if (trip == j.end()) return fail("missing field `trip`");
  // nlohmann holds a non-negative integer as unsigned, and is_number_integer is true for those
  // too, so this test comes first and checks the int64 range: 9223372036854775808 is refused. A
  // float such as 3.0, or a string, falls to the type error.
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

}  // namespace

Result<Request> parse_request(std::string_view line) {
  // A NUL is refused before parsing. Its column counts from 1, so a NUL as the first byte is
  // column 1.
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
    return fail("a NUL byte at column {} is no part of a request", nul + 1);
  }
  const std::string_view text = trim(line);
  nlohmann::json j;
  try {
    // The parser throws on malformed text, on trailing content or on an empty line, and the
    // exception becomes the failure's message.
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_description(e));
  }
  // For example, "[1]" fails with "invalid type: array, expected a request object". Fields beyond
  // those read here are ignored.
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
  // `error` is always present: null on success.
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
    item["running"] = p.running;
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
  // ordered_json keeps insertion order, so the keys appear in the order they are set below.
  Json j;
  j["ok"] = true;
  j["version"] = kVersion;
  j["state"] = service_state_word(s.state);
  j["error"] = or_null(s.error);
  j["user"] = or_null(s.user);
  j["uid"] = or_null(s.uid);
  j["mode"] = s.mode;
  j["protected"] = s.protected_;
  j["sensor"] = s.sensor;
  j["since_ms"] = s.since_ms;
  j["events"] = s.events;
  j["recorded"] = s.recorded;
  // `thresholds` is always present, as null when unknown.
  if (s.thresholds) {
    Json limits;
    limits["window_secs"] = s.thresholds->window_secs;
    limits["max_deletes"] = s.thresholds->max_deletes;
    limits["max_renames"] = s.thresholds->max_renames;
    j["thresholds"] = std::move(limits);
  } else {
    j["thresholds"] = nullptr;
  }
  // Only while there is trouble: a whole timeline leaves the reply as it
  // always was.
  if (s.timeline) j["timeline"] = *s.timeline;
  if (s.config_error) j["config_error"] = *s.config_error;
  if (s.data_folder_error) j["data_folder_error"] = *s.data_folder_error;
  // Written only when some folder was refused.
  if (!s.not_protected.empty()) {
    Json refused = Json::array();
    for (const RefusedFolder& folder : s.not_protected) refused.push_back({{"path", folder.path}, {"why", folder.why}});
    j["not_protected"] = std::move(refused);
  }
  j["pending"] = std::move(pending);
  j["recent"] = std::move(recent);
  j["backups"] = std::move(backups);
  return dump(j);
}

void StatusStore::read(const std::shared_ptr<const DataFolder>& data, const std::vector<std::string>& roots,
                       DaemonStatus& out) {
  // Each root gets an entry with no time before anything can fail, so a missing or unreadable
  // database still lists every root.
  for (const auto& root : roots) out.backups.push_back(Backup{root, std::nullopt, false});
  const std::string db_path = data->reach("quellmark.db");
  // Without following a link planted at the name: what it names is not the
  // database.
  struct stat st {};
  // With no file at the name, the connection and the folder it belonged to are dropped, and the
  // next call starts afresh.
  if (::lstat(db_path.c_str(), &st) != 0) {
    store_.reset();
    data_.reset();
    return;
  }
  // Another folder (a new session, a new user), or another file at the name
  // (a database moved aside and made anew, or one the user swapped in) gets
  // a connection of its own.
  if (store_ &&
      (data != data_ || static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_)) {
    store_.reset();
  }
  if (!store_) {
    // The data folder is the user's (and the agent's) to write: a link
    // planted at the database must not send root's connection elsewhere.
    auto opened = Store::open(db_path, LinkPolicy::RefuseFinalLink);
    // A failed open leaves no connection, so the next call tries again; this call adds no trips or
    // times.
    if (!opened) return;
    store_.emplace(std::move(*opened));
    data_ = data;
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
  }
  auto trips = store_->recent_trips(kRecentTrips);
  // Snapshots are listed only after the trips were read. A failure of either leaves `snapshots`
  // failed, so the trips are not used either.
  Result<std::vector<SnapshotRow>> snapshots = fail("no trips");
  if (trips) snapshots = store_->list_snapshots();
  if (!snapshots) {
    // Tried again on a fresh connection next time.
    store_.reset();
    return;
  }
  for (const TripRow& row : *trips) out.recent.push_back(recent_trip(row));
  // Only APFS snapshots come from the rows: folder copies are known from
  // root's own folder of copies (add_folder_copies).
  for (const SnapshotRow& row : *snapshots) {
    if (!row.location.starts_with("apfs:")) continue;
    const std::string root = display(row.root);
    for (Backup& b : out.backups) {
      // The first row for a root that has no time yet sets it; later rows for the same root are
      // passed over.
      if (b.root == root && !b.ts_ms) {
        b.ts_ms = non_negative(row.ts_ms);
        b.complete = row.complete;
        break;
      }
    }
  }
}

namespace {

// Each root's newest folder copy, as root's own folder of copies holds it,
// where it is newer than what the rows said: rows are the user's to write,
// and may claim a copy that is not there, or hide one that is.
void add_folder_copies(const std::string& copy_home, const std::vector<std::string>& roots,
                       std::vector<Backup>& backups) {
  // `roots` and `backups` are matched by index, since both follow the order of the protected
  // folders.
  const CopyIndex index = CopyIndex::read(copy_home);
  const auto now = static_cast<int64_t>(event::now_ms());
  for (size_t i = 0; i < roots.size() && i < backups.size(); ++i) {
    for (const CopyEntry* copy : index.of_root(roots[i])) {
      // A copy dated before 0 or after now is passed over. The first copy in range decides and
      // replaces the time only when newer: a row time of 1000 and a copy at 2000 give 2000, with
      // the copy's completeness.
      if (copy->ts_ms < 0 || copy->ts_ms > now) continue;
      if (!backups[i].ts_ms || *backups[i].ts_ms < static_cast<uint64_t>(copy->ts_ms)) {
        backups[i].ts_ms = static_cast<uint64_t>(copy->ts_ms);
        backups[i].complete = copy->complete;
      }
      break;
    }
  }
}

}  // namespace

// Everything from the shared state is copied in one hold of its lock, and the pause and undo maps
// are copied whole from their own locks inside it. Reading the database and the folder of copies
// comes after the lock is released.
DaemonStatus collect_status(DaemonShared& shared, StatusStore& store) {
  DaemonStatus out;
  std::map<int64_t, RuntimeShared::UndoResult> undo;
  std::shared_ptr<const DataFolder> data;
  std::vector<std::string> roots;
  std::optional<uint32_t> uid;
  shared.state.with_lock([&](const DaemonState& st) {
    std::map<int64_t, RuntimeShared::PauseNow> pauses;
    if (st.stats) pauses = st.stats->pauses.with_lock([](const auto& p) { return p; });
    for (const auto& [id, notice] : st.pending) {
      const auto now = pauses.find(id);
      // A trip the session has not looked at since its notice has no entry in `pauses`, so it
      // keeps the notice's own flags.
      out.pending.push_back(pending_trip(notice, now == pauses.end() ? nullptr : &now->second));
    }
    if (st.stats) undo = st.stats->undo_results.with_lock([](const auto& results) { return results; });
    for (const auto& root : st.protected_) out.protected_.push_back(display(root));
    data = st.data;
    roots = st.protected_;
    uid = st.uid;
    out.state = st.state;
    if (st.error) out.error = display(*st.error);
    if (st.user) out.user = display(*st.user);
    out.uid = st.uid;
    out.thresholds = st.thresholds;
    if (st.config_error) out.config_error = display(*st.config_error);
    if (st.data_error) out.data_folder_error = display(*st.data_error);
    for (const RefusedFolder& folder : st.not_protected) {
      out.not_protected.push_back({display(folder.path), display(folder.why)});
    }
    out.mode = display(st.mode);
    out.sensor = display(st.sensor);
    out.since_ms = st.since_ms;
    if (st.stats) {
      out.events = st.stats->events.load();
      out.recorded = st.stats->recorded.load();
      out.timeline = timeline_note(st.stats->timeline);
    }
  });

  if (data) {
    store.read(data, out.protected_, out);
    // A missing uid passes no owner to copy_home_path.
    add_folder_copies(copy_home_path(uid ? std::optional(Owner{*uid, *uid}) : std::nullopt), roots, out.backups);
  }
  // Undo results are joined to the listed trips by id. A trip with no result keeps restored and
  // not_restored empty, and they are written as null.
  for (RecentTrip& r : out.recent) {
    if (auto it = undo.find(r.id); it != undo.end()) {
      r.restored = it->second.restored;
      r.not_restored = it->second.not_restored;
    }
  }
  return out;
}

DaemonStatus collect_status(DaemonShared& shared) {
  // A fresh store opens its own connection for this one call.
  StatusStore store;
  return collect_status(shared, store);
}

namespace {

const char* const kNotWatching = "Quellmark is not watching right now";

// Why `trip` cannot be decided now; none while it waits and a session runs.
std::optional<Reply> not_waiting(const DaemonState& st, int64_t trip) {
  // A trip that is unknown or already decided is reported before a missing session is.
  if (!st.pending.contains(trip)) return Reply::failure(fmt::format("trip {} is not waiting for a decision", trip));
  if (!st.control) return Reply::failure(kNotWatching);
  return std::nullopt;
}

}  // namespace

Reply decide(DaemonShared& shared, const DecideRequest& request) {
  const std::optional<Choice> choice = choice_from_word(request.choice);
  // An unknown word fails before the lock is taken, and nothing is sent.
  if (!choice) return Reply::failure(fmt::format("unknown choice: {}", request.choice));

  std::optional<TripNotice> decided;  // released after the lock
  return shared.state.with_lock([&](DaemonState& st) {
    if (auto no = not_waiting(st, request.trip)) return *no;
    const Sender<Control> control = *st.control;
    // A failed send means the session no longer takes controls; the notice then stays pending.
    if (!control.send(Control{Decide{request.trip, *choice}})) return Reply::failure(kNotWatching);
    // Leave keeps the trip waiting, so its notice stays; every other choice removes it.
    if (*choice != Choice::Leave) {
      const auto it = st.pending.find(request.trip);
      decided.emplace(std::move(it->second));
      st.pending.erase(it);
    }
    return Reply::success();
  });
}

Reply reload(DaemonShared& shared) {
  // Only sets the flags and succeeds at once; the reply does not wait for the session to stop.
  shared.restart.store(true);
  shared.session_stop_flag()->store(true);
  return Reply::success();
}

namespace {

// What a decision asks of the service; none for a word that is no choice.
std::optional<Ask> ask_of(const DecideRequest& request) {
  const std::optional<Choice> choice = choice_from_word(request.choice);
  if (!choice) return std::nullopt;
  // Resume needs the right to let a program continue, Kill and Undo the right to stop it, and
  // Leave the right to keep it paused.
  switch (*choice) {
    case Choice::Resume: return Ask::LetContinue;
    case Choice::Kill:
    case Choice::Undo: return Ask::Stop;
    case Choice::Leave: return Ask::KeepPaused;
  }
  return std::nullopt;
}

// Why `ask` is refused to a program that is not the installed app, and what
// the person can do instead.
std::string refused(Ask ask) {
  // Restart and RestartWeaker share one text, KeepPaused has its own, and Read, Stop and
  // LetContinue fall through to the text about continuing.
  switch (ask) {
    case Ask::Restart:
    case Ask::RestartWeaker:
      return "Only the installed Quellmark app can apply changed settings right away, and this program is not it "
             "(a copy of the app run from elsewhere lacks the app's group). The settings take effect the next time "
             "protection starts.";
    case Ask::KeepPaused:
      return "Only the installed Quellmark app can leave a paused program for later, and this program is not it "
             "(a copy of the app run from elsewhere lacks the app's group). Open Quellmark from your application "
             "menu to decide.";
    case Ask::Read:
    case Ask::Stop:
    case Ask::LetContinue: break;
  }
  return "Only the installed Quellmark app can let a paused program continue, and this program is not it (a copy of "
         "the app run from elsewhere lacks the app's group). Open Quellmark from your application menu to decide, or "
         "stop the program.";
}

}  // namespace

Handling handle(DaemonShared& shared, const Result<Request>& request, Peer peer) {
  // A failed parse is answered here, with its message after "bad request: ".
  if (!request) return encode_reply(Reply::failure("bad request: " + request.error().message()));
  if (std::holds_alternative<StatusRequest>(*request)) return StatusRequest{};
  if (std::holds_alternative<ReloadRequest>(*request)) {
    // Judged only where the answer depends on what the settings loosen.
    const Access same = access(peer, Ask::Restart);
    // Differing rights send the request on to seek_consent, which reads the settings and picks the
    // right that applies.
    if (same != access(peer, Ask::RestartWeaker)) return NeedsPerson{*request};
    switch (same) {
      case Access::Granted: return encode_reply(reload(shared));
      case Access::Refused: return encode_reply(Reply::failure(refused(Ask::Restart)));
      case Access::AskPerson: return NeedsPerson{*request};
    }
  }
  const auto& decision = std::get<DecideRequest>(*request);
  const std::optional<Ask> ask = ask_of(decision);
  // An unknown word is answered as such by decide, which carries out nothing.
  if (!ask) return encode_reply(decide(shared, decision));
  switch (access(peer, *ask)) {
    case Access::Granted: return encode_reply(decide(shared, decision));
    case Access::Refused: return encode_reply(Reply::failure(refused(*ask)));
    case Access::AskPerson:
      // The trip is checked before anyone is asked, so nobody is prompted about a trip that cannot
      // be decided; decide in after_consent checks again.
      if (auto no = shared.state.with_lock([&](const DaemonState& st) { return not_waiting(st, decision.trip); })) {
        return encode_reply(*no);
      }
      return NeedsPerson{*request};
  }
  // Reached only for an Access value outside the enum.
  return encode_reply(Reply::failure(refused(*ask)));
}

Consented seek_consent(DaemonShared& shared, const Request& request, Peer peer, const platform::Asker& asker,
                       const AskPerson& ask) {
  const auto asked = [&](platform::Confirmation what) {
    // Without an AskPerson function the answer is NoAuthority, so the request is refused with the
    // polkit wording.
    return ask ? ask(asker, what) : platform::Consent{platform::Answer::NoAuthority, "nobody to ask"};
  };
  if (std::holds_alternative<ReloadRequest>(request)) {
    JudgedReload judged = judge_reload(reload_basis(shared));
    Consented out{std::nullopt, std::move(judged.config)};
    // No loosening needs only the Restart right, and any loosening needs RestartWeaker. A refusal
    // uses the Restart text either way, and `judged.config` travels with the outcome but is used
    // only if nothing is refused.
    switch (access(peer, judged.loosened.empty() ? Ask::Restart : Ask::RestartWeaker)) {
      case Access::Granted: break;
      case Access::Refused: out.refusal = refused(Ask::Restart); break;
      case Access::AskPerson:
        out.refusal = refusal(asked(platform::Confirmation::WeakerSettings), platform::Confirmation::WeakerSettings,
                              judged.loosened);
        break;
    }
    return out;
  }
  // Every decide request that reaches here asks the person to confirm letting a program continue,
  // whatever its choice.
  return Consented{refusal(asked(platform::Confirmation::LetContinue), platform::Confirmation::LetContinue),
                   std::nullopt};
}

std::string after_consent(DaemonShared& shared, const Request& request, Consented consented) {
  if (consented.refusal) return encode_reply(Reply::failure(std::move(*consented.refusal)));
  if (std::holds_alternative<ReloadRequest>(request)) {
    // The judged config is handed to the shared state before the reload flags are set.
    if (consented.judged) shared.keep_judged(std::move(*consented.judged));
    return encode_reply(reload(shared));
  }
  // decide checks the trip again, since it may have been decided, or the session may have stopped,
  // while the person was asked.
  return encode_reply(decide(shared, std::get<DecideRequest>(request)));
}

std::string answer(DaemonShared& shared, std::string_view line, Peer peer, const platform::Asker& asker,
                   const AskPerson& ask) {
  // seek_consent may block while the person is asked; the reply is written only after that.
  const Result<Request> request = parse_request(line);
  Handling handling = handle(shared, request, peer);
  if (auto* text = std::get_if<std::string>(&handling)) return std::move(*text);
  if (std::holds_alternative<StatusRequest>(handling)) return encode_status(collect_status(shared));
  const Request& needs = std::get<NeedsPerson>(handling).request;
  return after_consent(shared, needs, seek_consent(shared, needs, peer, asker, ask));
}

}  // namespace quellmark
