#include "app/core/texts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quellmark::app {

std::string displayPath(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" would turn every absolute path into "~/…".
  if (home.empty() || home == "/") return std::string(path);
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return fmt::format("~{}", path.substr(home.size()));
  }
  return std::string(path);
}

std::string reasonWord(std::string_view reason) {
  return reason == "mass_rename" ? "moved or renamed" : "deleted";
}

std::string alertTitle(const PendingTrip& trip) { return fmt::format("Quellmark paused {}", trip.actorLabel); }

std::string alertExplanation(const PendingTrip& trip) {
  return fmt::format(
      "It {} {} files in a protected folder in under {} seconds (command: {}). Nothing else changes while it is "
      "paused.",
      reasonWord(trip.reason), trip.count, trip.windowSecs, trip.command);
}

std::string pausedFooter(const PendingTrip& trip) { return fmt::format("Paused: {}", fmt::join(trip.paused, ", ")); }

namespace {

std::int64_t missing_of(const RecentTrip& outcome) { return outcome.notRestored.value_or(0); }

}  // namespace

std::string undoTitle(const RecentTrip& outcome) { return missing_of(outcome) != 0 ? "Partly undone" : "Undone"; }

std::string undoDoneSentence(std::string_view actorLabel, const RecentTrip& outcome) {
  return fmt::format("{} was stopped. {} files are back where they were.", actorLabel, outcome.restored.value_or(0));
}

std::optional<std::string> undoMissingSentence(const RecentTrip& outcome) {
  const std::int64_t missing = missing_of(outcome);
  if (missing <= 0) return std::nullopt;
  return fmt::format(
      "{} files could not be brought back: Quellmark had no backup of them yet. New files are backed up about ten "
      "seconds after they appear.",
      missing);
}

std::string undoingSentence(std::string_view actorLabel) {
  return fmt::format("Stopping {} and putting the files back.", actorLabel);
}

std::string pendingDetail(const PendingTrip& trip, const AgoFn& ago) {
  return fmt::format("{} {} files · {}", reasonWord(trip.reason), trip.count, ago(trip.tsMs));
}

std::string recentLine(const RecentTrip& trip) {
  return fmt::format("{} {} {} files", trip.actorLabel, reasonWord(trip.reason), trip.count);
}

std::string statusWord(std::string_view status) {
  if (status == "undone") return "undone";
  if (status == "partly_undone") return "partly undone";
  if (status == "resumed") return "let continue";
  if (status == "stopped") return "stopped";
  if (status == "paused") return "still paused";
  if (status == "observed") return "recorded only";
  return std::string(status);
}

std::string recentStatusLine(const RecentTrip& trip, const AgoFn& ago) {
  std::string line = statusWord(trip.status);
  if (trip.restored) {
    line += fmt::format(" · {} restored", *trip.restored);
    if (trip.notRestored && *trip.notRestored > 0) line += fmt::format(", {} had no backup", *trip.notRestored);
  }
  line += fmt::format(" · {}", ago(trip.tsMs));
  return line;
}

std::optional<std::string> backupLine(const std::optional<Backup>& backup, const AgoFn& ago) {
  if (!backup) return std::nullopt;
  if (!backup->tsMs) return "First backup in progress…";
  if (backup->complete) return fmt::format("Backed up {}", ago(*backup->tsMs));
  return fmt::format("Backed up {}, except files kept only in iCloud", ago(*backup->tsMs));
}

std::string protectingLine(bool observeOnly, std::size_t folders) {
  if (observeOnly) return "Recording only (observe mode)";
  return fmt::format("Protecting {} {}", folders, folders == 1 ? "folder" : "folders");
}

std::string eventsLine(const DaemonStatus& status, const AgoFn& ago) {
  return fmt::format("{} file changes seen since {}.", status.events, ago(status.sinceMs));
}

}  // namespace quellmark::app
