/*
 * Runs one protection session as root. It loads the policy, lets the flags override it, and
 * prepares the user-owned data folder and database. It prints the banners and starts the snapshot
 * thread and the sensor. It then starts either the service's notice collector or the Ctrl-C pipe
 * and the terminal prompt. Channels join these parts: sensor events and decisions flow into
 * runtime::run, trip notices flow out, and snapshot reasons reach the snapshot thread. The runtime
 * loop runs on the calling thread; afterwards the session releases the sensor and reports counts,
 * unfinished undos and paused processes.
 */
#include "cli/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/config_load.h"
#include "cli/daemon_state.h"
#include "cli/lang.h"
#include "cli/prompt.h"
#include "cli/runtime.h"
#include "cli/sensor/eslogger.h"
#include "cli/snapshot_scheduler.h"
#include "cli/store.h"
#include "cli/text.h"
#include "core/paths.h"

namespace quellmark {

namespace {

// Every banner and warning goes to stderr, with its newline added in the same fputs call.
void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Starts a named thread; a failure to start it is an error value.
template <typename F>
Result<void> spawn_named(const char* name, F&& body) {
  try {
    // The name is captured as a pointer, so it must outlive the thread; each caller here passes a
    // string literal. The thread is detached and never joined.
    std::thread([name, body = std::forward<F>(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws std::system_error when no thread can be started; its code
    // becomes the OS error returned.
    return fail(Error::os(e.code().value()));
  }
  return {};
}

// The Ctrl-C handler: the signal handler only writes a byte to a pipe, and
// the thread "ctrl-c" turns each byte into the stop flag. A pipe rather than
// sigwait, because threads started before the handler keep the default
// signal mask and could otherwise take the signal themselves.
int g_ctrl_c_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  // The write below can change errno, and the interrupted code may be about to read it, so errno
  // is restored before returning.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_ctrl_c_pipe[1], &byte, 1);
  errno = saved;
}

Result<void> install_ctrl_c(std::shared_ptr<std::atomic<bool>> stop) {
  // The pipe is created only while its read end is still -1, so a later call reuses it. O_CLOEXEC
  // keeps both ends out of child processes.
  if (g_ctrl_c_pipe[0] < 0 && pipe2(g_ctrl_c_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::last_os());
  // The reading end blocks; the handler's end never may.
  fcntl(g_ctrl_c_pipe[0], F_SETFL, 0);
  // The reader thread exists before any handler is installed, so bytes written by the handler
  // always have a reader.
  auto started = spawn_named("ctrl-c", [stop] {
    char byte;
    while (::read(g_ctrl_c_pipe[0], &byte, 1) > 0 || errno == EINTR) stop->store(true);
  });
  // On failure no handler is installed, so the signals keep their default action.
  if (!started) return started;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes system calls interrupted on other threads resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return fail(Error::last_os());
  }
  return {};
}

// Returns the canonical spelling of the path, or the path unchanged when realpath fails, for
// example when the path does not exist.
std::string real_path_or(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

ScanResult scan_rebuildable(const ResolvedPolicy& policy, std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;
  std::set<std::string> seen_roots;
  std::vector<std::string> stack;
  for (const auto& root : policy.protected_) {
    // Roots are compared by canonical path, so two spellings of one folder are walked once. The
    // stack keeps the configured spelling, so child paths stay in the form the policy was written
    // for.
    if (seen_roots.insert(real_path_or(root)).second) stack.push_back(root);
  }
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    // The budget is checked once per folder, before it is opened. On expiry, the folders still on
    // the stack are dropped and the folders found so far are kept.
    if (std::chrono::steady_clock::now() - start > budget) {
      result.complete = false;
      break;
    }
    // Counted before opening, so a folder that cannot be opened still counts as scanned.
    ++result.folders_scanned;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    const int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name == ".git") continue;
      bool is_dir;
      // A symbolic link reports DT_LNK rather than DT_DIR, so it is never entered. When the
      // filesystem gives no type, fstatat without following links applies the same rule.
      if (entry->d_type != DT_UNKNOWN) {
        is_dir = entry->d_type == DT_DIR;
      } else {
        struct stat st;
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string child = paths::join(folder, name);
      // Scope is asked about a name inside the folder, such as "proj/venv/_" for "proj/venv", so
      // the answer concerns the folder's contents.
      if (!policy.in_scope(paths::join(child, "_"))) continue;
      // A marked folder is recorded and not descended into; anything below it is rebuildable
      // anyway.
      if (policy.has_marker(child)) {
        result.dirs.push_back(std::move(child));
      } else {
        stack.push_back(std::move(child));
      }
    }
    ::closedir(dir);
  }
  const auto end = std::chrono::steady_clock::now();
  result.elapsed = end > start ? end - start : std::chrono::nanoseconds(0);
  return result;
}

Result<void> watch_session(const UserHome& user, const std::string& data_dir,
                           const std::optional<std::string>& config_path, WatchFlags flags,
                           std::shared_ptr<DaemonShared> service) {
  // Non-root users are refused before any file or folder is touched.
  if (::geteuid() != 0) {
    return fail(tr("Quellmark needs to watch system events: start it with `sudo quellmark watch`",
                   "Quellmark deve osservare gli eventi del sistema: avvialo con `sudo quellmark watch`"));
  }
  auto loaded = load_config(config_path, data_dir, user.owner);
  if (!loaded) return fail(std::move(loaded.error()));
  Policy policy = std::move(*loaded);
  // Flags are applied after loading and before resolve(), so the resolved policy and the banners
  // reflect them.
  if (flags.observe) policy.mode = Mode::Observe;
  if (flags.no_snapshots) policy.snapshots.enabled = false;
  ResolvedPolicy resolved = policy.resolve(user.home, data_dir);

  if (auto r = create_dir_all_owned(data_dir, user.owner); !r) return r;
  const std::string db_path = paths::join(data_dir, "quellmark.db");
  {
    // The store is opened in its own block and closed at once; this only creates or checks the
    // database before the runtime uses it. With an owner set, a symbolic link as the final
    // component is refused.
    auto store = Store::open(db_path, user.owner ? LinkPolicy::RefuseFinalLink : LinkPolicy::Follow);
    if (!store) return fail(std::move(store.error()));
  }
  // The database and SQLite's "-wal" and "-shm" side files are given to the user, so the session
  // running as root does not leave them root-owned.
  for (const char* suffix : {"", "-wal", "-shm"}) chown_to_owner(db_path + suffix, user.owner);

  // Configured roots that do not exist are dropped; a session with none is refused.
  const std::vector<std::string> roots = existing_roots(resolved.protected_);
  if (roots.empty()) {
    return fail(tr("none of the protected folders exists: check [scope] protected in the configuration",
                   "nessuna cartella protetta esiste: controlla [scope] protected nella configurazione"));
  }

  const bool observe = resolved.mode == Mode::Observe;
  say(fmt::format("Quellmark · {}", observe ? tr("observe mode", "modalità osservazione")
                                            : tr("protect mode", "modalità protezione")));
  say(fmt::format(fmt::runtime(tr("Limits: {} deletions or {} moves in {} s, per author",
                                  "Soglie: {} cancellazioni o {} spostamenti in {} s, per autore")),
                  resolved.max_deletes, resolved.max_renames, resolved.window_secs));
  for (const auto& root : roots) say(fmt::format("{} {}", tr("Protected:", "Protetta:"), root));
  say(fmt::format("Timeline: {}", db_path));

  auto shared = std::make_shared<RuntimeShared>();

  std::optional<Sender<std::string>> reasons;
  // Without snapshots, reasons stays empty and no snapshot thread runs.
  if (resolved.enabled) {
    auto [tx, rx] = make_channel<std::string>();
    SnapshotSettings settings{resolved.interval_mins, resolved.min_gap_secs, resolved.keep};
    auto started = spawn_named("snapshots", [rx = std::move(rx), db_path, roots, data_dir, shared, settings,
                                             owner = user.owner, verbose = flags.verbose]() mutable {
      snapshot_loop(std::move(rx), db_path, roots, data_dir, shared, settings, owner, verbose);
    });
    if (!started) return started;
    // The first reason is queued at once, so a snapshot can be taken at start; a failed send means
    // the snapshot thread has already ended.
    if (!tx.send(tr("Quellmark started", "avvio di Quellmark"))) return fail("sending on a closed channel");
    reasons.emplace(std::move(tx));
  }

  auto [events_tx, events_rx] = make_channel<SensorEvent>();
  auto [decisions_tx, decisions_rx] = make_channel<Control>();
  auto [trips_tx, trips_rx] = make_channel<TripNotice>();

  // The sensor starts before the scan, so events arriving during the scan go into the channel that
  // runtime::run drains later.
  auto sensor = eslogger::start(std::move(events_tx), flags.verbose);
  if (!sensor) return fail(std::move(sensor.error()));

  // Uses the default 15-second budget; an incomplete scan is reported below but still used.
  const ScanResult scan = scan_rebuildable(resolved);
  std::string scan_line = fmt::format(
      fmt::runtime(tr("Rebuildable folders recognised (Python environments, caches): {} of {} folders scanned in {} s",
                      "Cartelle rigenerabili riconosciute (ambienti Python, cache): {} su {} cartelle esaminate in {} s")),
      scan.dirs.size(), scan.folders_scanned,
      fmt::format("{:.1f}", std::chrono::duration<double>(scan.elapsed).count()));
  if (!scan.complete) scan_line += tr(" (scan stopped: too many folders)", " (scansione interrotta: troppe cartelle)");
  say(scan_line);

  std::shared_ptr<std::atomic<bool>> stop;
  // Under the service, the service holds the decisions sender and owns the stop flag, and a thread
  // forwards trip notices to it.
  if (service) {
    say(fmt::format("Sensor: {}", sensor->name()));
    service->begin_session(SessionInfo{roots, std::string(mode_word(resolved.mode)), sensor->name()},
                           decisions_tx, shared);
    auto started = spawn_named("notices", [rx = std::move(trips_rx), service]() mutable {
      collect_notices(std::move(rx), service);
    });
    if (!started) return started;
    stop = service->session_stop_flag();
  } else {
    say(fmt::format(fmt::runtime(tr("Sensor: {} · press Ctrl+C to quit", "Sensore: {} · premi Ctrl+C per uscire")),
                    sensor->name()));
    say("");
    // In a terminal, the stop flag is created here and set by the Ctrl-C reader thread.
    stop = std::make_shared<std::atomic<bool>>(false);
    if (auto r = install_ctrl_c(stop); !r) return r;
    auto started = spawn_named("prompt", [rx = std::move(trips_rx), tx = decisions_tx]() mutable {
      prompt_loop(std::move(rx), std::move(tx));
    });
    if (!started) return started;
  }
  // Only the prompt (or the service) may keep the decision channel open.
  { auto dropped = std::move(decisions_tx); }

  // The folders found by the scan are handed to the runtime as rebuildable from the start.
  RunConfig config{std::move(resolved), db_path, scan.dirs, user.owner};
  // Blocks until the stop flag is set or the loop fails. trips_tx is moved in, so the runtime is
  // its only holder.
  runtime::RunEnd end = runtime::run(std::move(config), std::move(events_rx), std::move(decisions_rx),
                                     std::move(trips_tx), stop, std::move(reasons), shared);
  // The sensor is released as soon as the loop ends, before the reports are printed.
  sensor->release();
  say("");
  say(fmt::format(fmt::runtime(tr("Quellmark stopped. Events received: {}, recorded: {}.",
                                  "Quellmark fermo. Eventi ricevuti: {}, registrati: {}.")),
                  shared->events.load(), shared->recorded.load()));
  // Each undo that did not run is printed with the command that finishes it.
  for (int64_t trip : end.pending_undos) {
    say(fmt::format(fmt::runtime(tr("Warning: the undo of trip {} did not run. To finish it: sudo quellmark undo {}",
                                    "Attenzione: l'annullamento dell'intervento {} non è stato eseguito. Per completarlo: sudo quellmark undo {}")),
                    trip, trip));
  }
  // Paused processes are reported even when the loop failed, so nobody is
  // left stopped without a word.
  if (!end.paused.empty()) {
    say(fmt::format(fmt::runtime(tr("Warning: these processes are still paused: {}. To resume them: sudo quellmark resume <pid>",
                                    "Attenzione: questi processi sono ancora in pausa: {}. Per riprenderli: sudo quellmark resume <pid>")),
                    join_pids(end.paused)));
  }
  // The loop's error is returned only after every report above has been printed.
  if (end.error) return fail(std::move(*end.error));
  return {};
}

}  // namespace quellmark
