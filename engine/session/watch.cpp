#include "engine/session/watch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/paths.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/snapshot_scheduler.h"
#include "engine/session/config_load.h"
#include "engine/session/file_probe.h"
#include "engine/session/prompt.h"
#include "engine/session/session.h"
#include "engine/session/timeline_folder.h"
#include "engine/store/store.h"

namespace quellmark {

namespace {

class TerminalHost : public SessionHost {
 public:
  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared>) override {
    say_line(tr_format("Sensor: {} · press Ctrl+C to quit", "Sensore: {} · premi Ctrl+C per uscire", info.sensor));
    say_line("");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    if (auto r = install_stop_signals(stop); !r) return fail(std::move(r.error()));
    auto started = spawn_detached("prompt", [trips = std::move(trips), decisions = std::move(decisions)]() mutable {
      prompt_loop(std::move(trips), std::move(decisions));
    });
    if (!started) return fail(std::move(started.error()));
    return stop;
  }
};

Error no_folders() {
  return Error(tr("none of the protected folders exists: check [scope] protected in the configuration",
                  "nessuna cartella protetta esiste: controlla [scope] protected nella configurazione"))
      .kind(ErrorKind::NoFolders);
}

// The configuration a session runs on: resolved, with its protected folders
// that exist.
struct SessionConfig {
  Policy settings;  // as written
  ResolvedPolicy policy;
  std::vector<std::string> roots;
  std::optional<std::string> text;       // the file's text, when the user's own file is in use
  std::optional<std::string> own_error;  // set when the last working one is in use instead
  std::vector<RefusedFolder> refused;    // configured folders the user may not protect
};

// A loaded configuration with the command line's flags applied, resolved;
// an error when it names no folder that exists.
Result<SessionConfig> prepare(Result<LoadedConfig> loaded, const UserHome& user, const std::string& data_dir,
                              WatchFlags flags) {
  if (!loaded) return fail(std::move(loaded.error()));
  Policy policy = std::move(loaded->policy);
  if (flags.observe) policy.mode = Mode::Observe;
  if (flags.no_snapshots) policy.snapshots.enabled = false;
  Policy settings = policy;
  std::vector<std::string> configured;
  for (const auto& entry : policy.scope.protected_) configured.push_back(policy::expand_home(entry, user.home));
  ProtectedFolders folders = protected_folders(configured, user.owner);
  // A folder the user may not protect is not watched either: as far as the
  // session goes, it was never configured.
  std::erase_if(policy.scope.protected_, [&](const std::string& entry) {
    const std::string path = policy::expand_home(entry, user.home);
    return std::ranges::any_of(folders.refused, [&](const RefusedFolder& r) { return r.path == path; });
  });
  SystemFileProbe files;
  ResolvedPolicy resolved = policy.resolve(user.home, data_dir, files);
  if (folders.roots.empty()) return fail(no_folders());
  return SessionConfig{.settings = std::move(settings),
                       .policy = std::move(resolved),
                       .roots = std::move(folders.roots),
                       .text = std::move(loaded->text),
                       .own_error = std::nullopt,
                       .refused = std::move(folders.refused)};
}

// The last working configuration, kept by root for the user; none when
// there is none or it names no folder that exists now.
std::optional<SessionConfig> last_working(const UserHome& user, const std::string& data_dir, WatchFlags flags) {
  const Result<std::string> home = copy_home_for(user.owner);
  if (!home) return std::nullopt;
  const std::optional<std::string> last = last_working_config(*home);
  if (!last) return std::nullopt;
  auto policy = Policy::from_toml(*last);
  if (!policy) return std::nullopt;
  auto prepared = prepare(LoadedConfig{std::move(*policy), std::nullopt}, user, data_dir, flags);
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

// The user's config.toml when it can be read and names a folder that
// exists, kept by root as the last working one. Otherwise the last working
// one, with the reason the user's file was passed over: the user's file is
// the agent's to write, and a broken one must not end the protection. Only
// a valid file takes effect, so weakening it (higher limits, fewer folders,
// observe mode) still works, at the next session, as it always did. A
// file named on the command line is the user's choice and has no fallback.
//
// A data folder that cannot be used takes the user's file out of reach
// with it: the last working configuration stands in, else the defaults, as
// for a data folder that holds no file. A reading the host judged stands
// for the user's file.
Result<SessionConfig> choose_config(const UserHome& user, const std::string& data_dir, const TimelineFolder& timeline,
                                    const std::optional<std::string>& config_path, WatchFlags flags,
                                    std::optional<Result<LoadedConfig>> judged) {
  if (config_path) {
    auto policy = load_config(config_path, data_dir, user.owner);
    if (!policy) return fail(std::move(policy.error()));
    return prepare(LoadedConfig{std::move(*policy), std::nullopt}, user, data_dir, flags);
  }
  if (timeline.data_error) {
    if (auto last = last_working(user, data_dir, flags)) {
      last->own_error = timeline.data_error;
      return std::move(*last);
    }
    return prepare(LoadedConfig{Policy::defaults(), std::nullopt}, user, data_dir, flags);
  }
  auto own = prepare(judged ? std::move(*judged) : load_config_in(*timeline.folder, data_dir, user.owner), user,
                     data_dir, flags);
  if (own) {
    const Result<std::string> home = copy_home_for(user.owner);
    if (own->text && home) {
      if (auto kept = keep_working_config(*home, *own->text); !kept && flags.verbose) {
        say_line(fmt::format("[verbose] the last working configuration was not kept: {}", kept.error().alternate()));
      }
    }
    return own;
  }
  auto fallback = last_working(user, data_dir, flags);
  if (!fallback) return own;
  // An error of the system names no file: the message says which one.
  std::string why = own.error().alternate();
  if (own.error().os_code() != 0) why = fmt::format("{}: {}", paths::join(data_dir, "config.toml"), why);
  fallback->own_error = std::move(why);
  return std::move(*fallback);
}

}  // namespace

std::string still_paused_warning(Lang lang, const std::vector<uint32_t>& pids) {
  return tr_format(lang, "Warning: these processes are still paused: {}. To resume them: sudo quellmark resume <pid>",
                   "Attenzione: questi processi sono ancora in pausa: {}. Per riprenderli: sudo quellmark resume <pid>",
                   join_pids(pids));
}

std::unique_ptr<SessionHost> terminal_host() { return std::make_unique<TerminalHost>(); }

Result<void> watch_session(const UserHome& user, const std::string& data_dir,
                           const std::optional<std::string>& config_path, WatchFlags flags, SessionHost& host) {
  if (::geteuid() != 0) {
    return fail(tr("Quellmark needs to watch system events: start it with `sudo quellmark watch`",
                   "Quellmark deve osservare gli eventi del sistema: avvialo con `sudo quellmark watch`"));
  }
  // Opened once and held for as long as anything of the session may reach
  // the folder: the configuration, the database, the snapshot thread and
  // the host all go through it, never through the path again.
  auto timeline = open_timeline_folder(user, data_dir, /*create=*/true);
  if (!timeline) return fail(std::move(timeline.error()));
  const std::shared_ptr<const DataFolder> data = timeline->folder;
  host.use_data_folder(data, timeline->path);
  const std::string db_path = data->reach("quellmark.db");
  {
    // Only so that the files exist to be handed over. A database that cannot
    // be used now (locked, damaged, on a full disk) does not keep the
    // protection from starting, nor is a lock waited for here: the runtime
    // loop's writer waits it out, sets a damaged file aside and says so.
    auto store = Store::open(db_path, links_for(user.owner), std::chrono::milliseconds(0));
    (void)store;
  }
  for (const char* name : {"quellmark.db", "quellmark.db-wal", "quellmark.db-shm"}) data->hand_over(name);

  auto chosen = choose_config(user, data_dir, *timeline, config_path, flags, host.judged_config());
  if (!chosen) return fail(std::move(chosen.error()));
  ResolvedPolicy resolved = std::move(chosen->policy);
  const std::vector<std::string> roots = std::move(chosen->roots);
  if (timeline->data_error) {
    say_line(
        tr_format("Your data folder cannot be used: {}. Quellmark goes on protecting, and keeps the timeline in "
                  "{} until it can be used.",
                  "La cartella dei dati non si può usare: {}. Quellmark continua a proteggere e tiene la "
                  "cronologia in {} finché non si potrà usare.",
                  *timeline->data_error, timeline->path));
  }
  if (chosen->own_error) {
    say_line(tr_format("Quellmark is using your last working settings: {}",
                       "Quellmark usa le ultime impostazioni funzionanti: {}", *chosen->own_error));
  }
  // Root's folder of copies also keeps the undo journal. Without copies a
  // folder that cannot be made only costs the journal: protection goes on.
  auto copy_home = copy_home_for(user.owner);
  if (!copy_home && !resolved.enabled) copy_home = copy_home_path(user.owner);
  if (!copy_home) return fail(std::move(copy_home.error()));

  const bool observe = resolved.mode == Mode::Observe;
  say_line(fmt::format("Quellmark · {}", observe ? tr("observe mode", "modalità osservazione")
                                                 : tr("protect mode", "modalità protezione")));
  say_line(tr_format("Limits: {} deletions or {} moves in {} s, per author",
                     "Soglie: {} cancellazioni o {} spostamenti in {} s, per autore", resolved.max_deletes,
                     resolved.max_renames, resolved.window_secs));
  for (const auto& root : roots) say_line(fmt::format("{} {}", tr("Protected:", "Protetta:"), root));
  for (const RefusedFolder& folder : chosen->refused) {
    say_line(fmt::format("{} {} ({})", tr("Not protected:", "Non protetta:"), folder.path, folder.why));
  }
  say_line(fmt::format("Timeline: {}", paths::join(timeline->path, "quellmark.db")));

  // Copies leave out what the engine never records, so undo never restores:
  // the ignored folders and paths, the data folder among them.
  LeaveOut leave_out = [scope = resolved](std::string_view folder) { return !scope.folder_in_scope(folder); };
  SessionSetup setup{.config = RunConfig{std::move(resolved), db_path, {}, user.owner, *copy_home},
                     .snapshot_reasons = std::nullopt,
                     .roots = roots,
                     .config_error = chosen->own_error,
                     .data_error = timeline->data_error,
                     .not_protected = chosen->refused,
                     .settings = chosen->settings};
  setup.config.verbose = flags.verbose;
  const std::shared_ptr<RuntimeShared> shared = setup.shared;
  if (setup.config.policy.enabled) {
    auto [tx, rx] = make_channel<std::string>();
    const SnapshotSettings settings{setup.config.policy.interval_mins, setup.config.policy.min_gap_secs,
                                    setup.config.policy.keep};
    const RecordedCount recorded(shared, &shared->recorded);
    auto started = spawn_detached(
        "snapshots", [rx = std::move(rx), data, db_path, roots, home = *copy_home, recorded, settings,
                      leave_out = std::move(leave_out), reader = user.owner, verbose = flags.verbose]() mutable {
          snapshot_loop(std::move(rx), db_path, roots, home, recorded, settings, std::move(leave_out), reader, verbose);
        });
    if (!started) return started;
    if (!tx.send(tr("Quellmark started", "avvio di Quellmark"))) return fail("sending on a closed channel");
    setup.snapshot_reasons.emplace(std::move(tx));
  }

  auto ran = run_session(std::move(setup), host);
  if (!ran) return fail(std::move(ran.error()));
  runtime::RunEnd& end = *ran;
  say_line("");
  say_line(tr_format("Quellmark stopped. Events received: {}, recorded: {}.",
                     "Quellmark fermo. Eventi ricevuti: {}, registrati: {}.", shared->events.load(),
                     shared->recorded.load()));
  if (const uint64_t lost = shared->timeline.events_dropped.load(); lost > 0) {
    say_line(tr_format("Warning: the timeline is incomplete: {} events could not be recorded.",
                       "Attenzione: la cronologia è incompleta: {} eventi non sono stati registrati.", lost));
  }
  for (int64_t trip : end.pending_undos) {
    say_line(tr_format(
        "Warning: the undo of trip {} did not run. To finish it: sudo quellmark undo {}",
        "Attenzione: l'annullamento dell'intervento {} non è stato eseguito. Per completarlo: sudo quellmark undo {}",
        trip, trip));
  }
  // Paused processes are reported even when the loop failed, so nobody is
  // left stopped without a word, unless the host carries their trips on to
  // its next session. Those not carried on stay stopped without the hold,
  // which ends with this engine.
  const std::vector<HeldTrip> not_carried = host.still_paused(std::move(end.held));
  leave_stopped(not_carried);
  std::vector<uint32_t> left;
  for (const HeldTrip& trip : not_carried) {
    for (const auto& p : trip.processes) left.push_back(p.pid());
  }
  if (!left.empty()) say_line(still_paused_warning(current_lang(), left));
  if (end.error) return fail(*end.error);
  return {};
}

}  // namespace quellmark
