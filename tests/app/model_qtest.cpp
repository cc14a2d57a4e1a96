// The model against stand-ins: a scripted service client, the file-backed
// desktop seams, recording window controllers and a clock the test moves.
#include <deque>

#include <QSignalSpy>
#include <QtTest>

#include "app/core/config_text.h"
#include "app/core/fake_platform.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/model.h"
#include "app/tools/stand_in_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

namespace {

const Failure kDown{"Quellmark's background service is not running.", true};

struct AlertLog {
  std::vector<std::int64_t> shown;
  std::vector<std::set<std::int64_t>> closeAlls;
  std::vector<std::int64_t> results;
  std::vector<std::int64_t> closed;
};

class RecordingAlerts final : public AlertController {
 public:
  explicit RecordingAlerts(AlertLog* log) : log_(log) {}
  void show(const PendingTrip& trip) override { log_->shown.push_back(trip.id); }
  void closeAll(const std::set<std::int64_t>& keep) override { log_->closeAlls.push_back(keep); }
  void beginResult(std::int64_t trip) override { log_->results.push_back(trip); }
  void closeTrip(std::int64_t trip) override { log_->closed.push_back(trip); }

 private:
  AlertLog* log_;
};

class CountingWelcome final : public WelcomeController {
 public:
  explicit CountingWelcome(int* shown) : shown_(shown) {}
  void show() override { ++*shown_; }

 private:
  int* shown_;
};

DaemonStatus statusIn(const char* state) {
  DaemonStatus s;
  s.ok = true;
  s.version = "0.2.1";
  s.state = state;
  s.mode = "protect";
  return s;
}

PendingTrip pending(std::int64_t id, std::int64_t tsMs) {
  PendingTrip t;
  t.id = id;
  t.tsMs = tsMs;
  t.actorLabel = "claude";
  t.reason = "mass_delete";
  return t;
}

}  // namespace

class ModelTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::TempDir> seams_;
  std::unique_ptr<testing::TempDir> home_;
  std::shared_ptr<StandInClient> client_;
  AlertLog alerts_;
  int welcomes_ = 0;
  std::chrono::milliseconds elapsed_{0};

  std::unique_ptr<Model> make(std::chrono::milliseconds pollInterval = std::chrono::hours(1),
                              std::chrono::milliseconds welcomeDelay = std::chrono::milliseconds(50),
                              DesktopWords words = macosWords()) {
    Model::Deps deps;
    deps.client = client_;
    deps.daemon = std::make_shared<FakeAppService>(seams_->path(), "service");
    deps.mainApp = std::make_shared<FakeAppService>(seams_->path(), "login-item");
    deps.settings = std::make_shared<FakeSettingsPanes>(seams_->path());
    deps.revealer = std::make_shared<FakeRevealer>(seams_->path());
    deps.picker = std::make_shared<FakeFolderPicker>(seams_->path());
    deps.user = AppUser{1000, "ann"};
    deps.home = home_->path();
    deps.enginePath = "/opt/quellmark/quellmark-engine";
    deps.appPath = "/opt/quellmark/quellmark";
    deps.clock = [this] { return Model::Clock::time_point() + std::chrono::hours(100) + elapsed_; };
    deps.pollInterval = pollInterval;
    deps.welcomeDelay = welcomeDelay;
    deps.words = std::move(words);
    auto model = std::make_unique<Model>(std::move(deps));
    model->setAlertController(std::make_unique<RecordingAlerts>(&alerts_));
    model->setWelcomeController(std::make_unique<CountingWelcome>(&welcomes_));
    return model;
  }

  // One poll, carried through to its result.
  static void pollOnce(Model& model) {
    QSignalSpy done(&model, &Model::reachErrorChanged);
    model.poll();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, kPatienceMs);
  }

  std::vector<std::string> calls() const { return fakeCalls(seams_->path()); }
  bool called(const std::string& line) const {
    const auto c = calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }

 private slots:
  void init() {
    seams_ = std::make_unique<testing::TempDir>();
    home_ = std::make_unique<testing::TempDir>();
    client_ = std::make_shared<StandInClient>();
    alerts_ = {};
    welcomes_ = 0;
    elapsed_ = {};
  }

  void cleanup() {
    client_->hold(false);
    seams_.reset();
    home_.reset();
  }

  void pollingNeverOverlaps() {
    client_->hold(true);
    auto model = make(std::chrono::milliseconds(5));
    // Released before the model goes, even when a check fails: the model
    // waits for its requests when it is destroyed.
    const std::unique_ptr<StandInClient, void (*)(StandInClient*)> release(client_.get(),
                                                                           [](StandInClient* c) { c->hold(false); });
    model->start();
    // The first request waits at the stand-in while the 5 ms timer ticks on.
    QTRY_COMPARE_WITH_TIMEOUT(client_->statusCalls(), 1, kPatienceMs);
    QTest::qWait(150);
    for (int i = 0; i < 5; ++i) model->poll();
    QCOMPARE(client_->statusCalls(), 1);
    client_->hold(false);
    QTRY_VERIFY_WITH_TIMEOUT(client_->statusCalls() >= 5, kPatienceMs);
    QCOMPARE(client_->maxInFlight(), 1);
  }

  void phaseFollowsStatusAndRegistration() {
    auto model = make();
    model->refreshService();
    QCOMPARE(model->service(), Service::off);
    QCOMPARE(model->phase().kind, Phase::Kind::off);

    seams_->write("service", "enabled");
    client_->answer(statusIn("watching"));
    model->refreshService();
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::watching);
    QVERIFY(!model->observeOnly());

    auto observing = statusIn("no_folders");
    observing.mode = "observe";
    client_->answer(observing);
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::noFolders);
    QVERIFY(model->observeOnly());

    // While the service is silent, the registration says what it is doing.
    client_->answer(std::unexpected(kDown));
    seams_->write("service", "requires-approval");
    model->refreshService();
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::needsApproval);

    // Unreachable: starting for the grace period, then failed with the reason.
    seams_->write("service", "enabled");
    model->refreshService();
    pollOnce(*model);
    QVERIFY(!model->status());
    QCOMPARE(model->reachError(), kDown.message);
    elapsed_ += std::chrono::milliseconds(20000);
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::starting);
    elapsed_ += std::chrono::milliseconds(1);
    QCOMPARE(model->phase(), Phase::failed(kDown.message));

    // An answer ends the silence; the next failure starts a new grace.
    client_->answer(statusIn("starting"));
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::starting);
    QCOMPARE(model->reachError(), std::nullopt);
    client_->answer(std::unexpected(kDown));
    pollOnce(*model);
    elapsed_ += std::chrono::milliseconds(5000);
    QCOMPARE(model->phase().kind, Phase::Kind::starting);
  }

  // Where systemd does not run, the service is started by hand: the
  // service's own answer says protection is on, the app never asks the
  // system to start it in vain, and it registers nothing else on the way.
  void withoutSystemdTheServiceSaysWhetherProtectionRuns() {
    seams_->write("service", "unavailable");
    auto model = make(std::chrono::hours(1), std::chrono::hours(1), linuxWords(true));
    model->refreshService();
    QCOMPARE(model->service(), Service::unavailable);
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::off);  // silent, and nothing will start it: no grace

    DaemonStatus mine = statusIn("watching");
    mine.user = "ann";
    mine.uid = 1000;
    client_->answer(mine);
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::watching);

    // Another user's service answers only root's app: not protection of this one.
    DaemonStatus theirs = mine;
    theirs.user = "bob";
    theirs.uid = 1001;
    client_->answer(theirs);
    pollOnce(*model);
    QCOMPARE(model->phase(), Phase::failed("The background service protects bob, not you."));

    // Stopped again: off at once, with no start to wait for.
    client_->answer(std::unexpected(kDown));
    pollOnce(*model);
    QCOMPARE(model->phase().kind, Phase::Kind::off);

    // Turning it on anyway (the tray's entry is hidden, but a stale panel may
    // still offer it) says truly why nothing started.
    seams_->write("service.fail", "systemd does not run on this computer");
    seams_->write("service.on-register", "unavailable");
    model->turnOn();
    QTRY_COMPARE_WITH_TIMEOUT(
        model->notice(),
        std::optional<std::string>(
            "The system did not start the background service: systemd does not run on this computer"),
        kPatienceMs);
    QCOMPARE(model->phase().kind, Phase::Kind::off);
    QVERIFY(!called("register login-item"));
    QVERIFY(!model->opensAtLogin());
  }

  void everyAssignmentSignals() {
    auto model = make();
    QSignalSpy reach(model.get(), &Model::reachErrorChanged);
    QSignalSpy status(model.get(), &Model::statusChanged);
    QSignalSpy any(model.get(), &Model::changed);
    pollOnce(*model);
    pollOnce(*model);
    QCOMPARE(reach.count(), 2);  // the same error, assigned twice
    QVERIFY(any.count() >= 2);

    client_->answer(statusIn("watching"));
    pollOnce(*model);
    pollOnce(*model);
    QCOMPARE(status.count(), 1);  // an equal status is not assigned again
  }

  void aNewPausedTripIsAnnouncedOnce() {
    auto model = make();
    auto s = statusIn("watching");
    s.pending = {pending(5, 100)};
    client_->answer(s);
    for (int i = 0; i < 3; ++i) pollOnce(*model);
    QCOMPARE(alerts_.shown, (std::vector<std::int64_t>{5}));
    QCOMPARE(alerts_.closeAlls.back(), (std::set<std::int64_t>{5}));

    client_->answer(std::unexpected(kDown));
    pollOnce(*model);
    QCOMPARE(alerts_.closeAlls.back(), std::set<std::int64_t>{});
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(alerts_.shown, (std::vector<std::int64_t>{5}));

    // A recreated database numbers its trips anew: same id, another trip.
    s.pending = {pending(5, 900), pending(6, 950)};
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(alerts_.shown, (std::vector<std::int64_t>{5, 5, 6}));
    QCOMPARE(alerts_.closeAlls.back(), (std::set<std::int64_t>{5, 6}));
  }

  void decisionsSendTheirRequests() {
    auto model = make();
    const PendingTrip trip = pending(5, 100);
    QSignalSpy polled(model.get(), &Model::reachErrorChanged);
    model->decide(trip, "undo");
    QCOMPARE(alerts_.results, (std::vector<std::int64_t>{5}));
    QVERIFY(alerts_.closed.empty());
    // A poll follows the answer; the next decision's poll must not find it
    // still under way.
    QTRY_COMPARE_WITH_TIMEOUT(polled.count(), 1, kPatienceMs);
    QCOMPARE(client_->statusCalls(), 1);
    // The window closes once the service carried the decision out.
    model->decide(trip, "kill");
    QTRY_COMPARE_WITH_TIMEOUT(alerts_.closed, (std::vector<std::int64_t>{5}), kPatienceMs);
    QTRY_COMPARE_WITH_TIMEOUT(client_->decisions().size(), std::size_t(2), kPatienceMs);
    QCOMPARE(client_->decisions()[0], (std::pair<std::int64_t, std::string>{5, "undo"}));
    QCOMPARE(client_->decisions()[1], (std::pair<std::int64_t, std::string>{5, "kill"}));
    QTRY_COMPARE_WITH_TIMEOUT(client_->statusCalls(), 2, kPatienceMs);
    QCOMPARE(model->decision(5), std::nullopt);
  }

  // A decision is under way until the service answered (it may ask for the
  // person's password first). A refusal stays with the trip, its window
  // open, and goes once the trip is no longer paused or the next decision
  // starts; it is no notice of the panel.
  void aRefusedDecisionStaysWithItsTripWhileItIsPaused() {
    auto model = make();
    auto s = statusIn("watching");
    s.pending = {pending(5, 100)};
    client_->answer(s);
    pollOnce(*model);
    const std::string why = "Quellmark did not let the program continue: your password was not accepted.";
    client_->answerDecide(std::unexpected(Failure{why, false}));
    client_->holdDecisions(true);
    model->decide(s.pending[0], "resume");
    QCOMPARE(model->decision(5), (std::optional<Model::Decision>({"resume", true, std::nullopt})));
    client_->holdDecisions(false);
    QTRY_COMPARE_WITH_TIMEOUT(model->decision(5), (std::optional<Model::Decision>({"resume", false, why})),
                              kPatienceMs);
    QVERIFY(alerts_.closed.empty());
    QCOMPARE(model->notice(), std::nullopt);

    pollOnce(*model);  // still paused: the reason stands
    QCOMPARE(model->decision(5)->refusal, std::optional(why));
    model->decide(s.pending[0], "resume");  // the next try starts afresh
    QCOMPARE(model->decision(5)->refusal, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(model->decision(5) && !model->decision(5)->underWay, kPatienceMs);
    pollOnce(*model);  // the poll that follows the answer, with the trip still paused

    s.pending.clear();  // decided elsewhere
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(model->decision(5), std::nullopt);
  }

  // A notice goes as soon as what it says no longer holds: a refused reload
  // once a new session has read the settings anew, "First decide..." once
  // nothing is paused.
  void noticesGoOnceTheyNoLongerHold() {
    auto model = make();
    home_->write(".quellmark/config.toml", "[scope]\nprotected = [\"/srv/a\"]\n");
    auto s = statusIn("watching");
    s.sinceMs = 100;
    client_->answer(s);
    pollOnce(*model);
    const std::string kept = "Quellmark kept the settings in use: the new ones protect your files less.";
    client_->answerReload(std::unexpected(Failure{kept, false}));
    model->removeFolder("/srv/a");
    QTRY_COMPARE_WITH_TIMEOUT(model->notice(), std::optional(kept), kPatienceMs);
    pollOnce(*model);
    QCOMPARE(model->notice(), std::optional(kept));
    s.sinceMs = 200;
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(model->notice(), std::nullopt);

    s.pending = {pending(5, 100)};
    client_->answer(s);
    pollOnce(*model);
    model->turnOff();
    QCOMPARE(model->notice(), std::optional<std::string>("First decide what to do with the paused program."));
    pollOnce(*model);
    QVERIFY(model->notice());
    s.pending.clear();
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(model->notice(), std::nullopt);
  }

  void findsBackupsAndOutcomes() {
    auto model = make();
    QCOMPARE(model->backup("/a"), std::nullopt);
    auto s = statusIn("watching");
    RecentTrip running;
    running.id = 5;
    RecentTrip done = running;
    done.id = 6;
    done.restored = 3;
    s.recent = {running, done};
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(model->backup("/a"), std::nullopt);  // no backups list at all
    QCOMPARE(model->outcome(5), std::nullopt);    // its undo has not finished
    QCOMPARE(model->outcome(6), std::optional<RecentTrip>(done));
    s.backups = std::vector<Backup>{{"/a", 7, true}, {"/a", 8, false}};
    client_->answer(s);
    pollOnce(*model);
    QCOMPARE(model->backup("/a"), std::optional<Backup>(Backup{"/a", 7, true}));
    QCOMPARE(model->backup("/a/"), std::nullopt);
  }

  void folderEditsWriteTheFileAndReload() {
    auto model = make();
    const std::string config = configPath(home_->path());
    home_->write(".quellmark/config.toml", "[scope]\nprotected = [\"~/missing\"]\nignore_paths = []\n");
    seams_->write("picker", "/srv/new\n" + home_->path() + "/missing\n");

    model->addFolders();
    QCOMPARE(testing::TempDir::read(config),
             std::string("[scope]\nprotected = [\n    \"~/missing\",\n    \"/srv/new\",\n]\nignore_paths = []\n"));
    QTRY_COMPARE_WITH_TIMEOUT(client_->reloads(), 1, kPatienceMs);

    model->removeFolder(home_->path() + "/missing");
    QCOMPARE(testing::TempDir::read(config),
             std::string("[scope]\nprotected = [\n    \"/srv/new\",\n]\nignore_paths = []\n"));
    QTRY_COMPARE_WITH_TIMEOUT(client_->reloads(), 2, kPatienceMs);

    client_->answerReload(std::unexpected(kDown));
    model->removeFolder("/srv/new");
    QTRY_COMPARE_WITH_TIMEOUT(model->notice(), std::optional<std::string>(kDown.message), kPatienceMs);
    QCOMPARE(client_->reloads(), 3);
  }

  void folderEditsThatCannotBeSaved() {
    auto model = make();
    seams_->write("picker", "/srv/new\n");

    // A file that is not UTF-8 is never replaced and nothing is reloaded.
    const std::string binary = "[scope]\nprotected = [\"\xff\"]\n";
    const std::string path = home_->write(".quellmark/config.toml", binary);
    model->addFolders();
    QVERIFY(model->notice() && model->notice()->starts_with("Could not save the folder list: "));
    QCOMPARE(testing::TempDir::read(path), binary);

    // A file the engine cannot parse, and no status to stand in.
    home_->write(".quellmark/config.toml", "[scope]\nprotected = [1]\n");
    model->removeFolder("/srv/new");
    QVERIFY(model->notice() && model->notice()->find("has not reported its folders") != std::string::npos);

    // Cancelling the chooser changes nothing.
    ::unlink((seams_->path() + "/picker").c_str());
    model->addFolders();
    QTest::qWait(50);
    QCOMPARE(client_->reloads(), 0);

    // With a status, its list stands in for the unparseable file.
    auto s = statusIn("watching");
    s.protectedRoots = {"/srv/a", "/srv/b"};
    client_->answer(s);
    pollOnce(*model);
    model->removeFolder("/srv/a");
    QCOMPARE(model->notice(), std::nullopt);
    QCOMPARE(testing::TempDir::read(path), std::string("[scope]\nprotected = [\n    \"/srv/b\",\n]\n"));
    QTRY_COMPARE_WITH_TIMEOUT(client_->reloads(), 1, kPatienceMs);
  }

  void turningProtectionOn() {
    auto model = make();
    model->turnOn();
    QTRY_COMPARE_WITH_TIMEOUT(model->service(), Service::on, kPatienceMs);
    QVERIFY(called("register service"));
    QVERIFY(!called("register login-item"));  // the login item is the toggle's alone
    QCOMPARE(model->notice(), std::nullopt);
    // The grace starts at the registration, not at the first failed poll.
    QTRY_COMPARE_WITH_TIMEOUT(client_->statusCalls(), 1, kPatienceMs);
    QTRY_VERIFY_WITH_TIMEOUT(model->reachError().has_value(), kPatienceMs);
    elapsed_ += std::chrono::milliseconds(20001);
    QCOMPARE(model->phase(), Phase::failed(kDown.message));
  }

  // On Linux the notice names the system, not macOS.
  void aFailedTurnOnNamesTheDesktopsSystem() {
    seams_->write("service.on-register", "not-registered");
    seams_->write("service.fail", "polkit said no");
    auto model = make(std::chrono::hours(1), std::chrono::hours(1), linuxWords(true));
    model->turnOn();
    QTRY_COMPARE_WITH_TIMEOUT(
        model->notice(), std::optional<std::string>("The system did not start the background service: polkit said no"),
        kPatienceMs);
  }

  void turningProtectionOnNeedsApprovalOrFails() {
    struct Case {
      const char* onRegister;
      const char* failure;  // nothing: the registration itself succeeds
      std::optional<std::string> notice;
      bool opensLoginItems;
    };
    const Case cases[] = {
        {"requires-approval", nullptr, std::nullopt, true},
        {"not-registered", "polkit said no", "macOS did not start the background service: polkit said no", false},
        {"not-registered", nullptr, "macOS did not start the background service.", false},
    };
    for (const Case& c : cases) {
      init();
      seams_->write("service.on-register", c.onRegister);
      if (c.failure) seams_->write("service.fail", c.failure);
      auto model = make();
      QSignalSpy notices(model.get(), &Model::noticeChanged);
      model->turnOn();
      QTRY_VERIFY_WITH_TIMEOUT(called("register service"), kPatienceMs);
      QTRY_COMPARE_WITH_TIMEOUT(notices.count(), c.notice ? 2 : 1, kPatienceMs);
      QTest::qWait(20);
      QCOMPARE(model->notice(), c.notice);
      QCOMPARE(called("open login items"), c.opensLoginItems);
      QVERIFY(!called("register login-item"));
      cleanup();
    }
  }

  void turningProtectionOff() {
    seams_->write("service", "enabled");
    auto model = make();
    model->refreshService();
    auto s = statusIn("watching");
    s.pending = {pending(5, 100)};
    client_->answer(s);
    pollOnce(*model);

    model->turnOff();
    QCOMPARE(model->notice(), std::optional<std::string>("First decide what to do with the paused program."));
    QTest::qWait(30);
    QVERIFY(!called("unregister service"));

    client_->answer(statusIn("watching"));
    pollOnce(*model);
    seams_->write("service.fail", "systemctl said no");
    model->turnOff();
    QTRY_COMPARE_WITH_TIMEOUT(model->notice(), std::optional<std::string>("systemctl said no"), kPatienceMs);
    QCOMPARE(model->status(), std::nullopt);  // cleared after an error too

    ::unlink((seams_->path() + "/service.fail").c_str());
    model->turnOff();
    QTRY_COMPARE_WITH_TIMEOUT(model->service(), Service::off, kPatienceMs);
    QCOMPARE(model->notice(), std::nullopt);
  }

  void opensAtLogin() {
    auto model = make();
    model->setOpensAtLogin(true);
    QVERIFY(called("register login-item"));
    QVERIFY(model->opensAtLogin());
    model->setOpensAtLogin(false);
    QVERIFY(!model->opensAtLogin());
    seams_->write("login-item.fail", "no autostart folder");
    model->setOpensAtLogin(true);
    QCOMPARE(model->notice(), std::optional<std::string>("no autostart folder"));
  }

  void welcomeWindowUnlessWatching() {
    {
      auto model = make();
      model->start();
      QTRY_COMPARE_WITH_TIMEOUT(welcomes_, 1, kPatienceMs);
      QTest::qWait(100);
      QCOMPARE(welcomes_, 1);
    }
    welcomes_ = 0;
    // Answering "watching" before the delay is up: no welcome window. Until
    // the answer is in, only posted events are delivered (the answer is one),
    // never the delay's timer, however slow the answer on a busy machine.
    seams_->write("service", "enabled");
    client_->answer(statusIn("watching"));
    auto model = make(std::chrono::hours(1), std::chrono::milliseconds(50));
    model->start();
    QVERIFY(testing::eventually("the first status", [&] {
      QCoreApplication::sendPostedEvents();
      return model->status().has_value();
    }));
    QTest::qWait(100);
    QCOMPARE(welcomes_, 0);
  }

  void settingsAndReveal() {
    auto model = make();
    model->openFullDiskAccess();
    model->openLoginItems();
    model->revealEngine();
    model->revealApp();
    QCOMPARE(calls(),
             (std::vector<std::string>{"open full disk access", "open login items",
                                       "reveal /opt/quellmark/quellmark-engine", "reveal /opt/quellmark/quellmark"}));
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::ModelTest)
#include "model_qtest.moc"
