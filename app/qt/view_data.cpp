/*
 * Turns the model's state into plain data for the views: an alert for a paused trip, the progress
 * and outcome of an undo, the setup card and the menu panel. Each function reads the model's
 * published fields and phase when called, and keeps nothing between calls. The shared path and
 * time helpers receive the home folder and the ago function from the caller.
 */
#include "app/qt/view_data.h"

#include "app/qt/model.h"

namespace quellmark::app {

AlertDecision alertDecision(const PendingTrip& trip, const std::string& home, const std::optional<Thresholds>& limits) {
  AlertDecision d;
  d.title = alertTitle(trip);
  d.explanation = alertExplanation(trip);
  d.samples.reserve(trip.samples.size());
  // Sample paths are shown relative to the given home folder through displayPath.
  for (const auto& sample : trip.samples) d.samples.push_back(displayPath(sample, home));
  d.undoNote = undoChoiceText();
  d.killNote = killChoiceText();
  d.resumeNote = resumeChoiceText(trip, limits);
  d.footer = pausedFooter(trip);
  return d;
}

std::string alertFooter(const Model& model, const PendingTrip& trip) {
  // The live copy of the trip in the latest status is preferred, so the footer follows its
  // changes. The trip as passed is used once it is gone or there is no status.
  if (const auto& status = model.status()) {
    for (const PendingTrip& now : status->pending) {
      if (now.id == trip.id) return pausedFooter(now);
    }
  }
  return pausedFooter(trip);
}

AlertResult alertResult(const Model& model, const PendingTrip& trip) {
  AlertResult r;
  // The result is done only once the recent list holds this id as restored; until then it shows
  // the undoing state. The notice is copied in both cases.
  if (const auto outcome = model.outcome(trip.id)) {
    r.done = true;
    r.title = undoTitle(*outcome);
    r.sentence = undoDoneSentence(trip.actorLabel, *outcome);
    r.missing = undoMissingSentence(*outcome);
  } else {
    r.title = "Undoing…";
    r.sentence = undoingSentence(trip.actorLabel);
  }
  r.notice = model.notice();
  return r;
}

SetupData setupData(const Model& model, const AgoFn& ago) {
  SetupData s;
  s.phase = model.phase();
  // The start-by-hand commands appear only when the phase is off and the service cannot be
  // registered.
  if (s.phase.kind == Phase::Kind::off && model.service() == Service::unavailable) {
    s.startByHand =
        StartCommands{startCommand(model.enginePath()), startCommandFor(model.enginePath(), model.user().name)};
  }
  // Every line below is filled only while watching. Without a status, the watching line counts 0
  // folders.
  if (s.phase.kind != Phase::Kind::watching) return s;
  const auto& status = model.status();
  s.watching = protectingLine(model.observeOnly(), status ? status->protectedRoots.size() : 0);
  if (status) s.events = eventsLine(*status, ago);
  if (status) s.settings = settingsLine(*status);
  if (status) s.dataFolder = dataFolderLine(*status);
  return s;
}

MenuData menuData(const Model& model, const ViewContext& context) {
  MenuData m;
  const auto& status = model.status();
  const Phase::Kind phase = model.phase().kind;
  if (status) {
    m.version = status->version;
    for (const auto& trip : status->pending) m.paused.push_back({trip, pendingDetail(trip, context.ago)});
    // At most kRecentRows recent trips are listed, taken from the start of the list.
    for (std::size_t i = 0; i < status->recent.size() && i < kRecentRows; ++i) {
      const RecentTrip& trip = status->recent[i];
      m.recent.push_back({trip.id, recentLine(trip), recentStatusLine(trip, context.ago)});
    }
  }
  // Folders are listed only while watching or with no folders, and only when a status exists.
  m.showFolders = phase == Phase::Kind::watching || phase == Phase::Kind::noFolders;
  if (m.showFolders && status) {
    for (const auto& root : status->protectedRoots) {
      m.folders.push_back({root, displayPath(root, context.home),
                           backupLine(model.backup(root), context.ago, context.words.backupIncomplete)});
    }
  }
  m.notice = model.notice();
  m.opensAtLogin = model.opensAtLogin();
  m.showTurnOff = protectionRequested(model.service());
  return m;
}

}  // namespace quellmark::app
