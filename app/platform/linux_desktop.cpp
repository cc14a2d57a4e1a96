/*
 * Implements the app's Linux side. It prepares a setgid start by checking Qt options and rewriting
 * the Qt environment, and it runs helper programs without the app's group. It also holds the
 * service, autostart, reveal, sound and folder-picker pieces, the Linux wording and the user
 * lookups. SystemdService asks systemd over D-Bus for the unit file's state and caches the answer
 * under a mutex. A counter numbers the questions so that an answer to an older question never
 * replaces a newer one. Registering goes through pkexec and systemctl, and each change is followed
 * by a blocking re-ask. AutostartItem writes or removes a desktop entry in the user's autostart
 * folder.
 */
#include "app/platform/linux_desktop.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include "core/paths.h"
#include "platform/programs.h"

namespace quellmark::app {

namespace {

// Qt's file-name decoding, paired with bytes_of's encoding, so paths travel as the bytes the file
// system holds.
QString q(std::string_view bytes) {
  return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}
std::string bytes_of(const QString& path) { return QFile::encodeName(path).toStdString(); }

struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program from an argument list (never through a shell) and waits for
// it; a negative `timeoutMs` waits as long as it takes.
Result<Run> run(const std::string& program, const QStringList& args, int timeoutMs) {
  QProcess process;
  process.setProgram(q(program));
  process.setArguments(args);
  // The modifier runs in the child between fork and exec, so every program started through run
  // loses the app's group before it starts.
  process.setChildProcessModifier(dropAppGroupInChild);
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted()) {
    return fail("could not start {}: {}", program, process.errorString().toStdString());
  }
  // A negative timeout means no limit to Qt, which the pkexec call relies on while a password
  // dialog waits on the user.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    // Waiting after the kill keeps the QProcess from being destroyed while its child still runs.
    process.waitForFinished();
    return fail("{} did not finish in time", program);
  }
  // A crash fails, but any exit code from a normal exit is returned for the caller to judge.
  if (process.exitStatus() != QProcess::NormalExit) return fail("{} ended abnormally", program);
  return Run{process.exitCode(), process.readAllStandardOutput().toStdString(),
             process.readAllStandardError().toStdString()};
}

// Trailing newlines and spaces are dropped before the search, so "a\nb\n\n" gives "b"; empty text
// gives empty text.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Leading newlines and spaces are skipped, so "\n  x\ny" gives "x".
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// pkexec's own exit statuses: 126 when the password dialog was dismissed,
// 127 when polkit said no, and also when it could not be asked at all (no
// polkit, no system bus), which only pkexec's message tells apart.
Error refused(std::string_view what, const Run& r) {
  if (r.exitCode == 126) return Error::format("{}: the request for an administrator's password was dismissed", what);
  if (r.exitCode == 127) {
    const std::string said = first_line(r.err);
    // An empty message or one saying "Not authorized" counts as polkit's refusal; any other first
    // line is quoted as the reason pkexec could not ask.
    if (said.empty() || said.find("Not authorized") != std::string::npos) {
      return Error::format("{}: polkit did not authorise it", what);
    }
    return Error::format("{}: pkexec could not ask for approval ({})", what, said);
  }
  // Other codes are systemctl's own, and its last line on stderr usually carries the reason.
  const std::string detail = last_line(r.err);
  if (detail.empty()) return Error::format("{}: systemctl exited with status {}", what, r.exitCode);
  return Error::format("{}: {}", what, detail);
}

Result<void> systemctl_as_admin(std::string_view what, const QStringList& args) {
  // pkexec runs its first argument as the program, so systemctl's full path leads the list.
  QStringList argv{q(platform::program_path(platform::Program::Systemctl))};
  argv.append(args);
  auto r = run(platform::program_path(platform::Program::Pkexec), argv, -1);
  if (!r) return fail(std::move(r.error()));
  // Both pkexec's own refusals and systemctl's failures arrive as a nonzero exit code, which
  // refused tells apart.
  if (r->exitCode != 0) return fail(refused(what, *r));
  return {};
}

// Starts `program` in a session of its own without waiting for it, with the
// user's own group: posix_spawn resets the effective group to the real one
// before the exec, which makes it the saved one too. (QProcess's detached
// start runs no child modifier.) A thread reaps it when it ends.
void startDetachedAsUser(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn takes a char* const array, so the const is cast away; the strings are not written
  // through.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  // When the attributes cannot be set up, the program is not started and nothing is reported.
  if (::posix_spawnattr_init(&attr) != 0) return;
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  // Only a started child is waited for; the detached thread keeps it from lingering as a zombie.
  if (rc == 0) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// The desktops whose Qt theme is GTK's, when Qt finds it installed.
bool gtkDesktop() {
  // XDG_CURRENT_DESKTOP is a colon-separated list. Upper-casing it makes the match case-blind, so
  // "ubuntu:GNOME" matches on its second name.
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  const QStringList names = QString::fromLocal8Bit(desktops).toUpper().split(QLatin1Char(':'));
  for (const char* gtk : {"GNOME", "X-CINNAMON", "PANTHEON", "UNITY", "MATE", "XFCE", "LXDE"}) {
    if (names.contains(QLatin1String(gtk))) return true;
  }
  return false;
}

}  // namespace

// Returns the whole offending argument. "-platform=xcb" is stripped to "platform" and refused, and
// so is "--style". A lone "-" leaves an empty name and passes, and arguments without a leading
// dash are skipped.
std::optional<std::string> platformChangingOption(const std::vector<std::string_view>& args) {
  // Qt reads its options with one dash or two, and a value after them.
  static constexpr std::string_view kRefused[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                                  "display",  "qmljsdebugger",      "style"};
  for (const std::string_view arg : args) {
    std::string_view name = arg;
    if (!name.starts_with('-')) continue;
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (std::find(std::begin(kRefused), std::end(kRefused), name) != std::end(kRefused)) return std::string(arg);
  }
  return std::nullopt;
}

std::optional<std::string> desktopPlatform(const char* waylandDisplay, const char* display) {
  // An empty variable counts as unset.
  const bool wayland = waylandDisplay && *waylandDisplay;
  const bool x11 = display && *display;
  // With both displays set, Qt tries Wayland first and falls back to X11.
  if (wayland) return x11 ? "wayland;xcb" : "wayland";
  if (x11) return "xcb";
  return std::nullopt;
}

Result<int> prepareSetgidRun(int argc, char** argv) {
  // AT_SECURE is nonzero when the kernel started the program with changed ids, as for a setgid
  // binary; otherwise argc is kept and nothing is rewritten.
  if (::getauxval(AT_SECURE) == 0) return argc;
  // argv[0] is skipped; with argc 0 the range is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto option = platformChangingOption(args)) {
    return fail("the option {} is not accepted: the app shows itself only on your desktop", *option);
  }
  const std::optional<std::string> platform = desktopPlatform(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
  if (!platform) return fail("no desktop to show the app on: neither WAYLAND_DISPLAY nor DISPLAY is set");
  // Names are gathered first and removed afterwards, because unsetenv changes environ while the
  // loop would still be walking it.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // The prefix also catches variants such as QT_QPA_PLATFORMTHEME and
    // QT_QPA_PLATFORM_PLUGIN_PATH.
    if (name.starts_with("QT_QPA_PLATFORM") || name == "QT_QPA_GENERIC_PLUGINS") names.emplace_back(name);
  }
  for (const char* name : {"QT_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH"}) names.emplace_back(name);
  for (const std::string& name : names) ::unsetenv(name.c_str());
  ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
  if (gtkDesktop()) ::setenv("QT_QPA_PLATFORMTHEME", "gnome", 1);
  // QApplication is then given only the program's name, so none of the user's arguments reach Qt.
  return argc > 0 ? 1 : 0;
}

void dropAppGroupInChild() {
  const gid_t gid = ::getgid();
  // The system call itself: the C library's wrapper is not safe between fork and exec.
  if (::syscall(SYS_setresgid, gid, gid, gid) != 0) ::_exit(127);
}

Registration registrationFromIsEnabled(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.remove_suffix(1);
  if (output == "enabled" || output == "enabled-runtime") return Registration::enabled;
  if (output == "disabled" || output == "linked" || output == "linked-runtime") return Registration::notRegistered;
  if (output.empty() || output == "not-found") return Registration::notFound;
  // Any other text gives the same -1 value registrationFrom uses for an answer it cannot place.
  return static_cast<Registration>(-1);
}

// Symlinks are resolved first, then every folder from the file up to "/" is checked. Each must be
// owned by root. Group write is allowed only to group 0, and write by others only on a sticky
// folder. For /opt/q/engine that is /opt/q/engine, /opt/q, /opt and /.
Result<void> onlyRootCanChange(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(Error::last_os().context("checking {}", path));
  std::string p(resolved);
  std::free(resolved);
  while (true) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(Error::last_os().context("checking {}", p));
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    const bool group_may_write = (st.st_mode & S_IWGRP) && st.st_gid != 0;
    const bool others_may_write = (st.st_mode & S_IWOTH) && !sticky_folder;
    if (st.st_uid != 0 || group_may_write || others_may_write) {
      return fail("{} can be changed by users other than root", p);
    }
    if (p == "/") return {};
    const auto slash = p.rfind('/');
    // A slash at position 0 means the parent is the root itself, so "/opt" goes to "/".
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

namespace {

// systemd's answer as a registration. An unknown unit file is an error
// reply. No system bus, or nobody at systemd's name on it, means systemd
// does not run here (a container, a machine with another init) and cannot
// start the service; a systemd that is slow to answer leaves the state
// unknown.
Registration registrationFrom(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    return registrationFromIsEnabled(reply.arguments().constFirst().toString().toStdString());
  }
  const QString error = reply.errorName();
  if (error == QLatin1String("org.freedesktop.DBus.Error.FileNotFound") ||
      error == QLatin1String("org.freedesktop.systemd1.NoSuchUnit")) {
    return Registration::notFound;
  }
  if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
      error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
      error == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
    return Registration::unavailable;
  }
  return static_cast<Registration>(-1);
}

// Used for both the asynchronous and the blocking question to systemd.
constexpr int kAnswerTimeoutMs = 5000;

}  // namespace

SystemdService::SystemdService(std::string unitFile, std::string engine, QDBusConnection bus)
    : unitFile_(std::move(unitFile)), engine_(std::move(engine)), bus_(std::move(bus)) {}

QDBusMessage SystemdService::question() const {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
      QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("GetUnitFileState"));
  // The question names the unit, not the unit file path, so it asks about whatever unit is
  // registered under that name.
  call << q(kUnitName);
  return call;
}

// Questions are numbered by asked_ and keptAnswer_ holds the newest number kept, so the answer to
// question 2 arriving after that of question 3 is dropped. Returns true only when the kept state
// changed.
bool SystemdService::keep(std::uint64_t asked, Registration state) {
  std::lock_guard lock(mutex_);
  if (asked < keptAnswer_) return false;
  keptAnswer_ = asked;
  return std::exchange(known_, state) != state;
}

// Returns the cached state at once and has at most one asynchronous question out. The answer
// updates the cache later and emits changed() when it differs, so callers see news through the
// signal.
Registration SystemdService::status() {
  std::unique_lock lock(mutex_);
  const Registration known = known_;
  if (inFlight_) return known;
  const std::uint64_t asked = ++asked_;
  // Without a bus Qt never finishes an asynchronous call: the answer is
  // known without one.
  if (!bus_.isConnected()) {
    // The lock is released first because keep takes the same mutex.
    lock.unlock();
    keep(asked, Registration::unavailable);
    return Registration::unavailable;
  }
  inFlight_ = true;
  lock.unlock();
  // The watcher is parented to this object, and its handler frees it with deleteLater once it has
  // run.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(question(), kAnswerTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, asked](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const bool news = keep(asked, registrationFrom(done->reply()));
    {
      std::lock_guard lock(mutex_);
      // Cleared only after the answer is kept, so the next status call may ask again.
      inFlight_ = false;
    }
    // Emitted outside the lock, so slots that call status again do not wait on the mutex.
    if (news) changed();
  });
  return known;
}

Registration SystemdService::askAndWait() {
  std::uint64_t asked;
  {
    std::lock_guard lock(mutex_);
    // Taking a number here makes any asynchronous answer still in flight, which carries a lower
    // number, be dropped when it arrives.
    asked = ++asked_;
  }
  // Not told to `onChange`, which runs on the main thread: the caller reads
  // the state itself once registering is done.
  const Registration state = registrationFrom(bus_.call(question(), QDBus::Block, kAnswerTimeoutMs));
  keep(asked, state);
  return state;
}

Result<void> SystemdService::registerService() {
  // pkexec would be asked in vain, and its answer would not say why.
  if (askAndWait() == Registration::unavailable) return fail("systemd does not run on this computer");
  if (!QFileInfo::exists(q(unitFile_))) return fail("the service's unit file {} is missing", unitFile_);
  // Both the unit file and the engine it names are handed to systemd, so both must be changeable
  // only by root before systemctl sees them.
  for (const std::string& file : {unitFile_, engine_}) {
    if (auto safe = onlyRootCanChange(file); !safe) {
      return fail(std::move(safe.error()).context("the service could not be registered"));
    }
  }
  // Enabling by the file's path links the unit and starts it in one step.
  auto done = systemctl_as_admin("the service could not be registered", {"enable", "--now", q(unitFile_)});
  // The state is re-read whether or not systemctl succeeded, and systemctl's result is what the
  // caller gets.
  askAndWait();
  return done;
}

Result<void> SystemdService::unregisterService() {
  auto done = systemctl_as_admin("the service could not be unregistered", {"disable", "--now", q(kUnitName)});
  askAndWait();
  return done;
}

std::string desktopExec(std::string_view program) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  if (program.empty() || program.find_first_of(reserved) != std::string_view::npos) {
    arg += '"';
    for (const char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  } else {
    arg = program;
  }
  // Then the two escapes every value goes through: field codes ("%%" is a
  // plain "%") and the string escapes of the file format.
  std::string out;
  for (const char c : arg) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

AutostartItem::AutostartItem(std::string autostartDir, std::string program, std::string installedEntry)
    : dir_(std::move(autostartDir)), program_(std::move(program)), installedEntry_(std::move(installedEntry)) {}

std::string AutostartItem::entryPath() const { return paths::join(dir_, "quellmark.desktop"); }

Registration AutostartItem::status() {
  QFile entry(q(entryPath()));
  // A missing or unreadable entry counts as not registered.
  if (!entry.open(QIODevice::ReadOnly)) return Registration::notRegistered;
  // A desktop that turns the entry off writes Hidden=true into it.
  for (const QByteArray& line : entry.readAll().split('\n')) {
    // Lines are trimmed before the comparison, so indentation or a trailing carriage return still
    // match.
    if (line.trimmed() == "Hidden=true") return Registration::notRegistered;
  }
  return Registration::enabled;
}

Result<void> AutostartItem::registerService() {
  if (!QDir().mkpath(q(dir_))) return fail("could not create {}", dir_);
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed write
  // leaves any old entry whole.
  QSaveFile entry(q(entryPath()));
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Quellmark\nExec=" + desktopExec(program_) + "\nIcon=quellmark\n";
  // When the installed desktop entry can be read, it replaces the built text whole, including its
  // own Exec line, and a final newline is ensured.
  if (QFile installed(q(installedEntry_)); !installedEntry_.empty() && installed.open(QIODevice::ReadOnly)) {
    text = installed.readAll().toStdString();
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  // Appended in both cases, after the last line of either text.
  text += "X-GNOME-Autostart-enabled=true\n";
  if (!entry.open(QIODevice::WriteOnly) || entry.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !entry.commit()) {
    return fail("could not write {}: {}", entryPath(), entry.errorString().toStdString());
  }
  return {};
}

Result<void> AutostartItem::unregisterService() {
  QFile entry(q(entryPath()));
  // A missing entry counts as already unregistered.
  if (entry.exists() && !entry.remove()) {
    return fail("could not remove {}: {}", entryPath(), entry.errorString().toStdString());
  }
  return {};
}

void XdgRevealer::reveal(const std::string& path) {
  // xdg-open cannot select an item, so the folder that holds it opens.
  const QString folder = QFileInfo(q(path)).absolutePath();
  // Started detached without the app's group, like any program the app launches.
  startDetachedAsUser(platform::program_path(platform::Program::XdgOpen), {bytes_of(folder)});
}

void BeepSound::play() { QApplication::beep(); }

std::optional<std::vector<std::string>> DialogFolderPicker::chooseFolders() {
  QFileDialog dialog;
  // Kept above other windows, since a tray app may have nothing of its own in front.
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog.setWindowTitle(QStringLiteral("Choose the folders Quellmark should protect."));
  dialog.setDirectory(q(home_));
  dialog.setFileMode(QFileDialog::Directory);
  // The desktop's own dialogs cannot pick several folders; Qt's can, once its
  // views allow it. ReadOnly keeps the dialog from creating folders.
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Protect"));
  // The views exist only because the dialog is Qt's own, and setting them to ExtendedSelection
  // lets several folders be picked at once.
  for (auto* view : dialog.findChildren<QAbstractItemView*>()) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  // Cancelling gives nullopt, which callers can tell from an accepted dialog with its chosen
  // folders.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<std::string> folders;
  for (const QString& f : dialog.selectedFiles()) folders.push_back(bytes_of(f));
  return folders;
}

// Only whereItLives depends on the tray. The macOS-only buttons are left absent here.
DesktopWords linuxWords(bool trayAvailable) {
  return DesktopWords{
      .serviceNotStarted = "The system did not start the background service",
      .offExplanation =
          "Turn it on to start the background service that watches your folders. The system will ask "
          "for an administrator's password to allow it.",
      .startByHandExplanation =
          "This computer does not run systemd, so Quellmark cannot start its background service for you. "
          "Start it as root in a terminal and leave it running:",
      .approvalExplanation = "Allow the background service when the system asks for it. This page updates by itself.",
      .openLoginItems = std::nullopt,
      .fileAccessTitle = "Let Quellmark see file changes",
      .fileAccessExplanation =
          "The system does not let the background service watch file changes. It must run as root "
          "on Linux 5.17 or later, where the kernel lets it watch the file systems (a container may "
          "not). This page updates by itself within a few seconds.",
      .openFullDiskAccess = std::nullopt,
      .revealApp = std::nullopt,
      .engineHint = std::nullopt,
      .revealEngine = std::nullopt,
      .noFoldersExplanation =
          "None of the usual code folders (~/Developer, ~/Projects, ~/github and similar) exists "
          "on this computer. Pick the folders where you let AI agents and scripts work.",
      .whereItLives = trayAvailable ? "Quellmark lives in the system tray of your panel."
                                    : "This desktop has no system tray: Quellmark stays in the task bar as a window "
                                      "of its own.",
      .backupIncomplete = ", except files that could not be copied",
  };
}

namespace {

struct OwnEntry {
  std::string name;
  std::string home;
};

// The password database's entry of the user running the app.
std::optional<OwnEntry> ownEntry() {
  // A fixed 16 KiB buffer; an entry that needs more makes getpwuid_r fail, and the result is
  // nullopt.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  // Null fields become empty strings.
  return OwnEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

}  // namespace

AppUser currentUser() {
  const auto entry = ownEntry();
  // The name is empty when the password database has no entry for the uid.
  return AppUser{static_cast<std::uint32_t>(::getuid()), entry ? entry->name : std::string()};
}

std::string currentUserHome() {
  // Only an absolute home is accepted, then an absolute HOME, and "/" as the last resort.
  if (const auto entry = ownEntry(); entry && entry->home.starts_with('/')) return entry->home;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return "/";
}

std::string defaultUnitFile() {
  return bytes_of(QCoreApplication::applicationDirPath() + QStringLiteral("/quellmark.service"));
}

std::string installedDesktopEntry(std::string_view fromAppDir) {
  // cleanPath folds ".." segments textually. A missing file gives an empty string, which
  // AutostartItem takes as no installed entry.
  const QString entry = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + q(fromAppDir));
  return QFileInfo::exists(entry) ? bytes_of(entry) : std::string();
}

std::string defaultAutostartDir(std::string_view home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when absolute; otherwise the folder is <home>/.config/autostart.
  if (config && config[0] == '/') return paths::join(config, "autostart");
  return paths::join(paths::join(home, ".config"), "autostart");
}

}  // namespace quellmark::app
