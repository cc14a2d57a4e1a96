// The menu panel and its setup card in every phase, driven through the model
// with a stand-in service, a frozen clock and the file-backed desktop seams.
#include "app/qt/menu_view.h"

#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>

#include "app/core/config_text.h"
#include "app/qt/look.h"
#include "tests/app/views_fixture.h"

namespace quellmark::app {

using namespace views_test;

namespace {

// Alert controller that records only the ids of the trips the model asks it to show, so a test can
// check which paused program a button announced; the other three overrides do nothing.
class RecordingAlerts final : public AlertController {
 public:
  // Keeps the pointer without owning it; the vector is a member of the fixture that installs this
  // controller.
  explicit RecordingAlerts(std::vector<std::int64_t>* shown) : shown_(shown) {}
  // Each call appends, so a trip announced twice shows up twice in the list.
  void show(const PendingTrip& trip) override { shown_->push_back(trip.id); }
  void closeAll(const std::set<std::int64_t>&) override {}
  void beginResult(std::int64_t) override {}
  void closeTrip(std::int64_t) override {}

 private:
  std::vector<std::int64_t>* shown_;
};

// Menu view built over the fixture's model and context, with alerts captured in reviewed instead
// of being shown.
struct MenuFixture : Fixture {
  // reviewed is declared before menu, so it exists by the time the body hands its address to the
  // controller; the view is built before that controller is installed.
  MenuFixture() : menu(model.get(), context()) {
    model->setAlertController(std::make_unique<RecordingAlerts>(&reviewed));
    // The menu is shown once, up front; each later scene updates this same view in place.
    menu.show();
  }

  std::vector<std::int64_t> reviewed;
  MenuView menu;
};

// Clicks the named button under root, failing with the name if it is missing or not visible within
// root; a failed check returns from press alone, and the calling test runs on to its next check.
void press(QWidget* root, const char* name) {
  auto* button = control<QAbstractButton>(root, name);
  QVERIFY2(button && button->isVisibleTo(root), name);
  button->click();
}

// The texts of one kind of row, each row's labels joined with " | ".
std::vector<std::string> rowTexts(const QWidget* root, const char* rowName) {
  std::vector<std::string> rows;
  // One entry per row, in the order controls returns them; a row with no shown text yields an
  // empty string rather than being dropped.
  for (const QWidget* row : controls(root, rowName)) {
    std::string text;
    // Only direct children are read, in child order, so labels nested deeper inside a row are not
    // included.
    for (const QObject* child : row->children()) {
      QString part;
      // A plain label counts only while it is visible within its row; the ElidedLabel branch takes
      // the full text rather than the drawn one, so rows compare untruncated strings, and it does
      // no visibility check.
      if (const auto* label = qobject_cast<const QLabel*>(child); label && label->isVisibleTo(row)) {
        part = label->text();
      } else if (const auto* elided = qobject_cast<const ElidedLabel*>(child)) {
        part = elided->fullText();
      }
      // Empty parts add no separator, so a row with one label yields just that text, as with
      // "/opt/new" below.
      if (part.isEmpty()) continue;
      if (!text.empty()) text += " | ";
      text += part.toStdString();
    }
    rows.push_back(text);
  }
  return rows;
}

// Builds a recent trip five minutes before the frozen clock, with a count of 30 plus the id;
// restored and notRestored stay absent unless given.
RecentTrip recentTrip(std::int64_t id, const char* status, std::optional<std::int64_t> restored = std::nullopt,
                      std::optional<std::int64_t> notRestored = std::nullopt) {
  RecentTrip r;
  r.id = id;
  r.tsMs = kNowMs - 5 * kMinute;
  r.actorLabel = "codex";
  r.command = "rm";
  r.reason = "mass_delete";
  // For example, recentTrip(6, ...) reports 36 files, which the expected "codex deleted 36 files"
  // row depends on.
  r.count = 30 + id;
  r.status = status;
  r.restored = restored;
  r.notRestored = notRestored;
  return r;
}

}  // namespace

class MenuTest : public QObject {
  Q_OBJECT

 private slots:
  // Each case puts a fresh model into one registration and status, checks the card's title or its
  // absence, clicks every listed button in order and then waits for the recorded calls to match.
  void setupCardInEveryPhase() {
    struct Case {
      const char* registration;
      // Either a status or a client failure, handed to the model as the service's answer.
      ClientResult<DaemonStatus> status;
      const char* title;                  // nothing: the phase has no title
      std::vector<const char*> buttons;   // the card's buttons, in order
      std::vector<std::string> expected;  // the calls the buttons lead to
    };
    DaemonStatus failing = statusIn("error");
    // The error phase lists no buttons and expects no calls; the starting and waiting phases
    // expect no title at all.
    const Case cases[] = {
        {"not-registered", std::unexpected(kNotRunning), "Protection is off.", {"setup.turnOn"}, {"register service"}},
        {"requires-approval",
         std::unexpected(kNotRunning),
         "Allow Quellmark in the background",
         {"setup.openLoginItems"},
         {"open login items"}},
        {"enabled",
         statusIn("needs_full_disk_access"),
         "Give Quellmark Full Disk Access",
         {"setup.openFullDiskAccess", "setup.revealApp", "setup.revealEngine"},
         {"open full disk access", "reveal /opt/quellmark/quellmark", "reveal /opt/quellmark/quellmark-engine"}},
        {"enabled", statusIn("no_folders"), "Choose what to protect", {"setup.chooseFolders"}, {"choose folders"}},
        {"enabled", failing, "Quellmark is not watching", {}, {}},
        {"enabled", statusIn("starting"), nullptr, {}, {}},
        {"enabled", statusIn("waiting_for_login"), nullptr, {}, {}},
    };
    for (const Case& c : cases) {
      // A new fixture per case keeps one case's recorded calls out of the next case's comparison.
      MenuFixture f;
      f.scene(c.registration, c.status);
      QWidget* card = control(&f.menu, "setup");
      if (c.title) {
        QCOMPARE(textOf(card, "setup.title"), std::string(c.title));
      } else {
        QVERIFY(!control(card, "setup.title"));
      }
      for (const char* button : c.buttons) press(card, button);
      // The comparison is against the full ordered list of calls and is retried for up to
      // kPatienceMs, as the calls may land after the clicks return.
      QTRY_COMPARE_WITH_TIMEOUT(f.calls(), c.expected, kPatienceMs);
    }

    // One fixture moves through three phases to check each phase's extra line of text.
    MenuFixture f;
    f.scene("enabled", statusIn("starting"));
    QCOMPARE(textOf(&f.menu, "setup.starting"), std::string("Starting the background service…"));
    QVERIFY(shows(&f.menu, "setup.spinner"));
    f.scene("enabled", statusIn("waiting_for_login"));
    QCOMPARE(textOf(&f.menu, "setup.waiting"), std::string("Waiting for you to log in."));
    // Waiting must remove the spinner entirely, not just hide it, since control is expected to
    // find nothing.
    QVERIFY(!control(&f.menu, "setup.spinner"));
    f.scene("enabled", statusIn("needs_full_disk_access"));
    // The engine hint is checked only in the full-disk-access phase.
    QCOMPARE(textOf(&f.menu, "setup.engineHint"),
             std::string("Still asking after a minute? Add “quellmark-engine” as well: it is inside the app."));
  }

  // Checks that the error text can be selected with the mouse, then that an unreachable service
  // first shows a spinner and, once past the grace period, shows the client's own message instead.
  void failedPhaseShowsItsMessageForCopying() {
    MenuFixture f;
    f.scene("enabled", statusIn("error"));
    QCOMPARE(textOf(&f.menu, "setup.failed"), std::string("Something went wrong in the background service."));
    QVERIFY(control<QLabel>(&f.menu, "setup.failed")->textInteractionFlags() & Qt::TextSelectableByMouse);

    // Unreachable for longer than the grace period: the client's message.
    f.scene("enabled", std::unexpected(Failure{"Quellmark's background service is not running.", true}));
    QVERIFY(control(&f.menu, "setup.spinner"));
    // Advancing the frozen clock 21 seconds and polling once is what carries the failure past the
    // grace period; without the poll the model would not look again.
    f.elapsed += std::chrono::seconds(21);
    f.pollOnce();
    QCOMPARE(textOf(&f.menu, "setup.failed"), std::string("Quellmark's background service is not running."));
    // The version stays hidden, since no status has been received.
    QVERIFY(!shows(&f.menu, "menu.version"));
  }

  void watchingCardCountsFolders() {
    struct Case {
      std::vector<std::string> folders;
      const char* mode;
      const char* headline;
    };
    // Zero and two folders take the plural and one takes the singular; observe mode replaces the
    // count whatever the folders are.
    const Case cases[] = {
        {{}, "protect", "Protecting 0 folders"},
        {{"/srv/a"}, "protect", "Protecting 1 folder"},
        {{"/srv/a", "/srv/b"}, "protect", "Protecting 2 folders"},
        {{"/srv/a"}, "observe", "Recording only (observe mode)"},
    };
    for (const Case& c : cases) {
      MenuFixture f;
      DaemonStatus s = statusIn("watching");
      s.protectedRoots = c.folders;
      s.mode = c.mode;
      f.scene("enabled", s);
      QCOMPARE(textOf(&f.menu, "setup.watching"), std::string(c.headline));
      // The expected line uses the status's sinceMs run through the same agoText the view uses, so
      // only the wording around the time is under test.
      QCOMPARE(textOf(&f.menu, "setup.events"),
               "1,234 file changes recorded in your protected folders since " + agoText(s.sinceMs) + ".");
    }
  }

  // The service runs on the last configuration that worked, or keeps its
  // timeline in a folder of its own: each said on the card, in the
  // warnings' colour, and gone once the user's own is in use again.
  void watchingCardWarnsOfWhatStandsInForTheUsersOwn() {
    struct Case {
      // Pointer to a member of DaemonStatus, so one loop can set and clear either optional error
      // field.
      std::optional<std::string> DaemonStatus::*field;
      std::string why;
      const char* label;
      std::string text;
    };
    const Case cases[] = {
        {&DaemonStatus::configError, "invalid configuration: /home/ann/.quellmark/config.toml: expected '='",
         "setup.settings",
         "Quellmark is using your last working settings: invalid configuration: "
         "/home/ann/.quellmark/config.toml: expected '='"},
        {&DaemonStatus::dataFolderError, "/home/ann/.quellmark is not a folder (a symbolic link?): refusing to use it",
         "setup.dataFolder",
         "Quellmark cannot use your data folder and keeps protecting, with its timeline in a folder of its own: "
         "/home/ann/.quellmark is not a folder (a symbolic link?): refusing to use it"},
    };
    for (const Case& c : cases) {
      MenuFixture f;
      DaemonStatus s = statusIn("watching");
      // Sets the chosen field through the member pointer; the expected label text is the card's
      // fixed lead-in followed by this reason.
      s.*c.field = c.why;
      f.scene("enabled", s);
      QVERIFY(shows(&f.menu, c.label));
      QCOMPARE(textOf(&f.menu, c.label), c.text);
      (s.*c.field).reset();
      // The status is sent again with the field cleared, and the label must go, so a warning
      // cannot outlast its error.
      f.scene("enabled", s);
      QVERIFY(!shows(&f.menu, c.label));
    }
  }

  // Fills every section at once and checks each section's rows and wording against one frozen
  // clock.
  void fullyLoadedMenu() {
    MenuFixture f;
    // The login-item seam reads as enabled, so the opens-at-login box is expected to start
    // checked.
    f.seams.write("login-item", "enabled");
    DaemonStatus s = statusIn("watching");
    PendingTrip renamer = pausedTrip(9);
    renamer.actorLabel = "python3";
    renamer.reason = "mass_rename";
    renamer.count = 120;
    // pausedTrip(8) keeps its defaults, while the second trip differs in program, reason and
    // count, so both wordings appear.
    s.pending = {pausedTrip(8), renamer};
    // "/home/annex/b" shares a prefix with the home path but not a folder boundary, so it must not
    // be shortened to "~"; "/opt/new" has no backup entry and gets a bare row.
    s.protectedRoots = {"/home/ann/Projects", "/home/annex/b", "/srv/www", "/opt/new"};
    // A third value of false is expected to add the "except files" suffix, and an absent time the
    // in-progress text.
    s.backups = std::vector<Backup>{{"/home/ann/Projects", kNowMs - 5 * kMinute, true},
                                    {"/home/annex/b", kNowMs - 90 * kMinute, false},
                                    {"/srv/www", std::nullopt, true}};
    // Six trips with ids 6 down to 1 and counts 36 down to 31; the expected list further down has
    // five rows, ending at id 2.
    s.recent = {recentTrip(6, "paused"),  recentTrip(5, "undone", 4, 0), recentTrip(4, "resumed", 4, 2),
                recentTrip(3, "stopped"), recentTrip(2, "observed"),     recentTrip(1, "leave")};
    // Index 3 is the "stopped" trip with id 3; with restored cleared, its notRestored of 7 must
    // leave no trace in its row.
    s.recent[3].restored = std::nullopt;
    s.recent[3].notRestored = 7;  // ignored without a restored count
    // Index 2 is the trip with id 4, so its row reads "moved or renamed 34 files".
    s.recent[2].reason = "mass_rename";
    f.scene("enabled", s);

    QCOMPARE(textOf(&f.menu, "menu.name"), std::string("Quellmark"));
    QCOMPARE(textOf(&f.menu, "menu.version"), std::string("0.2.1"));
    QCOMPARE(textOf(&f.menu, "menu.pausedTitle"), std::string("Paused, waiting for you"));
    // The paused rows are expected at two minutes before the frozen clock.
    const std::string twoMinutes = agoText(kNowMs - 2 * kMinute);
    QCOMPARE(rowTexts(&f.menu, "menu.pausedRow"),
             (std::vector<std::string>{"Claude Code | deleted 50 files · " + twoMinutes,
                                       "python3 | moved or renamed 120 files · " + twoMinutes}));
    // Setting the status already announced both paused trips to the recording controller; clearing
    // the list leaves only what the review button does.
    f.reviewed.clear();  // the model announced both
    // Review on the second row must announce only trip 9.
    press(controls(&f.menu, "menu.pausedRow")[1], "pausedRow.review");
    QCOMPARE(f.reviewed, (std::vector<std::int64_t>{9}));

    QCOMPARE(textOf(&f.menu, "menu.foldersTitle"), std::string("Protected folders"));
    // Rows follow the order of protectedRoots, and a path under the home folder is shown starting
    // with "~".
    QCOMPARE(rowTexts(&f.menu, "menu.folderRow"),
             (std::vector<std::string>{
                 "~/Projects | Backed up " + agoText(kNowMs - 5 * kMinute),
                 "/home/annex/b | Backed up " + agoText(kNowMs - 90 * kMinute) + ", except files kept only in iCloud",
                 "/srv/www | First backup in progress…",
                 "/opt/new",
             }));
    // Only the first row's remove button is checked for its tooltip.
    auto* remove = control<QToolButton>(controls(&f.menu, "menu.folderRow")[0], "folderRow.remove");
    QCOMPARE(remove->toolTip(), QStringLiteral("Stop protecting this folder"));

    const std::string five = agoText(kNowMs - 5 * kMinute);
    QCOMPARE(rowTexts(&f.menu, "menu.recentRow"),
             (std::vector<std::string>{
                 "codex deleted 36 files | Paused " + five + ", still waiting for you.",
                 "codex deleted 35 files | Paused " + five + ", then stopped and undone. 4 files came back.",
                 "codex moved or renamed 34 files | Paused " + five +
                     ", then allowed to continue. 4 files came back, 2 had no backup.",
                 "codex deleted 33 files | Paused " + five + ", then stopped.",
                 "codex deleted 32 files | Recorded " + five + ", not paused (observe mode).",
             }));

    // Checked because the seam file written at the start reads as enabled.
    QVERIFY(control<QCheckBox>(&f.menu, "menu.opensAtLogin")->isChecked());
    QCOMPARE(control<QCheckBox>(&f.menu, "menu.opensAtLogin")->text(), QStringLiteral("Open Quellmark at login"));
    QVERIFY(shows(&f.menu, "menu.turnOff"));
    QVERIFY(!shows(&f.menu, "menu.notice"));

    // An unknown status word shows as it comes.
    s.recent = {recentTrip(1, "leave")};
    // With the "leave" trip alone in the list, its row is expected to show the raw status word and
    // its age.
    f.scene("enabled", s);
    QCOMPARE(rowTexts(&f.menu, "menu.recentRow"),
             (std::vector<std::string>{"codex deleted 31 files | leave · " + five}));
  }

  // On Linux the card names the system and this computer, and leaves out
  // the buttons that would have nothing to open or show: there is no list
  // of programs allowed to see files, nor of background items.
  void linuxWordsOnTheSetupCard() {
    MenuFixture f;
    // A second view over the same model, with Linux wording; it is never shown, so these checks
    // test presence with control rather than visibility.
    MenuView menu(f.model.get(), ViewContext{kHome, agoText, linuxWords(true)});
    f.scene("enabled", statusIn("needs_full_disk_access"));
    QCOMPARE(textOf(&menu, "setup.title"), std::string("Let Quellmark see file changes"));
    for (const char* macOnly :
         {"setup.openFullDiskAccess", "setup.engineHint", "setup.revealApp", "setup.revealEngine"}) {
      QVERIFY2(!control(&menu, macOnly), macOnly);
    }
    // In this phase no button of any kind remains on the card.
    QVERIFY(control(&menu, "setup")->findChildren<QAbstractButton*>().isEmpty());

    f.scene("requires-approval", std::unexpected(kNotRunning));
    QVERIFY(!control(&menu, "setup.openLoginItems"));
    f.scene("not-registered", std::unexpected(kNotRunning));
    // Only fragments of each explanation are checked, so the rest of the wording can change
    // freely.
    QVERIFY(textOf(&menu, "setup.explanation").find("The system will ask") != std::string::npos);
    f.scene("enabled", statusIn("no_folders"));
    QVERIFY(textOf(&menu, "setup.explanation").find("exists on this computer.") != std::string::npos);

    DaemonStatus s = statusIn("watching");
    s.protectedRoots = {"/srv/www"};
    // With Linux wording, the incomplete-copy suffix speaks of files that could not be copied.
    s.backups = std::vector<Backup>{{"/srv/www", kNowMs - 5 * kMinute, false}};
    f.scene("enabled", s);
    QCOMPARE(rowTexts(&menu, "menu.folderRow"),
             (std::vector<std::string>{"/srv/www | Backed up " + agoText(kNowMs - 5 * kMinute) +
                                       ", except files that could not be copied"}));
  }

  // Where systemd does not run, nothing in the app can start the service:
  // the card says so and gives the commands that do, to copy, and offers no
  // button that could only fail. Once the service answers, it is on.
  void withoutSystemdTheCardSaysHowToStartTheService() {
    MenuFixture f;
    // This view is shown, unlike the one in the test above, because the later checks test what it
    // shows.
    MenuView menu(f.model.get(), ViewContext{kHome, agoText, linuxWords(true)});
    menu.show();
    // The "unavailable" registration, with no answer from the service.
    f.scene("unavailable", std::unexpected(kNotRunning));
    QCOMPARE(textOf(&menu, "setup.title"), std::string("Protection is off."));
    QVERIFY(textOf(&menu, "setup.explanation").starts_with("This computer does not run systemd"));
    QVERIFY(!control(&menu, "setup.turnOn"));
    // Both commands are labels meant to be copied; the first is checked below to be selectable
    // with the mouse.
    QCOMPARE(textOf(&menu, "setup.command"), std::string("sudo /opt/quellmark/quellmark-engine daemon"));
    QCOMPARE(textOf(&menu, "setup.commandForUser"),
             std::string("sudo env QUELLMARK_USER=ann /opt/quellmark/quellmark-engine daemon"));
    QVERIFY(control<QLabel>(&menu, "setup.command")->textInteractionFlags() & Qt::TextSelectableByMouse);
    // No text on the card is expected to be cut short.
    QCOMPARE(cutTexts(&menu), QStringList());

    // Registered once systemd answers: the usual card comes back in place.
    f.scene("not-registered", std::unexpected(kNotRunning));
    QVERIFY(control(&menu, "setup.turnOn"));
    QVERIFY(!control(&menu, "setup.command"));

    DaemonStatus s = statusIn("watching");
    s.protectedRoots = {"/srv/a"};
    // The same registration with a live status: the watching card and the folder section appear.
    f.scene("unavailable", s);
    QCOMPARE(textOf(&menu, "setup.watching"), std::string("Protecting 1 folder"));
    QVERIFY(shows(&menu, "menu.folders"));
    QVERIFY(!shows(&menu, "menu.turnOff"));  // started by hand: not the app's to stop
  }

  // Long names from outside never push the menu's texts off its edge: the
  // paused program's name and the version give way, whole in their tooltips.
  void longTextsFitTheMenu() {
    MenuFixture f;
    DaemonStatus s = statusIn("watching");
    // A version of 66 characters, long enough to have to give way in the header.
    s.version = "0.2.1-" + std::string(60, 'x');
    PendingTrip trip = pausedTrip(8);
    trip.actorLabel = "/usr/lib/node_modules/@anthropic-ai/claude-code/node_modules/.bin/claude-code-agent-runner";
    s.pending = {trip};
    // The second path carries a right-to-left override character; it is expected to come back as
    // U+FFFD in the row's full text.
    s.protectedRoots = {"/home/ann/Projects/" + std::string(80, 'p'), "/srv/\u202Egnp.exe"};
    s.recent = {recentTrip(1, "stopped")};
    s.recent[0].actorLabel = trip.actorLabel;
    f.scene("enabled", s);
    // Nothing may be cut short except the texts that elide on purpose.
    QCOMPARE(cutTexts(&f.menu), QStringList());
    auto* label = control<ElidedLabel>(&f.menu, "pausedRow.label");
    // The label must draw a shortened text while its tooltip keeps the whole program path.
    QVERIFY(label->shownText() != label->fullText());
    QCOMPARE(label->toolTip(), QString::fromStdString(trip.actorLabel));
    QVERIFY(control<ElidedLabel>(&f.menu, "menu.version")->toolTip().endsWith("xxx"));
    // A planted override shows as what it is.
    QCOMPARE(controls<ElidedLabel>(&f.menu, "folderRow.path")[1]->fullText(), QStringLiteral("/srv/\uFFFDgnp.exe"));
  }

  // Walks the model through phases and registrations and checks which sections appear in each.
  void sectionsFollowTheStatus() {
    MenuFixture f;
    // No status: no version, no sections but the card.
    f.scene("enabled", std::unexpected(kNotRunning));
    // Each section's name is carried into the failure message.
    for (const char* section : {"menu.version", "menu.paused", "menu.folders", "menu.recent", "menu.notice"}) {
      QVERIFY2(!shows(&f.menu, section), section);
    }

    // No folders yet: the folder section with its title and "Add…", no rows.
    f.scene("enabled", statusIn("no_folders"));
    QVERIFY(shows(&f.menu, "menu.folders"));
    QVERIFY(shows(&f.menu, "menu.addFolders"));
    // The section is shown, yet no row exists for any folder.
    QVERIFY(controls(&f.menu, "menu.folderRow").empty());
    QVERIFY(!shows(&f.menu, "menu.recent"));

    // Other phases hide the folder list even when the status names folders.
    DaemonStatus starting = statusIn("starting");
    starting.protectedRoots = {"/srv/a"};
    f.scene("enabled", starting);
    QVERIFY(!shows(&f.menu, "menu.folders"));

    // Turning off is offered only while the service is registered.
    const std::pair<const char*, bool> services[] = {
        {"enabled", true}, {"requires-approval", true}, {"not-registered", false}, {"masked", false}};
    // "masked" counts as not registered, so turning off is not offered.
    for (const auto& [registration, offered] : services) {
      f.scene(registration, statusIn("watching"));
      QVERIFY2(shows(&f.menu, "menu.turnOff") == offered, registration);
      // Quit is offered under every registration checked here.
      QVERIFY(shows(&f.menu, "menu.quit"));
    }
  }

  // Checks that a status naming the same rows changes their text without replacing their widgets.
  void rowsAreUpdatedInPlace() {
    MenuFixture f;
    DaemonStatus s = statusIn("watching");
    s.protectedRoots = {"/srv/a"};
    s.recent = {recentTrip(1, "paused")};
    f.scene("enabled", s);
    // A QPointer turns null once its widget is deleted, which is what the last check waits for.
    QPointer<QWidget> folder = controls(&f.menu, "menu.folderRow")[0];
    QPointer<QWidget> recent = controls(&f.menu, "menu.recentRow")[0];

    // Same root, now with a backup, and a new trip status: the rows must be the same widgets with
    // new text.
    s.backups = std::vector<Backup>{{"/srv/a", kNowMs, true}};
    s.recent[0].status = "stopped";
    f.scene("enabled", s);
    QCOMPARE(controls(&f.menu, "menu.folderRow")[0], folder.data());
    QCOMPARE(controls(&f.menu, "menu.recentRow")[0], recent.data());
    QCOMPARE(rowTexts(&f.menu, "menu.folderRow")[0], "/srv/a | Backed up " + agoText(kNowMs));
    QVERIFY(rowTexts(&f.menu, "menu.recentRow")[0].ends_with(", then stopped."));

    // Putting /srv/b in front leaves /srv/a's row with its backup text, yet the widget first made
    // for it is expected to be deleted.
    s.protectedRoots = {"/srv/b", "/srv/a"};
    f.scene("enabled", s);
    QCOMPARE(rowTexts(&f.menu, "menu.folderRow"),
             (std::vector<std::string>{"/srv/b", "/srv/a | Backed up " + agoText(kNowMs)}));
    // Deletion may happen later than the scene update, so the check waits.
    QTRY_VERIFY_WITH_TIMEOUT(!folder, kPatienceMs);  // replaced, and released
  }

  void addingAndRemovingFolders() {
    MenuFixture f;
    const std::string config = configPath(f.home.path());
    // The config starts with a single-line array holding one folder.
    f.home.write(".quellmark/config.toml", "[scope]\nprotected = [\"/srv/a\"]\n");
    DaemonStatus s = statusIn("watching");
    s.protectedRoots = {"/srv/a"};
    f.scene("enabled", s);

    // The picker seam lists what the chooser returns, one path per line; /srv/a is already
    // protected and must not be added twice.
    f.seams.write("picker", "/srv/b\n/srv/a\n");
    press(&f.menu, "menu.addFolders");
    // The file is rewritten in multi-line array form, with the new folder added after the existing
    // one.
    QCOMPARE(testing::TempDir::read(config),
             std::string("[scope]\nprotected = [\n    \"/srv/a\",\n    \"/srv/b\",\n]\n"));
    // Each change to the file is followed by one reload request to the service.
    QTRY_COMPARE_WITH_TIMEOUT(f.client->reloads(), 1, kPatienceMs);

    // The service reports the new list after its reload.
    s.protectedRoots = {"/srv/a", "/srv/b"};
    f.scene("enabled", s);
    // Row 0 is /srv/a, so removing it leaves only /srv/b in the file.
    press(controls(&f.menu, "menu.folderRow")[0], "folderRow.remove");
    QCOMPARE(testing::TempDir::read(config), std::string("[scope]\nprotected = [\n    \"/srv/b\",\n]\n"));
    QTRY_COMPARE_WITH_TIMEOUT(f.client->reloads(), 2, kPatienceMs);

    // A failed reload is the menu's notice, in the accent colour.
    f.client->answerReload(std::unexpected(Failure{"Quellmark's background service is not running.", true}));
    // Sent before any new status, so it acts on the same rows; only the failed reload's notice is
    // checked.
    press(controls(&f.menu, "menu.folderRow")[0], "folderRow.remove");
    QTRY_VERIFY_WITH_TIMEOUT(shows(&f.menu, "menu.notice"), kPatienceMs);
    QCOMPARE(textOf(&f.menu, "menu.notice"), std::string("Quellmark's background service is not running."));
    // brick() is the colour the notice text is expected to use.
    QCOMPARE(control(&f.menu, "menu.notice")->palette().color(QPalette::WindowText), brick());

    // Cancelling the chooser writes nothing.
    ::unlink((f.seams.path() + "/picker").c_str());
    // With the picker file deleted, the chooser returns nothing, which counts as cancelling.
    const std::string before = testing::TempDir::read(config);
    press(&f.menu, "menu.addFolders");
    QCOMPARE(testing::TempDir::read(config), before);
    // The count stays at three from the earlier presses: a cancelled choice sends no reload.
    QCOMPARE(f.client->reloads(), 3);
  }

  void loginToggleAndQuit() {
    MenuFixture f;
    f.scene("enabled", statusIn("watching"));
    auto* toggle = control<QCheckBox>(&f.menu, "menu.opensAtLogin");
    QVERIFY(!toggle->isChecked());
    toggle->click();
    // Each click calls the desktop seam and flips the box at once, without waiting for the seam to
    // report back.
    QVERIFY(f.called("register login-item"));
    QVERIFY(toggle->isChecked());
    toggle->click();
    QVERIFY(f.called("unregister login-item"));
    QVERIFY(!toggle->isChecked());

    // Following the registration does not register anything again.
    f.seams.write("login-item", "enabled");
    // The refresh reads the seam file and only updates the box; the call list still holds just the
    // two clicks.
    f.model->refreshService();
    QVERIFY(toggle->isChecked());
    QCOMPARE(f.calls(), (std::vector<std::string>{"register login-item", "unregister login-item"}));

    // The spy counts each emission of quitRequested.
    QSignalSpy quit(&f.menu, &MenuView::quitRequested);
    press(&f.menu, "menu.quit");
    QCOMPARE(quit.count(), 1);
  }

  // A pending trip makes turning off show a notice instead of unregistering the service.
  void turnOffWhileAProgramWaits() {
    MenuFixture f;
    DaemonStatus s = statusIn("watching");
    s.pending = {pausedTrip(8)};
    f.scene("enabled", s);
    press(&f.menu, "menu.turnOff");
    QCOMPARE(textOf(&f.menu, "menu.notice"), std::string("First decide what to do with the paused program."));
    QVERIFY(!f.called("unregister service"));
  }
};

}  // namespace quellmark::app

// QTEST_MAIN supplies main and runs each private slot as a test; the moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(quellmark::app::MenuTest)
#include "menu_qtest.moc"
