#include "engine/session/watch.h"

#include <unistd.h>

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
#include "engine/store/store.h"

namespace quellmark {

namespace {

class TerminalHost : public SessionHost {
 public:
  Result<std::shared_ptr<std::atomic<bool>>> attach(const SessionInfo& info, Receiver<TripNotice> trips,
                                                    Sender<Control> decisions,
                                                    std::shared_ptr<RuntimeShared>) override {
    say_line(tr_format("Sensor: {} · press Ctrl+C to quit", "Sensore: {} · premi Ctrl+C per uscire",
                    info.sensor));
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
  auto loaded = load_config(config_path, data_dir, user.owner);
  if (!loaded) return fail(std::move(loaded.error()));
  Policy policy = std::move(*loaded);
  if (flags.observe) policy.mode = Mode::Observe;
  if (flags.no_snapshots) policy.snapshots.enabled = false;
  SystemFileProbe files;
  ResolvedPolicy resolved = policy.resolve(user.home, data_dir, files);

  // Held open for as long as anything of the session may open the database
  // through it, the snapshot thread included.
  auto opened = DataFolder::open(data_dir, user.owner, /*create=*/true);
  if (!opened) return fail(std::move(opened.error()));
  const auto data = std::make_shared<const DataFolder>(std::move(*opened));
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
  // Made only when copies will be taken; undo reads whatever is there.
  auto copy_home = policy.snapshots.enabled ? copy_home_for(user.owner) : copy_home_path(user.owner);
  if (!copy_home) return fail(std::move(copy_home.error()));

  const std::vector<std::string> roots = existing_roots(resolved.protected_);
  if (roots.empty()) {
    return fail(Error(tr("none of the protected folders exists: check [scope] protected in the configuration",
                         "nessuna cartella protetta esiste: controlla [scope] protected nella configurazione"))
                    .kind(ErrorKind::NoFolders));
  }

  const bool observe = resolved.mode == Mode::Observe;
  say_line(fmt::format("Quellmark · {}",
                  observe ? tr("observe mode", "modalità osservazione") : tr("protect mode", "modalità protezione")));
  say_line(tr_format("Limits: {} deletions or {} moves in {} s, per author",
                "Soglie: {} cancellazioni o {} spostamenti in {} s, per autore", resolved.max_deletes,
                resolved.max_renames, resolved.window_secs));
  for (const auto& root : roots) say_line(fmt::format("{} {}", tr("Protected:", "Protetta:"), root));
  say_line(fmt::format("Timeline: {}", paths::join(data_dir, "quellmark.db")));

  // Copies leave out what the engine never records, so undo never restores:
  // the ignored folders and paths, the data folder among them.
  LeaveOut leave_out = [scope = resolved](std::string_view folder) {
    return !scope.folder_in_scope(folder);
  };
  SessionSetup setup{.config = RunConfig{std::move(resolved), db_path, {}, user.owner, *copy_home},
                     .snapshot_reasons = std::nullopt,
                     .roots = roots};
  setup.config.verbose = flags.verbose;
  const std::shared_ptr<RuntimeShared> shared = setup.shared;
  if (setup.config.policy.enabled) {
    auto [tx, rx] = make_channel<std::string>();
    const SnapshotSettings settings{setup.config.policy.interval_mins, setup.config.policy.min_gap_secs,
                                    setup.config.policy.keep};
    const RecordedCount recorded(shared, &shared->recorded);
    auto started = spawn_detached("snapshots", [rx = std::move(rx), data, db_path, roots, home = *copy_home,
                                                recorded, settings, leave_out = std::move(leave_out),
                                                verbose = flags.verbose]() mutable {
      snapshot_loop(std::move(rx), db_path, roots, home, recorded, settings, std::move(leave_out), verbose);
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
