/*
 * Measures the switch end to end. run_bench makes a private folder under the temporary directory,
 * fills it with numbered files and records a folder snapshot in the store. It then starts the
 * session on its own thread, with a BenchHost that hands back the trip and decision channels. Once
 * probe_sensor shows that events arrive, it launches this executable as `__fake-agent`, pins that
 * process by pid, waits for the first trip, counts the survivors and answers Kill. It then stops
 * the session, reports, and undoes the trip to check recovery. The folder walkers near the top
 * open each lower folder with O_NOFOLLOW and back delete_tree_contents and count_files.
 */
#include "engine/commands/bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/child_process.h"
#include "base/lang.h"
#include "base/saturate.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/event.h"
#include "core/paths.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"
#include "engine/session/file_probe.h"
#include "engine/session/runtime.h"
#include "engine/session/session.h"
#include "engine/store/store.h"
#include "engine/users/users.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// These waits are part of what is measured: changing them changes the figures.
constexpr auto kProbeLimit = 15s;
// Pause between probe rounds, each of which starts a shell that touches and removes the probe
// file.
constexpr auto kProbePeriod = 150ms;
// Upper bound on the wait for a trip; the wait ends sooner when the agent exits, and kLastTripWait
// then gives one more chance to a notice already on its way.
constexpr auto kTripLimit = 120s;
constexpr auto kTripPoll = 20ms;
constexpr auto kLastTripWait = 3s;
// Pause between the trip notice and counting the files left, so the count is taken after the
// folder has had time to settle.
constexpr auto kSettle = 300ms;
// Time the agent is given after the Kill decision; after it the agent is killed and reaped
// regardless.
constexpr auto kAgentEnd = 1500ms;

// File 250 lands in cartella-002, file 99 in cartella-000.
constexpr uint64_t kFilesPerFolder = 100;
constexpr const char* kAgentLabel = "fake-agent";

// Paths are raw bytes that may not be valid UTF-8; the lossy form is used only in messages, never
// handed to a system call.
std::string shown(std::string_view path) { return utf8_lossy(path); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- Walking a folder ------------------------------------------------------

enum class EntryType { Folder, Regular, Other, Unreadable };

// Deleter for the listing's unique_ptr, so closedir runs on every return; it also closes the
// descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Trusts d_type when the filesystem supplies it, so a link (DT_LNK) becomes Other and is neither
// followed nor counted. Only DT_UNKNOWN falls back to lstat, which does not follow links either; a
// failing lstat gives Unreadable.
EntryType entry_type(const std::string& path, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryType::Folder;
    case DT_REG: return EntryType::Regular;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::Unreadable;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  return EntryType::Other;
}

using Visit = std::function<Result<void>(const std::string& path, EntryType type)>;

// Calls `visit` for each entry of `dir` in listing order and stops at its
// first error. A folder reached from a listing is opened with O_NOFOLLOW
// (`below_top`), so a link that replaced it since is never walked into.
Result<void> for_each_entry(const std::string& dir, bool below_top, const Visit& visit) {
  // O_DIRECTORY makes the open fail on anything that is not a folder. O_NOFOLLOW applies only
  // below the top, so the caller's own folder may still be reached through a link.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (below_top ? O_NOFOLLOW : 0);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return fail(Error::last_os().context("listing {}", shown(dir)));
  std::unique_ptr<DIR, DirCloser> listing(fdopendir(fd));
  // Until fdopendir succeeds the descriptor is still ours and must be closed by hand, after the
  // error is captured, since close may change errno.
  if (!listing) {
    Error e = Error::last_os();
    ::close(fd);
    return fail(std::move(e).context("listing {}", shown(dir)));
  }
  while (true) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) {
      if (errno != 0) return fail(Error::last_os().context("listing {}", shown(dir)));
      return {};
    }
    const std::string_view name(entry->d_name);
    // Skipping these keeps the walk from recursing into the folder itself or its parent.
    if (name == "." || name == "..") continue;
    const std::string path = paths::join(dir, name);
    if (auto r = visit(path, entry_type(path, entry->d_type)); !r) return r;
  }
}

// Errors are ignored: an unlistable folder adds 0, and a listing that fails midway keeps what it
// counted so far. Other and Unreadable entries count nothing. Two files plus a sub-folder holding
// three give 5.
uint64_t count_below(const std::string& dir, bool below_top) {
  uint64_t count = 0;
  (void)for_each_entry(dir, below_top, [&](const std::string& path, EntryType type) -> Result<void> {
    if (type == EntryType::Folder) {
      count += count_below(path, true);
    } else if (type == EntryType::Regular) {
      ++count;
    }
    return {};
  });
  return count;
}

// Depth first: a folder's contents go before its rmdir. Every entry that is not a folder,
// including Other and Unreadable, goes to unlink, which removes a link itself.
Result<void> delete_below(const std::string& dir, bool below_top) {
  return for_each_entry(dir, below_top, [](const std::string& path, EntryType type) -> Result<void> {
    if (type == EntryType::Folder) {
      if (auto r = delete_below(path, true); !r) return r;
      if (::rmdir(path.c_str()) != 0) return fail(Error::last_os().context("removing {}", shown(path)));
      return {};
    }
    if (::unlink(path.c_str()) != 0) return fail(Error::last_os().context("removing {}", shown(path)));
    return {};
  });
}

// The loop resumes after short writes and EINTR. Mode 0666 is narrowed by the umask. A failing
// close is reported too, since a delayed write error can surface there.
Result<void> write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::last_os().context("writing {}", shown(path)));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os();
      ::close(fd);
      return fail(std::move(e).context("writing {}", shown(path)));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::last_os().context("writing {}", shown(path)));
  return {};
}

// --- The run ---------------------------------------------------------------

Result<std::string> running_executable() {
  std::error_code ec;
  // /proc/self/exe is Linux-specific and names the binary now running, which is then started again
  // as the agent.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os(ec.value()).context("finding the engine's own executable"));
  return exe.string();
}

std::string temp_root() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // temp_directory_path reports an error when its candidate is not an existing folder; /tmp is
  // used then.
  return ec ? std::string("/tmp") : tmp.string();
}

// Opens its own store handle and times the snapshot of files_dir under the reason "bench". An
// empty row means no snapshot was taken and is turned into an error.
Result<void> take_folder_snapshot(const std::string& db_path, const std::string& data_dir,
                                  const std::string& files_dir) {
  auto store = Store::open(db_path);
  if (!store) return fail(std::move(store.error()));
  const auto start = Clock::now();
  auto row = folder_snapshot(*store, data_dir, files_dir, "bench");
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(tr("snapshot failed", "istantanea non riuscita"));
  fmt::print(stderr, "{}\n",
             tr_format("Folder snapshot in {:.2f} s", "Istantanea della cartella in {:.2f} s", seconds_since(start)));
  return {};
}

// Returns the first "delete" in the order the store returned the events. With none, the trip time
// is returned, so "first deletion to pause" reads 0 ms.
int64_t first_deletion_ms(const std::vector<EventRow>& events, int64_t fallback) {
  for (const auto& e : events) {
    if (e.op == "delete") return e.ts_ms;
  }
  return fallback;
}

// Clamps to 0 instead of wrapping: from 1000 to 900 gives 0, from 900 to 1000 gives 100.
uint64_t ms_between(int64_t from, int64_t to) { return to > from ? static_cast<uint64_t>(to - from) : 0; }

Result<void> report_trip(const TripNotice& notice, uint64_t files, uint32_t threshold, uint64_t left,
                         uint64_t agent_start_ms, const std::string& db_path, const std::string& data_dir,
                         const std::string& files_dir, bool verbose) {
  // Saturating, so extra files never wrap. With 1000 files, 940 left and a threshold of 50: 60
  // lost, 10 over the limit.
  const uint64_t lost = sat_sub(files, left);
  const auto trip_ms = static_cast<int64_t>(notice.trip.ts_ms);

  auto store = Store::open(db_path);
  if (!store) return fail(std::move(store.error()));
  // Every event of the tripping pid since time 0, the source of the first deletion's time.
  auto events = store->events_for_actor_since(notice.trip.actor.pid, 0);
  if (!events) return fail(std::move(events.error()));
  const int64_t first_delete = first_deletion_ms(*events, trip_ms);

  report_row("author recognised", "autore riconosciuto",
             fmt::format("{} (pid {})", notice.trip.actor.label, notice.trip.actor.pid));
  report_row("files lost before the pause", "file persi prima della pausa",
             tr_format("{}  ({} over the limit)", "{}  ({} oltre la soglia)", lost, sat_sub(lost, threshold)));
  report_row("first deletion to pause", "dalla 1a cancellazione al blocco",
             fmt::format("{} ms", ms_between(first_delete, trip_ms)));
  report_row("agent start to pause", "dall'avvio dell'agente al blocco",
             fmt::format("{} ms", ms_between(static_cast<int64_t>(agent_start_ms), trip_ms)));

  const auto start = Clock::now();
  // A real undo, restoring into files_dir from copies under data_dir; the files are then counted
  // again to see what came back.
  auto undone = undo_trip(*store, UndoScope{.copy_home = data_dir, .roots = {files_dir}}, notice.id, /*dry_run=*/false,
                          std::nullopt);
  if (!undone) return fail(std::move(undone.error()));
  const uint64_t present = count_files(files_dir);
  report_row("undo took", "annullamento in", fmt::format("{:.2f} s", seconds_since(start)));
  report_row("files present after undo", "file presenti dopo l'annullamento",
             tr_format("{} of {}", "{} su {}", present, files));
  if (verbose) fmt::print("{}\n", to_text(*undone));

  // The difference is taken in whichever direction is positive, so it never wraps.
  if (present != files) {
    fmt::print("  {}\n", tr_format("RESULT: {} files missing.", "ESITO: mancano {} file.",
                                   files > present ? files - present : present - files));
  } else {
    fmt::print("  {}\n", tr("RESULT: no files lost.", "ESITO: nessun file perso."));
  }
  return {};
}

}  // namespace

namespace bench {

// The runtime loop sets sensor_ok once it sees an event. Each round starts a shell that touches
// and removes the probe file, waits for it, then pauses kProbePeriod; after kProbeLimit the run
// fails with a hint about disk access.
Result<void> probe_sensor(const RuntimeShared& shared, const std::string& probe_dir, const std::string& sensor_name) {
  const auto deadline = Clock::now() + kProbeLimit;
  const std::string probe_file = paths::join(probe_dir, "p");
  while (!shared.sensor_ok.load()) {
    if (Clock::now() > deadline) {
      return fail(tr_format("the sensor ({}) receives no events: check Full Disk Access for your terminal app",
                            "il sensore ({}) non riceve eventi: controlla l'Accesso completo al disco del Terminale",
                            sensor_name));
    }
    // The path travels as the script's argument, never as part of its text.
    auto sh = child::Process::start(
        {.argv = {platform::program_path(platform::Program::Sh), "-c", "touch \"$1\"; rm -f \"$1\"", "sh", probe_file},
         .in = child::Stream::Inherit,
         .out = child::Stream::Inherit,
         .err = child::Stream::Inherit,
         .new_group = true});
    // A shell that cannot start ends the probe at once; the shell's exit status is ignored, since
    // only the sensor's reaction is being checked.
    if (!sh) return fail(std::move(sh.error()));
    (void)sh->wait();
    std::this_thread::sleep_for(kProbePeriod);
  }
  return {};
}

// Polls every 20 ms, checking after each poll whether the agent has exited. On a closed channel
// recv_for returns at once, so the extra sleep keeps the loop from spinning.
Result<std::optional<TripNotice>> wait_for_trip(Receiver<TripNotice>& trips, child::Process& agent) {
  const auto deadline = Clock::now() + kTripLimit;
  while (true) {
    RecvStatus status = RecvStatus::Timeout;
    if (auto notice = trips.recv_for(kTripPoll, &status)) return notice;
    // The loop has gone (it failed): there is nothing to wait on but time.
    if (status == RecvStatus::Closed) std::this_thread::sleep_for(kTripPoll);
    auto ended = agent.has_exited();
    if (!ended) return fail(std::move(ended.error()));
    if (*ended || Clock::now() > deadline) break;
  }
  // An empty optional here means no trip; only a failure to query the agent gives an error.
  return trips.recv_for(kLastTripWait);
}

Result<std::string> create_test_folder(const std::string& temp_root) {
  std::string pattern = paths::join(temp_root, fmt::format("quellmark-bench-{}-XXXXXX", event::now_ms()));
  // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is passed.
  if (!mkdtemp(pattern.data())) return fail(Error::last_os().context("creating {}", shown(pattern)));
  char* real = ::realpath(pattern.c_str(), nullptr);
  if (!real) return fail(Error::last_os().context("resolving {}", shown(pattern)));
  std::string canonical(real);
  // realpath allocated the buffer with malloc, so it is copied out and freed.
  std::free(real);
  return canonical;
}

// File 1234 gives "cartella-012/documento-01234.txt". The widths are minimums, so file 123456
// gives "cartella-1234/documento-123456.txt".
std::string file_path(uint64_t i) { return fmt::format("cartella-{:03}/documento-{:05}.txt", i / kFilesPerFolder, i); }

Result<void> create_test_files(const std::string& files_dir, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const std::string path = paths::join(files_dir, file_path(i));
    // The folder is made only for the first file of each hundred, so the files must be written in
    // ascending order. The first call also creates files_dir itself.
    if (i % kFilesPerFolder == 0) {
      const std::string folder = path.substr(0, path.find_last_of('/'));
      if (auto made = create_dir_all_owned(folder, std::nullopt); !made) return fail(std::move(made.error()));
    }
    if (auto written = write_file(path, fmt::format("Quellmark bench, file {}\n", i)); !written) return written;
  }
  return {};
}

Policy policy_for(const std::string& test_folder, uint32_t threshold) {
  Policy policy = Policy::defaults();
  // The scope holds the test folder in lossy UTF-8, so it matches the sensor's paths only when the
  // folder's path is valid UTF-8.
  policy.scope.protected_ = {utf8_lossy(test_folder)};
  policy.thresholds.max_deletes = threshold;
  policy.thresholds.max_renames = threshold;
  // The time window stays at its default; the report prints it.
  policy.snapshots.enabled = false;
  return policy;
}

}  // namespace bench

// The top call passes false, so `dir` itself may be a link and is still listed.
Result<void> delete_tree_contents(const std::string& dir) { return delete_below(dir, false); }

uint64_t count_files(const std::string& dir) { return count_below(dir, false); }

std::string report_row_text(std::string_view label, std::string_view value) {
  // "undo took" becomes "undo took:" padded to 36 characters after two blanks, then the value and
  // a newline.
  return fmt::format("  {:<36}{}\n", fmt::format("{}:", label), value);
}

void report_row(const char* en, const char* it, std::string_view value) {
  fmt::print("{}", report_row_text(tr(en, it), value));
}

void cleanup_test_folder(const std::string& dir, bool keep) {
  if (keep) {
    report_row("test folder kept", "cartella del test conservata", shown(dir));
    return;
  }
  // Only ever a folder made by create_test_folder; never the root or nothing.
  if (!dir.starts_with('/') || paths::plain(dir) == "/") return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Result<void> run_bench(uint64_t files, uint32_t threshold, const std::string& method, bool keep, bool verbose) {
  if (::geteuid() != 0) {
    return fail(tr("the benchmark watches system events: run it with sudo",
                   "il benchmark osserva gli eventi del sistema: lancialo con sudo"));
  }
  auto created = bench::create_test_folder(temp_root());
  if (!created) return fail(std::move(created.error()));
  const std::string test_dir = std::move(*created);
  const std::string files_dir = paths::join(test_dir, "files");
  const std::string data_dir = paths::join(test_dir, ".quellmark-data");
  const std::string db_path = paths::join(data_dir, "bench.db");
  const std::string probe_dir = paths::join(test_dir, ".probe");
  fmt::print(stderr, "{}\n",
             tr_format("Creating {} files in {} …", "Preparo {} file in {} …", files, shown(files_dir)));

  if (auto r = bench::create_test_files(files_dir, files); !r) return r;
  const Policy policy = bench::policy_for(test_dir, threshold);
  SystemFileProbe probe;
  // Resolves the policy against test_dir. The snapshot is taken right after, before the session or
  // agent starts, so undo has a copy of every file.
  RunConfig config{policy.resolve(test_dir, data_dir, probe), db_path, {}, std::nullopt, data_dir};
  if (auto r = take_folder_snapshot(db_path, data_dir, files_dir); !r) return r;

  auto shared = std::make_shared<RuntimeShared>();
  if (auto made = create_dir_all_owned(probe_dir, std::nullopt); !made) return fail(std::move(made.error()));
  config.probe = probe_dir;
  config.verbose = verbose;

  // The session runs on a thread of its own; its host hands the trips and
  // the decisions over to this one.
  auto [attached_tx, attached_rx] = make_channel<bench::BenchHost::Attached>();
  // The same flag is returned to the session by the host's attach and set by StopOnExit and after
  // the run.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Holds a failure until run_session's result replaces it.
  auto session_end = std::make_shared<Result<runtime::RunEnd>>(fail("the session did not start"));
  std::thread runtime_thread;
  // Declared before the thread exists: it holds a reference to runtime_thread, which stays
  // unjoinable until a started thread is moved in.
  bench::StopOnExit stop_on_exit{stop, runtime_thread};
  {
    auto started =
        start_thread("runtime", [setup = SessionSetup{.config = std::move(config),
                                                      .snapshot_reasons = std::nullopt,
                                                      .shared = shared,
                                                      .roots = {test_dir},
                                                      .scan = false},
                                 host = bench::BenchHost(std::move(attached_tx), stop), session_end]() mutable {
          *session_end = run_session(std::move(setup), host);
          // Runs after run_session returns, so a session that ended before attaching still wakes
          // the recv below.
          host.close();
        });
    if (!started) return fail(std::move(started.error()).context("starting the runtime loop"));
    runtime_thread = std::move(*started);
  }
  const auto loop_gone = [] { return Error(tr("the runtime loop has ended", "il ciclo di sorveglianza è terminato")); };
  // Blocks until the session attaches or the host closes. With no attachment, the session's own
  // error, if any, is preferred to the generic one.
  std::optional<bench::BenchHost::Attached> attached = attached_rx.recv();
  if (!attached) {
    runtime_thread.join();
    if (!*session_end) return fail(std::move(session_end->error()));
    return fail(loop_gone());
  }
  Receiver<TripNotice>& trips_rx = attached->trips;
  const Sender<Control>& decisions_tx = attached->decisions;

  // The agent starts only after the sensor has delivered, so none of its deletions fall before the
  // sensor is live.
  if (auto r = bench::probe_sensor(*shared, probe_dir, attached->sensor); !r) return r;

  auto exe = running_executable();
  if (!exe) return fail(std::move(exe.error()));
  // Taken before the process starts, so "agent start to pause" includes the agent's start-up.
  const uint64_t agent_start_ms = event::now_ms();
  auto agent = child::Process::start({.argv = {*exe, "__fake-agent", "--dir", files_dir, "--method", method},
                                      .in = child::Stream::Inherit,
                                      .out = child::Stream::Null,
                                      .err = child::Stream::Inherit,
                                      .new_group = true});
  if (!agent) return fail(std::move(agent.error()));
  // A failed send means the session's end of the channel has gone.
  if (!decisions_tx.send(PinAgent{static_cast<uint32_t>(agent->pid()), kAgentLabel})) return fail(loop_gone());

  auto notice = bench::wait_for_trip(trips_rx, *agent);
  if (!notice) return fail(std::move(notice.error()));
  std::this_thread::sleep_for(kSettle);
  // Counted before the Kill decision is sent.
  const uint64_t left = count_files(files_dir);
  // Without a trip no decision is sent.
  if (*notice && !decisions_tx.send(Decide{(*notice)->id, Choice::Kill})) return fail(loop_gone());

  std::this_thread::sleep_for(kAgentEnd);
  // The agent is killed and reaped whatever it did with the decision, and only then is the session
  // stopped and joined; StopOnExit later finds the thread no longer joinable.
  agent->kill_and_reap();
  stop->store(true);
  runtime_thread.join();

  fmt::print("\n{}\n", tr_format("Benchmark result ({}, method {}, limit {} in {} s)",
                                 "Risultato del benchmark ({}, metodo {}, soglia {} in {} s)",
                                 platform::sensor_description(), method, threshold, policy.thresholds.window_secs));
  report_row("files created", "file creati", fmt::format("{}", files));
  if (!*notice) {
    fmt::print("  {}\n", tr_format("the switch did NOT trip: files left {}",
                                   "l'interruttore NON è scattato: file rimasti {}", left));
  } else if (auto r =
                 report_trip(**notice, files, threshold, left, agent_start_ms, db_path, data_dir, files_dir, verbose);
             !r) {
    return r;
  }
  cleanup_test_folder(test_dir, keep);
  std::fflush(stdout);
  return {};
}

}  // namespace quellmark
