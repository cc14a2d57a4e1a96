// The alert windows of paused programs, driven through the model as the
// service's status changes, with a stand-in service and sound.
#include "app/qt/alert_window.h"

#include <QLayout>
#include <QPushButton>

#include "app/qt/look.h"
#include "tests/app/views_fixture.h"

namespace quellmark::app {

// Reads AlertWindows' internal bookkeeping so tests can check which windows it still keeps, hidden
// ones included, and which trip ids are in the result layout.
class AlertWindowsPeer {
 public:
  static std::size_t windows(const AlertWindows& a) { return a.windows_.size(); }
  // True while the trip with this id is in showingResult_, the set the tests expect to empty once
  // a result window is released.
  static bool showsResult(const AlertWindows& a, std::int64_t id) { return a.showingResult_.contains(id); }
};

using namespace views_test;

namespace {

// The model with real alert windows and a sound that notes each play.
struct AlertFixture : Fixture {
  // The raw pointer is taken before the move because `owned` is empty afterwards; the model then
  // owns the windows, so `alerts` stays valid only as long as `model` lives.
  AlertFixture() {
    auto owned = std::make_unique<AlertWindows>(model.get(), context(), std::make_shared<FakeAlertSound>(seams.path()));
    alerts = owned.get();
    model->setAlertController(std::move(owned));
  }

  // Each call replaces the whole pending list, so pending({}) is how a test says that no trip
  // waits any more, which lets decision windows go before cleanup checks.
  void pending(std::vector<PendingTrip> trips) {
    DaemonStatus s = statusIn("watching");
    s.pending = std::move(trips);
    scene("enabled", s);
  }

  // The recent list after the trip was decided, as the service reports it.
  void recent(RecentTrip entry) {
    // Only the recent list is filled here, so the tests treat the trip as having left the pending
    // list once this status arrives.
    DaemonStatus s = statusIn("watching");
    s.recent = {std::move(entry)};
    scene("enabled", s);
  }

  // Counts the "sound" entries in the fixture's recorded calls: each play adds one, so three new
  // windows give 3, and a window shown again from hiding adds nothing.
  int sounds() const {
    const auto c = calls();
    return static_cast<int>(std::count(c.begin(), c.end(), std::string("sound")));
  }

  // Not owned: the model holds the AlertWindows.
  AlertWindows* alerts = nullptr;
};

// Nothing when no alert or several are visible, so a QVERIFY on the result also checks that
// exactly one window is on show.
TripAlertView* onlyWindow() {
  const auto windows = visibleTopLevels("tripAlert");
  return windows.size() == 1 ? qobject_cast<TripAlertView*>(windows.front()) : nullptr;
}

// Matches on the trip the view was opened with, so several windows can be told apart by id.
TripAlertView* windowOf(std::int64_t id) {
  for (QWidget* w : visibleTopLevels("tripAlert")) {
    auto* view = qobject_cast<TripAlertView*>(w);
    if (view && view->trip().id == id) return view;
  }
  return nullptr;
}

// A failed QVERIFY2 returns from this helper only; the test is still marked failed but runs on. A
// hidden button would still react to click(), so its visibility is checked first.
void press(QWidget* window, const char* name) {
  auto* button = control<QPushButton>(window, name);
  QVERIFY2(button, name);
  QVERIFY2(button->isVisibleTo(window), name);
  button->click();
}

// Builds the recent entry the service reports after a decision; the status is "undone" only when a
// restored count is given, e.g. entryOf(7, 3, 0) reports three files back and none missing.
RecentTrip entryOf(std::int64_t id, std::optional<std::int64_t> restored, std::optional<std::int64_t> notRestored) {
  RecentTrip r;
  r.id = id;
  r.tsMs = kNowMs;
  r.actorLabel = "Claude Code";
  r.command = "rm";
  r.reason = "mass_delete";
  r.count = 50;
  r.status = restored ? "undone" : "stopped";
  r.restored = restored;
  r.notRestored = notRestored;
  return r;
}

}  // namespace

class AlertTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs after every test function and waits until no alert window is visible, which is why each
  // test ends by closing its windows or emptying the pending list.
  void cleanup() { QTRY_VERIFY_WITH_TIMEOUT(visibleTopLevels("tripAlert").empty(), kPatienceMs); }

  void decisionLayoutShowsTheTripAsItWas() {
    AlertFixture f;
    PendingTrip trip = pausedTrip(7);
    trip.reason = "mass_rename";
    trip.count = 120;
    trip.command = "mv";
    // The first sample lies below the home folder, the second is the home folder itself and the
    // third only shares its prefix, so only the first is expected to be shortened with a tilde.
    trip.samples = {"/home/ann/src/a.txt", "/home/ann", "/home/annex/b"};
    f.pending({trip});

    TripAlertView* w = onlyWindow();
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Quellmark paused a program"));
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Equal minimum and maximum sizes leave the person nothing to drag.
    QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable
    QCOMPARE(w->width(), 460);
    // One new window plays the sound once.
    QCOMPARE(f.sounds(), 1);

    QCOMPARE(textOf(w, "alert.title"), std::string("Quellmark paused Claude Code"));
    QCOMPARE(textOf(w, "alert.explanation"),
             std::string("It moved or renamed 120 files in a protected folder in under 10 seconds (command: mv). "
                         "Nothing else changes while it is paused."));
    QCOMPARE(textOf(w, "alert.samplesCaption"), std::string("Among them"));
    QStringList samples;
    for (auto* line : controls<ElidedLabel>(w, "alert.sample")) samples << line->fullText();
    QCOMPARE(samples, (QStringList{"~/src/a.txt", "/home/ann", "/home/annex/b"}));
    // The footer lists the paused pids of the trip as the fixture builds it.
    QCOMPARE(textOf(w, "alert.footer"), std::string("Paused: 4711, 4790"));
    // The decision layout has no result title; it appears only after undo.
    QVERIFY(!shows(w, "alert.resultTitle"));

    // The window keeps the trip of the moment it opened.
    trip.count = 999;
    // Same id 7 with a count of 999: the open window is expected to keep the 120 it opened with.
    f.pending({trip});
    QVERIFY(textOf(w, "alert.explanation").find(" 120 files") != std::string::npos);

    // A sample too long for its line loses characters from its middle.
    trip.id = 8;
    // A new id opens a second window; the 200-character folder forces the label to drop characters
    // from its middle, so the start, the end and an ellipsis (U+2026) must all be seen.
    trip.samples = {"/home/ann/" + std::string(200, 'x') + "/end.txt"};
    f.pending({trip});
    const QString shown = windowOf(8)->findChild<ElidedLabel*>(QStringLiteral("alert.sample"))->shownText();
    QVERIFY2(shown.startsWith("~/xx") && shown.endsWith("x/end.txt") && shown.contains(QChar(0x2026)),
             qPrintable(shown));
    // Closing only hides the window; emptying the pending list lets it go so cleanup passes.
    windowOf(8)->close();
    f.pending({});
  }

  // A 90-character program name and sixteen paused processes: the title and
  // the footer wrap inside the window, in both layouts; nothing is cut at
  // its edge.
  void longNamesWrapInsideTheWindow() {
    AlertFixture f;
    PendingTrip trip = pausedTrip(7);
    trip.actorLabel = "/usr/lib/node_modules/@anthropic-ai/claude-code/node_modules/.bin/claude-code-agent-runner";
    // The label must really be 90 characters, or the wrapping check proves less.
    QCOMPARE(trip.actorLabel.size(), std::size_t(90));
    trip.command = "node_modules_cleanup_helper_with_a_very_long_name";
    trip.paused.clear();
    // Sixteen six-digit pids, 400000 to 400015, make the footer longer than one line.
    for (int pid = 400000; pid < 400016; ++pid) trip.paused.push_back(pid);
    trip.samples = {"/home/ann/Projects/" + std::string(120, 'd') + "/x.ts"};
    f.pending({trip});
    TripAlertView* w = onlyWindow();
    QVERIFY(w);
    QCOMPARE(w->width(), 460);
    // An empty list means no label in the window shows its text cut off at an edge.
    QCOMPARE(cutTexts(w), QStringList());
    const QLabel* title = control<QLabel>(w, "alert.title");
    // Taller than two line heights means the title took three lines or more.
    QVERIFY(title->height() > 2 * title->fontMetrics().height());  // three lines or more
    QVERIFY(control<QLabel>(w, "alert.footer")->height() > control<QLabel>(w, "alert.footer")->fontMetrics().height());

    // After undo the window switches to its result layout, which is checked for cut text both
    // before and after the service reports the outcome.
    press(w, "alert.undo");
    QTRY_COMPARE_WITH_TIMEOUT(f.client->decisions().size(), std::size_t(1), kPatienceMs);
    QCOMPARE(cutTexts(w), QStringList());
    f.recent(entryOf(7, 3, 0));
    QCOMPARE(cutTexts(w), QStringList());
    press(w, "alert.close");
  }

  // Which processes are paused changes while the window is open: the
  // footer follows the service, the rest keeps the trip's first moment.
  void theFooterFollowsWhatIsPausedNow() {
    AlertFixture f;
    PendingTrip trip = pausedTrip(7);
    f.pending({trip});
    TripAlertView* w = onlyWindow();
    QVERIFY(w);
    QCOMPARE(textOf(w, "alert.footer"), std::string("Paused: 4711, 4790"));

    // 4790 moves from paused to running, which the footer must name separately.
    trip.paused = {4711};
    trip.running = {4790};
    // The new count must not reach the explanation, which keeps the 50 of the first moment.
    trip.count = 999;
    f.pending({trip});
    // Paused and running groups are joined by a middle dot in one footer line.
    QCOMPARE(textOf(w, "alert.footer"), std::string("Paused: 4711 · Running again, could not be stopped: 4790"));
    QVERIFY(textOf(w, "alert.explanation").find(" 50 files") != std::string::npos);
    QCOMPARE(cutTexts(w), QStringList());
    f.pending({});
  }

  // The window wears the tray's warning sign, and each choice says what it
  // leads to, with the running session's limits and the locale's grouping.
  void eachChoiceSaysWhatHappensNext() {
    AlertFixture f;
    DaemonStatus s = statusIn("watching");
    // The resume note is expected to quote 5,000 files and 30 seconds from these thresholds, with
    // the locale's digit grouping.
    s.thresholds = Thresholds{30, 5000, 8000};
    PendingTrip trip = pausedTrip(7);
    trip.count = 5000;
    s.pending = {trip};
    f.scene("enabled", s);
    TripAlertView* w = onlyWindow();
    QVERIFY(w);
    // Renders an icon at the label's 52-pixel size and the window's pixel ratio, so it compares
    // pixel for pixel with what the label shows.
    const auto pictureOf = [w](const QIcon& icon) {
      return icon.pixmap(QSize(52, 52), w->devicePixelRatioF()).toImage();
    };
    const QImage shown = control<QLabel>(w, "alert.icon")->pixmap().toImage();
    QCOMPARE(shown, pictureOf(Icons::attention()));
    QVERIFY(shown != pictureOf(Icons::app()));
    // The same cache key means the window icon is the very attention icon, not a copy drawn alike.
    QCOMPARE(w->windowIcon().cacheKey(), Icons::attention().cacheKey());

    QVERIFY(textOf(w, "alert.explanation").starts_with("It deleted 5,000 files"));
    // Zero-width spaces the window may put into the notes are removed so the text compares as
    // plain sentences.
    const auto plain = [&](const char* name) { return QString::fromStdString(textOf(w, name)).remove(QChar(0x200B)); };
    QCOMPARE(plain("alert.resumeNote"),
             QStringLiteral("It runs on, and is paused again if it deletes another 5,000 files within 30 seconds."));
    QCOMPARE(plain("alert.killNote"), QStringLiteral("Ends it. What it deleted or renamed stays as it is."));
    QVERIFY(plain("alert.undoNote").startsWith("Ends it, copies the files it deleted back"));
    QCOMPARE(cutTexts(w), QStringList());
    f.pending({});
  }

  // With no samples, neither the list nor its caption is created, and the footer ends right after
  // its label.
  void withoutSamplesOrPausedProcesses() {
    AlertFixture f;
    PendingTrip trip = pausedTrip(7);
    trip.samples.clear();
    trip.paused.clear();
    f.pending({trip});
    TripAlertView* w = onlyWindow();
    QVERIFY(w);
    QVERIFY(!control(w, "alert.samples"));
    QVERIFY(!control(w, "alert.samplesCaption"));
    QCOMPARE(textOf(w, "alert.footer"), std::string("Paused: "));
    QVERIFY(textOf(w, "alert.explanation").starts_with("It deleted 50 files"));
    f.pending({});
  }

  void eachButtonSendsItsChoice() {
    struct Case {
      const char* button;
      const char* choice;
      bool windowStays;
    };
    // Undo keeps the window for its progress and result; kill and resume close it at once.
    const Case cases[] = {
        {"alert.undo", "undo", true},
        {"alert.kill", "kill", false},
        {"alert.resume", "resume", false},
    };
    for (const Case& c : cases) {
      AlertFixture f;
      f.pending({pausedTrip(7)});
      // A QPointer becomes null when the widget is deleted, which is how the test sees the window
      // released, not just hidden.
      QPointer<TripAlertView> w = onlyWindow();
      QVERIFY(w);
      press(w, c.button);
      QTRY_COMPARE_WITH_TIMEOUT(f.client->decisions().size(), std::size_t(1), kPatienceMs);
      QCOMPARE(f.client->decisions()[0], (std::pair<std::int64_t, std::string>{7, c.choice}));
      if (c.windowStays) {
        QVERIFY(w->isVisible());
        QVERIFY(w->undoing());
        QVERIFY(!shows(w, "alert.undo"));
        QCOMPARE(textOf(w, "alert.resultTitle"), std::string("Undoing…"));
        QCOMPARE(textOf(w, "alert.progressText"), std::string("Stopping Claude Code and putting the files back."));
        QVERIFY(shows(w, "alert.spinner"));
        press(w, "alert.close");
      }
      QTRY_VERIFY_WITH_TIMEOUT(!w, kPatienceMs);  // released
      // The released window must also be gone from AlertWindows' bookkeeping, result set included.
      QCOMPARE(AlertWindowsPeer::windows(*f.alerts), std::size_t(0));
      QVERIFY(!AlertWindowsPeer::showsResult(*f.alerts, 7));
      // Still one decision: closing the result window sends nothing more.
      QCOMPARE(f.client->decisions().size(), std::size_t(1));  // closing sends nothing
    }
  }

  void undoOutcomeOnceTheServiceReportsIt() {
    struct Step {
      std::optional<std::int64_t> restored;
      std::optional<std::int64_t> notRestored;
      const char* title;
      const char* missing;  // nothing: no second sentence
    };
    // The restored count alone decides whether the undo has finished: 5 not restored without a
    // restored count still shows "Undoing…", while 47 back and 3 missing gives "Partly undone"
    // with the missing sentence.
    const Step steps[] = {
        // Without a restored count the undo has not finished.
        {std::nullopt, 5, "Undoing…", nullptr},
        {4, std::nullopt, "Undone", nullptr},
        {4, 0, "Undone", nullptr},
        {47, 3, "Partly undone",
         "3 files could not be brought back: Quellmark had no backup of them yet. New files are backed up about ten "
         "seconds after they appear."},
    };
    AlertFixture f;
    f.pending({pausedTrip(7)});
    QPointer<TripAlertView> w = onlyWindow();
    press(w, "alert.undo");
    QTRY_COMPARE_WITH_TIMEOUT(f.client->decisions().size(), std::size_t(1), kPatienceMs);
    for (const Step& s : steps) {
      // The trip has left the pending list: the window stays for its result.
      f.recent(entryOf(7, s.restored, s.notRestored));
      QVERIFY(w && w->isVisible());
      QCOMPARE(textOf(w, "alert.resultTitle"), std::string(s.title));
      // The spinner and the result sentence are expected to swap exactly when a restored count
      // arrives.
      const bool done = s.restored.has_value();
      QCOMPARE(shows(w, "alert.spinner"), !done);
      QCOMPARE(shows(w, "alert.resultSentence"), done);
      if (done) {
        QCOMPARE(textOf(w, "alert.resultSentence"),
                 "Claude Code was stopped. " + std::to_string(*s.restored) + " files are back where they were.");
      }
      QCOMPARE(shows(w, "alert.missing"), s.missing != nullptr);
      if (s.missing) QCOMPARE(textOf(w, "alert.missing"), std::string(s.missing));
      // The warning sign until everything is back.
      const QIcon& icon = done && !s.missing ? Icons::app() : Icons::attention();
      QCOMPARE(control<QLabel>(w, "alert.resultIcon")->pixmap().toImage(),
               icon.pixmap(QSize(52, 52), w->devicePixelRatioF()).toImage());
    }
    press(w, "alert.close");
    QTRY_VERIFY_WITH_TIMEOUT(!w, kPatienceMs);
  }

  // "Let it continue" may wait for the person's password: meanwhile the
  // window says so and takes no other choice, Return included. A refusal
  // keeps the window open and says why, in brick, until the next choice; the
  // window goes once the trip is no longer paused.
  void aRefusedDecisionStaysOnShowWithItsReason() {
    AlertFixture f;
    f.pending({pausedTrip(7)});
    QPointer<TripAlertView> w = onlyWindow();
    QVERIFY(w);
    QVERIFY(!shows(w, "alert.waiting"));
    const std::string why =
        "Quellmark did not let the program continue: your password was not accepted. It stays paused: choose again "
        "to retry, or stop it.";
    // The next decision is answered with this failure, and holding replies back keeps the window
    // in its waiting state long enough to be checked.
    f.client->answerDecide(std::unexpected(Failure{why, false}));
    f.client->holdDecisions(true);
    press(w, "alert.resume");
    QVERIFY(shows(w, "alert.waiting"));
    for (const char* name : {"alert.undo", "alert.kill", "alert.resume"}) {
      QVERIFY2(!control<QPushButton>(w, name)->isEnabled(), name);
    }
    // Return while waiting must send nothing; the decision list checked below holds only the one
    // resume.
    QTest::keyClick(w, Qt::Key_Return);
    f.client->holdDecisions(false);
    QTRY_VERIFY_WITH_TIMEOUT(shows(w, "alert.refusal"), kPatienceMs);
    QCOMPARE(textOf(w, "alert.refusal"), why);
    QCOMPARE(control(w, "alert.refusal")->palette().color(QPalette::WindowText), brick());
    QVERIFY(!shows(w, "alert.waiting"));
    QVERIFY(control<QPushButton>(w, "alert.resume")->isEnabled());
    QVERIFY(w->isVisible() && !w->undoing());
    // The window fits what it shows now, the waiting line gone.
    QCoreApplication::processEvents();
    QCOMPARE(w->height(), w->layout()->totalHeightForWidth(w->width()));
    QCOMPARE(f.client->decisions(), (std::vector<std::pair<std::int64_t, std::string>>{{7, "resume"}}));

    f.client->holdDecisions(true);
    // A new choice hides the old refusal while its answer is held back.
    press(w, "alert.resume");
    QVERIFY(!shows(w, "alert.refusal"));
    f.client->holdDecisions(false);
    QTRY_VERIFY_WITH_TIMEOUT(shows(w, "alert.refusal"), kPatienceMs);
    // Once the trip is no longer pending the window goes, refusal shown or not.
    f.pending({});  // decided elsewhere
    QTRY_VERIFY_WITH_TIMEOUT(!w, kPatienceMs);
  }

  void aRefusedUndoShowsTheNotice() {
    AlertFixture f;
    // The refused undo keeps the undo layout, adds the service's message as a notice in brick, and
    // leaves the title at "Undoing…".
    f.client->answerDecide(std::unexpected(Failure{"trip 7 is not waiting for a decision", false}));
    f.pending({pausedTrip(7)});
    TripAlertView* w = onlyWindow();
    press(w, "alert.undo");
    QTRY_VERIFY_WITH_TIMEOUT(shows(w, "alert.notice"), kPatienceMs);
    QCOMPARE(textOf(w, "alert.notice"), std::string("trip 7 is not waiting for a decision"));
    QCOMPARE(control(w, "alert.notice")->palette().color(QPalette::WindowText), brick());
    QCOMPARE(textOf(w, "alert.resultTitle"), std::string("Undoing…"));
    press(w, "alert.close");
  }

  void closingAllKeepsWindowsThatShowAResult() {
    AlertFixture f;
    f.pending({pausedTrip(1), pausedTrip(2), pausedTrip(3)});
    QCOMPARE(visibleTopLevels("tripAlert").size(), std::size_t(3));
    QCOMPARE(f.sounds(), 3);
    press(windowOf(1), "alert.undo");

    // The service stops answering: every window but the result closes, and
    // none reopens when it answers again with the trips still pending.
    f.scene("enabled", std::unexpected(Failure{"Quellmark's background service is not running.", true}));
    QTRY_COMPARE_WITH_TIMEOUT(visibleTopLevels("tripAlert").size(), std::size_t(1), kPatienceMs);
    QVERIFY(windowOf(1));
    f.pending({pausedTrip(2), pausedTrip(3)});
    QCOMPARE(visibleTopLevels("tripAlert").size(), std::size_t(1));
    QCOMPARE(f.sounds(), 3);

    // "Review" in the menu opens a new window, in the decision layout.
    f.model->alerts().show(pausedTrip(2));
    QVERIFY(windowOf(2) && !windowOf(2)->undoing());
    QCOMPARE(f.sounds(), 4);
    press(windowOf(1), "alert.close");
    f.pending({});
  }

  void showTwiceAndDecideLater() {
    AlertFixture f;
    const PendingTrip trip = pausedTrip(7);
    f.alerts->show(trip);
    QPointer<TripAlertView> first = onlyWindow();
    // Showing the same trip again reuses the open window and plays nothing.
    f.alerts->show(trip);
    QCOMPARE(onlyWindow(), first.data());
    QCOMPARE(f.sounds(), 1);

    // "Later" closes without a decision; a later show makes a new window in the decision layout
    // with a second sound.
    press(first, "alert.later");
    QTRY_VERIFY_WITH_TIMEOUT(!first, kPatienceMs);
    QVERIFY(f.client->decisions().empty());  // the program stays paused
    f.alerts->show(trip);
    QVERIFY(onlyWindow() && !onlyWindow()->undoing());
    QCOMPARE(f.sounds(), 2);
    press(onlyWindow(), "alert.later");
  }

  void theTitleBarOnlyHidesTheWindow() {
    AlertFixture f;
    const PendingTrip trip = pausedTrip(7);
    f.pending({trip});
    QPointer<TripAlertView> w = onlyWindow();
    press(w, "alert.undo");
    // The title bar only hides the window: AlertWindows still keeps it, and showing the trip again
    // brings back the same window in its undo layout without a sound.
    w->close();
    QVERIFY(w && !w->isVisible());
    QCOMPARE(AlertWindowsPeer::windows(*f.alerts), std::size_t(1));

    // Shown again as it was, without a sound; a result window survives the
    // trip leaving the pending list.
    f.alerts->show(trip);
    QCOMPARE(onlyWindow(), w.data());
    QVERIFY(w->undoing());
    QCOMPARE(f.sounds(), 1);
    w->close();
    // A window showing a result stays alive after its trip leaves the pending list, unlike the
    // hidden decision window below.
    f.pending({});
    QVERIFY(w);

    // Hidden with the decision layout, it goes once its trip is not pending.
    f.pending({pausedTrip(8)});
    QPointer<TripAlertView> other = windowOf(8);
    other->close();
    f.pending({});
    QTRY_VERIFY_WITH_TIMEOUT(!other, kPatienceMs);
    press(w, "alert.close");
  }

  void returnPressesTheDefaultButton() {
    AlertFixture f;
    f.pending({pausedTrip(7)});
    QPointer<TripAlertView> w = onlyWindow();
    // The window must be active so the key press reaches it: the first Return sends undo, the
    // second closes the result window.
    QVERIFY(QTest::qWaitForWindowActive(w, kPatienceMs));
    QTest::keyClick(w, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(f.client->decisions().size(), std::size_t(1), kPatienceMs);
    QCOMPARE(f.client->decisions()[0].second, std::string("undo"));
    QTest::keyClick(w, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!w, kPatienceMs);
  }

  void nothingOpensOnceTheModelIsGone() {
    AlertFixture f;
    // No sound is given since nothing should play; showing after the model is destroyed must open
    // no window.
    AlertWindows orphan(f.model.get(), f.context(), nullptr);
    f.model.reset();
    orphan.show(pausedTrip(7));
    QVERIFY(visibleTopLevels("tripAlert").empty());
  }
};

}  // namespace quellmark::app

// QTEST_MAIN supplies main with its application object; a Q_OBJECT class defined in a .cpp needs
// its moc output included at the end.
QTEST_MAIN(quellmark::app::AlertTest)
#include "alert_qtest.moc"
