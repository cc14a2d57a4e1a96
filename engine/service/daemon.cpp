#include "engine/service/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/stop_signals.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "core/paths.h"
#include "engine/service/service_host.h"
#include "engine/service/socket_server.h"
#include "engine/session/watch.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWaitStep = 200ms;
constexpr auto kLoginWait = 5s;
constexpr auto kRetryWait = 10s;
constexpr auto kConsoleTick = 250ms;
constexpr int kTicksPerUserCheck = 8;
constexpr auto kUpdatePeriod = 5s;
// A decision the socket just removed from `pending` reaches the runtime loop
// within one pass (about 100 ms); only then does an undo count as queued.
// Looking once more after this pause keeps an undo in flight from being
// dropped by the restart.
constexpr auto kDecisionSettle = 1s;

[[noreturn]] void fatal(const std::string& what) {
  say_line("fatal: " + what);
  std::abort();
}

// Starts a thread that the service cannot do without.
template <typename F>
std::thread start_watchdog(F&& body) {
  auto thread = start_thread(nullptr, std::forward<F>(body));
  if (!thread) fatal(fmt::format("could not start a watchdog: {}", thread.error().alternate()));
  return std::move(*thread);
}

std::string socket_path(const std::optional<std::string>& option) {
  if (option) return *option;
  if (const char* env = std::getenv("QUELLMARK_SOCKET")) return env;
  return platform::program_path(platform::Program::ControlSocket);
}

// True when a server accepts connections at `path`: a socket left by a
// service that ended refuses them.
bool someone_listens(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Only a socket that nobody serves is ever removed: the path may be one the
// service was pointed at by mistake, whatever else lies there is not ours to
// delete, and a live socket belongs to a service that is still running.
Result<void> remove_stale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) {
    return fail(Error("not a socket: left in place").context("removing stale {}", utf8_lossy(path)));
  }
  if (someone_listens(path)) return fail("another service is listening on {}", utf8_lossy(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::last_os().context("removing stale {}", utf8_lossy(path)));
  }
  return {};
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> socket_file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The listening socket, bound with mode 0600 from the start: the umask keeps
// the file closed to others between bind and the explicit chmod.
Result<UniqueFd> bind_listener(const std::string& path) {
  const auto bind_error = [&](int err) { return Error::os(err).context("binding {}", utf8_lossy(path)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return fail(bind_error(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(bind_error(errno));
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return fail(bind_error(bind_errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(bind_error(errno));
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return fd;
}

std::optional<std::string> user_name(uint32_t uid) {
  std::vector<char> buf(1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return std::nullopt;
    return utf8_lossy(pw.pw_name);
  }
}

// One supervised session for the console user `who`; returns when it ended.
void supervise_session(const UserHome& who, const SharedFlag& daemon_stop, const std::string& socket,
                       const std::shared_ptr<DaemonShared>& shared) {
  const uint32_t uid = who.owner ? who.owner->uid : 0;
  const uint32_t gid = who.owner ? who.owner->gid : 0;
  const std::optional<std::string> name = user_name(uid);
  const char* env_data = std::getenv("QUELLMARK_DATA_DIR");
  const std::string data_dir = env_data ? std::string(env_data) : paths::join(who.home, ".quellmark");

  shared->set_console_user(uid, name, data_dir);
  // From now on the user's processes, the app among them, may connect.
  chown_to_owner(socket, Owner{uid, gid});
  say_line(fmt::format("watching for {}", name.value_or("?")));

  SharedFlag session_stop = shared->new_session_stop_flag();
  SharedFlag user_changed = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog = start_watchdog([session_stop, daemon_stop, user_changed, uid] {
    watch_console_user(session_stop, daemon_stop, user_changed, uid);
  });

  ServiceHost host(shared);
  const Result<void> result = watch_session(who, data_dir, std::nullopt, WatchFlags{}, host);

  session_stop->store(true);
  watchdog.join();

  if (daemon_stop->load()) return;
  if (user_changed->load() || shared->restart.load()) {
    say_line("restarting the watch session");
    shared->end_session(ServiceState::Starting, std::nullopt);
    return;
  }
  SessionEnd end = classify_session_end(result);
  say_line(fmt::format("session ended: {}", end.message));
  shared->end_session(end.state, std::move(end.message));
  wait_unless(kRetryWait, *daemon_stop, shared->restart);
}

}  // namespace

void wait_unless(std::chrono::milliseconds total, const std::atomic<bool>& a, const std::atomic<bool>& b,
                 TimeSource& time) {
  const auto deadline = time.now() + total;
  while (!a.load() && !b.load()) {
    const auto now = time.now();
    if (now >= deadline) return;
    time.sleep_for(std::min<Clock::duration>(kWaitStep, deadline - now));
  }
}

SessionEnd classify_session_end(const Result<void>& result) {
  if (result) return {ServiceState::Error, "the sensor stopped"};
  switch (result.error().kind()) {
    case ErrorKind::SensorDenied: return {ServiceState::NeedsFullDiskAccess, platform::sensor_denied_message()};
    case ErrorKind::NoFolders:
      return {ServiceState::NoFolders,
              "None of the protected folders exists. Choose folders in ~/.quellmark/config.toml."};
    case ErrorKind::DatabaseBusy:
    case ErrorKind::DatabaseDamaged:
    case ErrorKind::Other: break;
  }
  return {ServiceState::Error, std::string(trim(result.error().alternate()))};
}

bool update_may_restart(DaemonShared& shared) {
  const bool idle = shared.state.with_lock(
      [](const DaemonState& st) { return st.pending.empty() && (!st.stats || st.stats->undos_queued.load() == 0); });
  // A trip kept between two sessions waits for a decision as much as one
  // under `pending`, and a new process could not take it over.
  return idle && shared.kept_pids().empty();
}

void watch_app_update(std::optional<ExeIdentity> at_start, SharedFlag daemon_stop, std::shared_ptr<DaemonShared> shared,
                      TimeSource& time) {
  while (true) {
    time.sleep_for(kUpdatePeriod);
    if (daemon_stop->load()) return;
    if (exe_identity() == at_start) continue;
    if (!update_may_restart(*shared)) continue;
    time.sleep_for(kDecisionSettle);
    if (daemon_stop->load()) return;
    if (!update_may_restart(*shared)) continue;
    say_line("the app was updated or removed: restarting");
    daemon_stop->store(true);
    shared->session_stop_flag()->store(true);
    return;
  }
}

void watch_console_user(SharedFlag session_stop, SharedFlag daemon_stop, SharedFlag user_changed, uint32_t uid,
                        TimeSource& time) {
  int ticks = 0;
  while (!session_stop->load()) {
    time.sleep_for(kConsoleTick);
    if (daemon_stop->load()) session_stop->store(true);
    if (++ticks < kTicksPerUserCheck) continue;
    ticks = 0;
    const std::optional<UserHome> who = console_user();
    if (!who || !who->owner || who->owner->uid != uid) {
      user_changed->store(true);
      session_stop->store(true);
    }
  }
}

Result<void> run_daemon(const std::optional<std::string>& socket_option) {
  if (::geteuid() != 0) {
    return fail("the daemon runs as root under launchd; for a terminal session use `sudo quellmark watch`");
  }
  SharedFlag daemon_stop = std::make_shared<std::atomic<bool>>(false);
  if (auto r = install_stop_signals(daemon_stop); !r) return r;
  // A log read through a pipe that closes must not end the service: a
  // failed write is dropped instead. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);

  auto shared = std::make_shared<DaemonShared>();
  const std::string socket = socket_path(socket_option);
  if (auto r = remove_stale(socket); !r) return r;
  if (const auto parent = std::filesystem::path(socket).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::os(ec.value()));
  }
  auto listener = bind_listener(socket);
  if (!listener) return fail(std::move(listener.error()));
  const std::optional<FileId> bound = socket_file_id(socket);

  if (auto started = start_control_server(shared, std::move(*listener)); !started) return started;
  say_line(fmt::format("Quellmark daemon {} listening on {}", kVersion, utf8_lossy(socket)));

  start_watchdog([at_start = exe_identity(), daemon_stop, shared] {
    watch_app_update(at_start, daemon_stop, shared);
  }).detach();

  while (!daemon_stop->load()) {
    shared->restart.store(false);
    const std::optional<UserHome> who = console_user();
    if (!who) {
      shared->set_console_user(std::nullopt, std::nullopt, std::nullopt);
      wait_unless(kLoginWait, *daemon_stop, shared->restart);
      continue;
    }
    supervise_session(*who, daemon_stop, socket, shared);
  }

  // Nobody is left to decide about them once the service ends: they stay
  // stopped, no longer held.
  if (const std::vector<uint32_t> pids = shared->kept_pids(); !pids.empty()) {
    say_line(still_paused_warning(Lang::En, pids));
  }
  leave_stopped(shared->take_all_paused());
  // Only the socket this service bound: a newer service may already own the path.
  if (const auto now = socket_file_id(socket); bound && now && now->dev == bound->dev && now->ino == bound->ino) {
    (void)::unlink(socket.c_str());
  }
  return {};
}

}  // namespace quellmark
