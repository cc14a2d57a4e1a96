// What the app asks of the desktop it runs on, as small interfaces: the
// registration of the background service and of the app as a login item,
// the system's settings panes, showing a file in the file manager, the alert
// sound and the folder chooser. app/platform holds the Linux forms; the
// file-backed stand-ins in fake_platform.h serve tests and demos.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/phase.h"
#include "base/error.h"

namespace quellmark::app {

// A job the system starts on the app's behalf: the background service, or
// the app itself at login.
class AppService {
 public:
  virtual ~AppService() = default;
  // Returns at once: it is asked on the main thread every second. An
  // implementation whose system answers slowly reports what it last learned
  // and tells `onChange` when an answer changes that.
  virtual Registration status() = 0;
  // Both block until the system is done, which may include asking the user
  // for approval; call them off the main thread when that can take long.
  virtual Result<void> registerService() = 0;
  virtual Result<void> unregisterService() = 0;

  // Called on the main thread; an empty function stops the calls.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 protected:
  void changed() const {
    if (onChange_) onChange_();
  }

 private:
  std::function<void()> onChange_;
};

class SettingsPanes {
 public:
  virtual ~SettingsPanes() = default;
  virtual void openLoginItems() = 0;
  // Nothing happens where the system has no such pane.
  virtual void openFullDiskAccess() = 0;
};

class Revealer {
 public:
  virtual ~Revealer() = default;
  // Shows the file or folder at `path` in the file manager.
  virtual void reveal(const std::string& path) = 0;
};

class AlertSound {
 public:
  virtual ~AlertSound() = default;
  virtual void play() = 0;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Asks the user for one or more folders; nothing when the user cancels.
  virtual std::optional<std::vector<std::string>> chooseFolders() = 0;
};

}  // namespace quellmark::app
