#include "app/platform/linux_desktop.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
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

QString q(std::string_view bytes) { return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))); }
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
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted()) {
    return fail("could not start {}: {}", program, process.errorString().toStdString());
  }
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return fail("{} did not finish in time", program);
  }
  if (process.exitStatus() != QProcess::NormalExit) return fail("{} ended abnormally", program);
  return Run{process.exitCode(), process.readAllStandardOutput().toStdString(),
             process.readAllStandardError().toStdString()};
}

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// pkexec's own exit statuses when the user or polkit says no.
Error refused(std::string_view what, const Run& r) {
  if (r.exitCode == 126) return Error::format("{}: the request was not approved", what);
  if (r.exitCode == 127) return Error::format("{}: the request was not authorised", what);
  const std::string detail = last_line(r.err);
  if (detail.empty()) return Error::format("{}: systemctl exited with status {}", what, r.exitCode);
  return Error::format("{}: {}", what, detail);
}

Result<void> systemctl_as_admin(std::string_view what, const QStringList& args) {
  QStringList argv{q(platform::program_path(platform::Program::Systemctl))};
  argv.append(args);
  auto r = run(platform::program_path(platform::Program::Pkexec), argv, -1);
  if (!r) return fail(std::move(r.error()));
  if (r->exitCode != 0) return fail(refused(what, *r));
  return {};
}

}  // namespace

Registration registrationFromIsEnabled(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.remove_suffix(1);
  if (output == "enabled" || output == "enabled-runtime") return Registration::enabled;
  if (output == "disabled" || output == "linked" || output == "linked-runtime") return Registration::notRegistered;
  if (output.empty() || output == "not-found") return Registration::notFound;
  return static_cast<Registration>(-1);
}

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
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

SystemdService::SystemdService(std::string unitFile, std::string engine)
    : unitFile_(std::move(unitFile)), engine_(std::move(engine)) {}

Registration SystemdService::status() {
  auto r = run(platform::program_path(platform::Program::Systemctl), {"is-enabled", q(kUnitName)}, 5000);
  if (!r) return static_cast<Registration>(-1);
  return registrationFromIsEnabled(r->out);
}

Result<void> SystemdService::registerService() {
  if (!QFileInfo::exists(q(unitFile_))) return fail("the service's unit file {} is missing", unitFile_);
  for (const std::string& file : {unitFile_, engine_}) {
    if (auto safe = onlyRootCanChange(file); !safe) {
      return fail(std::move(safe.error()).context("the service could not be registered"));
    }
  }
  return systemctl_as_admin("the service could not be registered", {"enable", "--now", q(unitFile_)});
}

Result<void> SystemdService::unregisterService() {
  return systemctl_as_admin("the service could not be unregistered", {"disable", "--now", q(kUnitName)});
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

AutostartItem::AutostartItem(std::string autostartDir, std::string program)
    : dir_(std::move(autostartDir)), program_(std::move(program)) {}

std::string AutostartItem::entryPath() const { return paths::join(dir_, "quellmark.desktop"); }

Registration AutostartItem::status() {
  QFile entry(q(entryPath()));
  if (!entry.open(QIODevice::ReadOnly)) return Registration::notRegistered;
  // A desktop that turns the entry off writes Hidden=true into it.
  for (const QByteArray& line : entry.readAll().split('\n')) {
    if (line.trimmed() == "Hidden=true") return Registration::notRegistered;
  }
  return Registration::enabled;
}

Result<void> AutostartItem::registerService() {
  if (!QDir().mkpath(q(dir_))) return fail("could not create {}", dir_);
  QSaveFile entry(q(entryPath()));
  const std::string text = "[Desktop Entry]\nType=Application\nName=Quellmark\nExec=" + desktopExec(program_) +
                           "\nX-GNOME-Autostart-enabled=true\n";
  if (!entry.open(QIODevice::WriteOnly) || entry.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !entry.commit()) {
    return fail("could not write {}: {}", entryPath(), entry.errorString().toStdString());
  }
  return {};
}

Result<void> AutostartItem::unregisterService() {
  QFile entry(q(entryPath()));
  if (entry.exists() && !entry.remove()) {
    return fail("could not remove {}: {}", entryPath(), entry.errorString().toStdString());
  }
  return {};
}

void XdgRevealer::reveal(const std::string& path) {
  // xdg-open cannot select an item, so the folder that holds it opens.
  const QString folder = QFileInfo(q(path)).absolutePath();
  QProcess::startDetached(q(platform::program_path(platform::Program::XdgOpen)), {folder});
}

void BeepSound::play() { QApplication::beep(); }

std::optional<std::vector<std::string>> DialogFolderPicker::chooseFolders() {
  QFileDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Choose the folders Quellmark should protect."));
  dialog.setFileMode(QFileDialog::Directory);
  // The desktop's own dialogs cannot pick several folders; Qt's can, once its
  // views allow it. ReadOnly keeps the dialog from creating folders.
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::ReadOnly);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Protect"));
  for (auto* view : dialog.findChildren<QAbstractItemView*>()) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<std::string> folders;
  for (const QString& f : dialog.selectedFiles()) folders.push_back(bytes_of(f));
  return folders;
}

std::string currentUserHome() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  return "/";
}

std::string defaultUnitFile() {
  return bytes_of(QCoreApplication::applicationDirPath() + QStringLiteral("/quellmark.service"));
}

std::string defaultAutostartDir(std::string_view home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return paths::join(config, "autostart");
  return paths::join(paths::join(home, ".config"), "autostart");
}

}  // namespace quellmark::app
