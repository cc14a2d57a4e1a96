// The desktop seams on Linux. The background service is the systemd unit
// "quellmark.service", shipped beside the app and linked into systemd when
// the user turns protection on; polkit (through pkexec) asks for the user's
// approval, the part the system settings play on macOS. The login item is
// an XDG autostart entry. There are no settings panes to open.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>
#include <QObject>

#include "app/core/seams.h"
#include "app/core/words.h"

namespace quellmark::app {

inline constexpr std::string_view kUnitName = "quellmark.service";

// A unit file's state as systemd words it (`systemctl is-enabled`, or the
// manager's GetUnitFileState), as a registration: "enabled" is on;
// "disabled" and "linked" (the unit file is known but will not start) are
// off; "not-found", or nothing at all, means systemd does not know the unit;
// every other state (masked, static, ...) is one the app cannot act on.
Registration registrationFromIsEnabled(std::string_view output);

// Succeeds when only root can change `path`: it, and every folder above its
// real path, belongs to root and is writable by no other user or group (a
// folder open to all, such as /tmp, passes when its sticky bit keeps others
// from replacing what root put there).
Result<void> onlyRootCanChange(const std::string& path);

// The service runs as root from the unit systemd links to, so registering it
// is refused unless the unit and the engine it starts are beyond the reach of
// the user's own programs, which is where the agents it guards against run.
//
// The unit's state comes from systemd's manager over D-Bus, asked without
// waiting: the app polls it every second on its main thread, where a slow
// systemd must not freeze the windows. `status` answers at once from the
// last answer (unknown before the first) and sends the next question when
// none is under way; registering and unregistering, which run off the main
// thread anyway, ask and wait before they return, so their caller sees the
// new state.
class SystemdService final : public QObject, public AppService {
  Q_OBJECT

 public:
  // `unitFile`: the unit shipped with the app; `engine`: the program it runs;
  // `bus`: where systemd answers (another bus in tests).
  SystemdService(std::string unitFile, std::string engine, QDBusConnection bus = QDBusConnection::systemBus());
  Registration status() override;
  Result<void> registerService() override;
  Result<void> unregisterService() override;

 private:
  // A D-Bus call to systemd's manager for the unit's file state.
  QDBusMessage question() const;
  // Keeps `state` unless an answer to a later question is already kept;
  // true when that changed what `status` reports.
  bool keep(std::uint64_t asked, Registration state);
  // Asks and waits, and returns the answer; for the threads that register.
  Registration askAndWait();

  std::string unitFile_;
  std::string engine_;
  QDBusConnection bus_;
  std::mutex mutex_;  // guards the four below
  Registration known_ = static_cast<Registration>(-1);
  std::uint64_t asked_ = 0;       // questions sent
  std::uint64_t keptAnswer_ = 0;  // the question whose answer `known_` is
  bool inFlight_ = false;         // a question from `status` is under way
};

// The app is installed setgid to a group of its own, by which the service
// knows the app's connections (the kernel records the group a connection
// was made with). Qt loads plugins from folders the environment or the
// command line may name, which would run the user's code, and so the
// agent's, with that group: those are dropped here (the loader and the C
// library drop their own variables for a setgid program), and Qt is given
// the program's name as its only argument. Nor may a copy started by the
// agent show itself anywhere but on the desktop (on a VNC server, say,
// where the agent could click it): the options that choose a platform or
// load code are refused, QT_QPA_PLATFORM* is cleared, and the platform is
// chosen from the desktop session's own WAYLAND_DISPLAY or DISPLAY. GTK
// ends a setgid process that starts it, so on GTK's desktops Qt's own GNOME
// theme stands in for it. Returns the argument count Qt may see: `argc`
// unless the app runs setgid; an error, to be shown before the app ends,
// for an option it refuses or a session without a desktop. Called before
// the QApplication exists.
Result<int> prepareSetgidRun(int argc, char** argv);

// The first argument that would choose Qt's platform or load code into the
// app (-platform, --platform, -plugin, -platformpluginpath, ...), none when
// there is none.
std::optional<std::string> platformChangingOption(const std::vector<std::string_view>& args);

// Qt's platform for the desktop session these variables (the values of
// WAYLAND_DISPLAY and DISPLAY, absent or empty when unset) name: Wayland,
// with X11 where Xwayland offers it too, or X11; none without a desktop.
std::optional<std::string> desktopPlatform(const char* waylandDisplay, const char* display);

// Gives up the app's group for good in a child between fork and exec, so
// that nothing the app starts runs with it: xdg-open, for one, runs
// whatever program the user's settings name. Async-signal-safe; the child
// ends when the group cannot be given up.
void dropAppGroupInChild();

// The Exec= value of a desktop entry that runs `program` with no arguments,
// quoted and escaped as the desktop-entry format requires.
std::string desktopExec(std::string_view program);

// The app as a login item: a desktop entry in the autostart folder. Where
// the app is installed, that entry is a copy of the app's own desktop entry
// under the same name, so the desktop knows it as the same app, with the
// same command and icon; from a build tree it is written from `program`.
class AutostartItem final : public AppService {
 public:
  // `autostartDir`: usually ~/.config/autostart; `program`: the app to
  // start; `installedEntry`: the app's desktop entry, when installed.
  AutostartItem(std::string autostartDir, std::string program, std::string installedEntry = {});
  Registration status() override;
  Result<void> registerService() override;
  Result<void> unregisterService() override;

  std::string entryPath() const;

 private:
  std::string dir_;
  std::string program_;
  std::string installedEntry_;
};

class NoSettingsPanes final : public SettingsPanes {
 public:
  void openLoginItems() override {}
  void openFullDiskAccess() override {}
};

// Opens the folder that holds the item in the desktop's file manager.
class XdgRevealer final : public Revealer {
 public:
  void reveal(const std::string& path) override;
};

class BeepSound final : public AlertSound {
 public:
  void play() override;
};

// The desktop's folder chooser, letting several folders be picked at once.
// It opens in the user's home folder, above the alert windows (which stay on
// top of everything else).
class DialogFolderPicker final : public FolderPicker {
 public:
  explicit DialogFolderPicker(std::string home) : home_(std::move(home)) {}
  std::optional<std::vector<std::string>> chooseFolders() override;

 private:
  std::string home_;
};

// The app's words for a Linux desktop: the system and polkit start the
// service, or the user does where systemd does not run; the icon lives in
// the panel's system tray (or, without one, the app is a window of its
// own). There are no settings panes to open, and no list of programs to
// find the app or the engine for in the file manager.
DesktopWords linuxWords(bool trayAvailable);

// The user running the app, from the password database (else the name is
// left empty).
AppUser currentUser();

// The home folder of the user running the app, from the password database
// (else $HOME, else "/").
std::string currentUserHome();

// The unit file beside the running app.
std::string defaultUnitFile();
// The installed desktop entry, at `fromAppDir` relative to the app's folder
// (empty when the app does not run from an installation).
std::string installedDesktopEntry(std::string_view fromAppDir);
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string defaultAutostartDir(std::string_view home);

}  // namespace quellmark::app
