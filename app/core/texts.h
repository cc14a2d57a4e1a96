// The texts the app's views build from the service's records. Fixed labels
// stay in the views; what is computed from a trip, a backup or the status
// lives here so it can be checked without a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/wire.h"

namespace quellmark::app {

// Turns a Unix-milliseconds time stamp into a relative time (normally `ago`).
using AgoFn = std::function<std::string(std::int64_t)>;

// `path` with the home folder shown as "~" when it lies below it; the home
// folder itself and a path that merely shares its first characters
// (/home/annex with the home /home/ann) stay as they are.
std::string displayPath(std::string_view path, std::string_view home);

// "moved or renamed" for "mass_rename", "deleted" for every other reason.
std::string reasonWord(std::string_view reason);

// The alert window's title line and explanation of a paused program.
std::string alertTitle(const PendingTrip& trip);
std::string alertExplanation(const PendingTrip& trip);
// "Paused: " and the paused process ids joined with ", ".
std::string pausedFooter(const PendingTrip& trip);

// The alert window once its undo has finished: `outcome` is the recent entry
// of the trip that carries a restored count.
std::string undoTitle(const RecentTrip& outcome);
std::string undoDoneSentence(std::string_view actorLabel, const RecentTrip& outcome);
// Only when some files could not be brought back.
std::optional<std::string> undoMissingSentence(const RecentTrip& outcome);
// While the undo is still running.
std::string undoingSentence(std::string_view actorLabel);

// The menu's second line of a paused program: reason, count and age.
std::string pendingDetail(const PendingTrip& trip, const AgoFn& ago);
// The menu's first and second line of a recent trip.
std::string recentLine(const RecentTrip& trip);
std::string recentStatusLine(const RecentTrip& trip, const AgoFn& ago);
// The word shown for a trip's status; an unknown status shows as it comes.
std::string statusWord(std::string_view status);

// The line under a protected folder; none without a backup entry.
std::optional<std::string> backupLine(const std::optional<Backup>& backup, const AgoFn& ago);

// The headline of the watching card.
std::string protectingLine(bool observeOnly, std::size_t folders);
// "{events} file changes seen since {ago}."
std::string eventsLine(const DaemonStatus& status, const AgoFn& ago);

}  // namespace quellmark::app
