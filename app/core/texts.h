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
#include "app/core/words.h"

namespace quellmark::app {

// Turns a Unix-milliseconds time stamp into a relative time (normally `ago`).
using AgoFn = std::function<std::string(std::int64_t)>;

// Text from outside (a program's name, a path) made safe to show inside the
// app's sentences: every bidirectional control becomes U+FFFD, so a name
// cannot reorder the sentence around it or hide part of itself, and a text
// with right-to-left letters is wrapped in an isolate (U+2068 … U+2069) so
// it is laid out on its own. Other text, which bidi leaves alone in an
// English sentence anyway, comes back unchanged; so do invalid bytes, as
// U+FFFD.
std::string isolated(std::string_view text);

// `text` with a zero-width space wherever a long line may break besides its
// spaces: after the separators of paths and names ("/", "_", "-", ".", and
// the like, but not a comma or stop between digits, which belongs to a
// number) and, in a run still longer than `run` characters, after every
// `run`th. A wrapping label then never has to cut a long program name or
// path at the window's edge.
std::string breakable(std::string_view text, std::size_t run = 20);

// `path` with the home folder shown as "~" when it lies below it; the home
// folder itself and a path that merely shares its first characters
// (/home/annex with the home /home/ann) stay as they are. Isolated as above.
std::string displayPath(std::string_view path, std::string_view home);

// "moved or renamed" for "mass_rename", "deleted" for every other reason.
std::string reasonWord(std::string_view reason);

// A count as the user's locale writes numbers, digits grouped ("50,000";
// "50.000" in German). The C locale, which leaves numbers ungrouped, counts
// as English here: the app's sentences are English.
std::string countText(std::int64_t count);

// The texts below show the service's program names isolated (above).

// The alert window's title line and explanation of a paused program.
std::string alertTitle(const PendingTrip& trip);
std::string alertExplanation(const PendingTrip& trip);
// Under each of the alert's choices: what happens next. `limits` are the
// running session's, from the status, when it sends them: the program is
// paused again at them.
std::string undoChoiceText();
std::string killChoiceText();
std::string resumeChoiceText(const PendingTrip& trip, const std::optional<Thresholds>& limits);
// "Paused: " and the paused process ids joined with ", ", then, when some
// ran again and could not be stopped, " · Running again, could not be
// stopped: " and theirs.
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
// The menu's first and second line of a recent trip: what it did, then, as
// a sentence, what became of it and when it was paused.
std::string recentLine(const RecentTrip& trip);
std::string recentStatusLine(const RecentTrip& trip, const AgoFn& ago);

// The line under a protected folder; none without a backup entry.
// `incomplete` follows the time when the backup lacks some files.
std::optional<std::string> backupLine(const std::optional<Backup>& backup, const AgoFn& ago,
                                      std::string_view incomplete = macosWords().backupIncomplete);

// The headline of the watching card.
std::string protectingLine(bool observeOnly, std::size_t folders);
// The changes recorded in the protected folders since the session began.
std::string eventsLine(const DaemonStatus& status, const AgoFn& ago);
// The commands that start the service by hand where the system cannot,
// with the engine at `engine`: for whoever is logged in at the screen, and
// for `user` by name where no login manager says who that is.
std::string startCommand(std::string_view engine);
std::string startCommandFor(std::string_view engine, std::string_view user);

// The watching card's warning while the service runs on the last
// configuration that worked; none while it runs on the user's own.
std::optional<std::string> settingsLine(const DaemonStatus& status);
// The watching card's warning while the user's data folder cannot be used;
// none while it can.
std::optional<std::string> dataFolderLine(const DaemonStatus& status);

}  // namespace quellmark::app
