/*
 * Supplies the app's macOS wording as one function-local static DesktopWords, built on the first
 * call and returned by reference. Every caller therefore shares the same object for the rest of
 * the run. Designated initialisers fill the fields in their declared order. Each optional button
 * text is given, and only startByHandExplanation is left absent.
 */
#include "app/core/words.h"

namespace quellmark::app {

const DesktopWords& macosWords() {
  // Built once; the language makes the first-call initialisation of a function-local static happen
  // exactly once, even if several threads call it at the same moment.
  static const DesktopWords words{
      .serviceNotStarted = "macOS did not start the background service",
      .offExplanation =
          "Turn it on to start the background service that watches your folders. macOS will ask you to "
          "allow it.",
      // launchd is always there to start it.
      .startByHandExplanation = std::nullopt,
      .approvalExplanation =
          "In Login Items, find Quellmark under “Allow in the Background” and switch it on. This "
          "page updates by itself.",
      .openLoginItems = "Open Login Items",
      .fileAccessTitle = "Give Quellmark Full Disk Access",
      .fileAccessExplanation =
          "macOS shows file changes only to apps with Full Disk Access. Open the list, click +, "
          "choose Quellmark in Applications and switch it on. This page updates by itself within "
          "a few seconds.",
      .openFullDiskAccess = "Open Full Disk Access",
      .revealApp = "Show Quellmark in Finder",
      .engineHint = "Still asking after a minute? Add “quellmark-engine” as well: it is inside the app.",
      .revealEngine = "Show quellmark-engine in Finder",
      .noFoldersExplanation =
          "None of the usual code folders (~/Developer, ~/Projects, ~/github and similar) exists "
          "on this Mac. Pick the folders where you let AI agents and scripts work.",
      .whereItLives = "Quellmark lives in the menu bar, top right.",
      .backupIncomplete = ", except files kept only in iCloud",
  };
  return words;
}

}  // namespace quellmark::app
