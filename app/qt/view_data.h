// What each window shows, computed from the model as plain records. The
// windows redraw from these on every change of the model, and compare them
// with what they show to touch only the parts that changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/phase.h"
#include "app/core/wire.h"
#include "app/qt/view_parts.h"

namespace quellmark::app {

class Model;

// The alert window before the user chose: fixed texts of the trip as it was
// when its window opened.
struct AlertDecision {
  std::string title;
  std::string explanation;
  std::vector<std::string> samples;  // shortened with "~"
  // What each choice leads to.
  std::string undoNote;
  std::string killNote;
  std::string resumeNote;
  std::string footer;

  bool operator==(const AlertDecision&) const = default;
};
// `limits`: the running session's, from the status that listed the trip.
AlertDecision alertDecision(const PendingTrip& trip, const std::string& home, const std::optional<Thresholds>& limits);
// The footer from the newest status that still lists the trip: which of its
// processes are paused changes while the window is open. The trip as the
// window got it once the status lists it no more.
std::string alertFooter(const Model& model, const PendingTrip& trip);

// The alert window after "Stop it and undo its changes".
struct AlertResult {
  bool done = false;  // the service reported how many files came back
  std::string title;  // "Undone", "Partly undone" or "Undoing…"
  std::string sentence;
  std::optional<std::string> missing;  // files that could not come back
  std::optional<std::string> notice;

  bool operator==(const AlertResult&) const = default;
};
AlertResult alertResult(const Model& model, const PendingTrip& trip);

// Where the system cannot start the service, the commands that do: for
// whoever is at the screen, and for this user by name.
struct StartCommands {
  std::string plain;
  std::string forUser;

  bool operator==(const StartCommands&) const = default;
};

// The setup card: the phase decides the layout; these are its changing texts.
struct SetupData {
  Phase phase;
  std::string watching;                      // the headline while watching
  std::optional<std::string> events;         // the line under it, with a status
  std::optional<std::string> settings;       // the warning while the last working configuration is in use
  std::optional<std::string> dataFolder;     // the warning while the user's data folder cannot be used
  std::optional<StartCommands> startByHand;  // with protection off, where the system cannot start it

  bool operator==(const SetupData&) const = default;
};
SetupData setupData(const Model& model, const AgoFn& ago);

struct PausedRow {
  PendingTrip trip;
  std::string detail;

  bool operator==(const PausedRow&) const = default;
};

struct FolderRow {
  std::string root;   // as the service lists it; what "remove" is given
  std::string shown;  // shortened with "~"
  std::optional<std::string> backup;

  bool operator==(const FolderRow&) const = default;
};

struct RecentRow {
  std::int64_t id = 0;
  std::string line;
  std::string status;

  bool operator==(const RecentRow&) const = default;
};

// At most this many recent trips are listed.
inline constexpr std::size_t kRecentRows = 5;

struct MenuData {
  std::optional<std::string> version;
  std::vector<PausedRow> paused;
  bool showFolders = false;
  std::vector<FolderRow> folders;
  std::vector<RecentRow> recent;
  std::optional<std::string> notice;
  bool opensAtLogin = false;
  bool showTurnOff = false;

  bool operator==(const MenuData&) const = default;
};
MenuData menuData(const Model& model, const ViewContext& context);

}  // namespace quellmark::app
