// File-backed stand-ins for the desktop seams, for tests and demos. Each
// works in one folder: the state of a registration is a file holding one
// word, what the user would choose is a file the test writes, and every call
// appends one line to "calls" so a test can check what the app asked for.
//
//   <name>             "not-registered", "enabled", "requires-approval",
//                      "not-found", "unavailable" or a number; missing:
//                      not registered
//   <name>.on-register the state a registration leads to (default "enabled")
//   <name>.fail        when present, registering and unregistering fail
//                      with its text
//   picker             the chosen folders, one per line; missing: cancelled
//   calls              "register <name>", "unregister <name>",
//                      "open login items", "open full disk access",
//                      "reveal <path>", "sound", "choose folders"
#pragma once

#include <string>
#include <vector>

#include "app/core/seams.h"

namespace quellmark::app {

class FakeAppService final : public AppService {
 public:
  FakeAppService(std::string folder, std::string name);
  Registration status() override;
  Result<void> registerService() override;
  Result<void> unregisterService() override;

 private:
  std::string folder_;
  std::string name_;
};

class FakeSettingsPanes final : public SettingsPanes {
 public:
  explicit FakeSettingsPanes(std::string folder) : folder_(std::move(folder)) {}
  void openLoginItems() override;
  void openFullDiskAccess() override;

 private:
  std::string folder_;
};

class FakeRevealer final : public Revealer {
 public:
  explicit FakeRevealer(std::string folder) : folder_(std::move(folder)) {}
  void reveal(const std::string& path) override;

 private:
  std::string folder_;
};

class FakeAlertSound final : public AlertSound {
 public:
  explicit FakeAlertSound(std::string folder) : folder_(std::move(folder)) {}
  void play() override;

 private:
  std::string folder_;
};

class FakeFolderPicker final : public FolderPicker {
 public:
  explicit FakeFolderPicker(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::vector<std::string>> chooseFolders() override;

 private:
  std::string folder_;
};

// The lines of "calls" in `folder`, oldest first.
std::vector<std::string> fakeCalls(const std::string& folder);

}  // namespace quellmark::app
