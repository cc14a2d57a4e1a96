// The texts that name something of the desktop the app runs on: the system
// that starts the background service, the file manager, the machine, where
// the app's icon lives, and the settings panes it can open. The macOS set is
// the app's own wording; another desktop supplies its own set through its
// platform code (app/platform), so no view names a thing the user cannot
// find there. A button whose text is absent has no meaning on that desktop
// and is not shown.
#pragma once

#include <optional>
#include <string>

namespace quellmark::app {

struct DesktopWords {
  // The start of the notice when turning protection on did not start the
  // service; ": " and the reason, or ".", follow.
  std::string serviceNotStarted;
  // The setup card with protection off.
  std::string offExplanation;
  // The same card where the system cannot start the service: why, and how
  // to start it by hand (the commands follow); absent where it always can.
  std::optional<std::string> startByHandExplanation;
  // The card while the service waits for the user's approval.
  std::string approvalExplanation;
  std::optional<std::string> openLoginItems;
  // The card while the system withholds file events from the service.
  std::string fileAccessTitle;
  std::string fileAccessExplanation;
  std::optional<std::string> openFullDiskAccess;
  std::optional<std::string> revealApp;
  std::optional<std::string> engineHint;
  std::optional<std::string> revealEngine;
  // The card when none of the configured folders exists.
  std::string noFoldersExplanation;
  // The welcome window's footer: where to find the app afterwards.
  std::string whereItLives;
  // Follows "Backed up <time>" when the newest backup lacks some files.
  std::string backupIncomplete;

  bool operator==(const DesktopWords&) const = default;
};

// The wording of the app on macOS.
const DesktopWords& macosWords();

}  // namespace quellmark::app
