// The desktop seams on Linux. The background service is the systemd unit
// "quellmark.service", shipped beside the app and linked into systemd when
// the user turns protection on; polkit (through pkexec) asks for the user's
// approval, the part the system settings play on macOS. The login item is
// an XDG autostart entry. There are no settings panes to open.
#pragma once

#include <string>
#include <string_view>

#include "app/core/seams.h"

namespace quellmark::app {

inline constexpr std::string_view kUnitName = "quellmark.service";

// What `systemctl is-enabled` printed, as a registration: "enabled" is on;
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
class SystemdService final : public AppService {
 public:
  // `unitFile`: the unit shipped with the app; `engine`: the program it runs.
  SystemdService(std::string unitFile, std::string engine);
  Registration status() override;
  Result<void> registerService() override;
  Result<void> unregisterService() override;

 private:
  std::string unitFile_;
  std::string engine_;
};

// The Exec= value of a desktop entry that runs `program` with no arguments,
// quoted and escaped as the desktop-entry format requires.
std::string desktopExec(std::string_view program);

class AutostartItem final : public AppService {
 public:
  // `autostartDir`: usually ~/.config/autostart; `program`: the app to start.
  AutostartItem(std::string autostartDir, std::string program);
  Registration status() override;
  Result<void> registerService() override;
  Result<void> unregisterService() override;

  std::string entryPath() const;

 private:
  std::string dir_;
  std::string program_;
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
class DialogFolderPicker final : public FolderPicker {
 public:
  std::optional<std::vector<std::string>> chooseFolders() override;
};

// The home folder of the user running the app, from the password database
// (else $HOME, else "/").
std::string currentUserHome();

// The unit file beside the running app.
std::string defaultUnitFile();
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string defaultAutostartDir(std::string_view home);

}  // namespace quellmark::app
