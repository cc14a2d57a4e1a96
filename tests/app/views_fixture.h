// What the window tests share: a model on a stand-in service and the
// file-backed desktop seams in a fresh folder, a clock the test moves, a
// frozen relative time, and lookups of the windows' controls by name.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

#include "app/core/ago.h"
#include "app/core/fake_platform.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/model.h"
#include "app/qt/view_parts.h"
#include "app/tools/stand_in_client.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app::views_test {

using testing::kPatienceMs;

// Relative times are measured from here, in English.
inline constexpr std::int64_t kNowMs = 1772445600000;
inline constexpr std::int64_t kMinute = 60 * 1000;
inline constexpr const char* kHome = "/home/ann";

inline std::string agoText(std::int64_t ms) { return agoAt(ms, kNowMs, "en_US"); }

inline const Failure kNotRunning{"Quellmark's background service is not running.", true};

class Fixture {
 public:
  Fixture() {
    // Counts as an English desktop writes them, whatever this one's locale.
    UErrorCode err = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), err);
    Model::Deps deps;
    deps.client = client;
    deps.daemon = std::make_shared<FakeAppService>(seams.path(), "service");
    deps.mainApp = std::make_shared<FakeAppService>(seams.path(), "login-item");
    deps.settings = std::make_shared<FakeSettingsPanes>(seams.path());
    deps.revealer = std::make_shared<FakeRevealer>(seams.path());
    deps.picker = std::make_shared<FakeFolderPicker>(seams.path());
    deps.user = AppUser{1000, "ann"};
    deps.home = home.path();
    deps.enginePath = "/opt/quellmark/quellmark-engine";
    deps.appPath = "/opt/quellmark/quellmark";
    deps.clock = [this] { return Model::Clock::time_point() + std::chrono::hours(100) + elapsed; };
    deps.pollInterval = std::chrono::hours(1);
    deps.welcomeDelay = std::chrono::hours(1);
    model = std::make_unique<Model>(std::move(deps));
    QObject::connect(model.get(), &Model::reachErrorChanged, [this] {
      ++applied;
      appliedGeneration = client->servedGeneration();
    });
  }

  ViewContext context() const { return ViewContext{kHome, agoText}; }

  // The service in `registration` ("enabled", "not-registered", ...) and
  // answering `status`, carried through one poll.
  void scene(const char* registration, ClientResult<DaemonStatus> status) {
    seams.write("service", registration);
    client->answer(std::move(status));
    model->refreshService();
    pollOnce();
  }

  // A poll that carries the stand-in's current answer, taken in. A poll
  // already under way (the one after a decision) may carry an older answer:
  // polls follow until one carries this one.
  void pollOnce() {
    const int before = applied;
    const std::uint64_t want = client->generation();
    const bool caughtUp = QTest::qWaitFor(
        [&] {
          if (applied > before && appliedGeneration == want) return true;
          model->poll();
          return false;
        },
        kPatienceMs);
    QVERIFY2(caughtUp, "gave up waiting for the model to take in the current status");
  }

  std::vector<std::string> calls() const { return fakeCalls(seams.path()); }
  bool called(const std::string& line) const {
    const auto c = calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }

  testing::TempDir seams;
  testing::TempDir home;
  std::shared_ptr<StandInClient> client = std::make_shared<StandInClient>();
  std::chrono::milliseconds elapsed{0};
  std::unique_ptr<Model> model;
  // Statuses the model took in, and the stand-in's generation of the last.
  int applied = 0;
  std::uint64_t appliedGeneration = 0;
};

inline DaemonStatus statusIn(const char* state) {
  DaemonStatus s;
  s.ok = true;
  s.version = "0.2.1";
  s.state = state;
  s.mode = "protect";
  s.sensor = "eslogger";
  s.sinceMs = kNowMs - 3 * 60 * kMinute;
  s.events = 1041077;  // the whole machine's
  s.recorded = 1234;
  return s;
}

inline PendingTrip pausedTrip(std::int64_t id) {
  PendingTrip t;
  t.id = id;
  t.tsMs = kNowMs - 2 * kMinute;
  t.actorLabel = "Claude Code";
  t.actorPid = 4711;
  t.command = "rm";
  t.reason = "mass_delete";
  t.count = 50;
  t.windowSecs = 10;
  t.samples = {"/home/ann/src/a.txt"};
  t.paused = {4711, 4790};
  return t;
}

// The control named `name` inside `root` that is still part of the window
// (controls being replaced are detached at once).
template <typename T = QWidget>
T* control(const QObject* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

template <typename T = QWidget>
QList<T*> controls(const QObject* root, const char* name) {
  return root->findChildren<T*>(QString::fromLatin1(name));
}

// The whole text of a label, also of one that elides what does not fit.
inline std::string textOf(const QObject* root, const char* name) {
  if (const auto* label = control<QLabel>(root, name)) return label->text().toStdString();
  if (const auto* elided = control<ElidedLabel>(root, name)) return elided->fullText().toStdString();
  return std::string("<no ") + name + ">";
}

// Visible as far as the window goes: shown, and every parent up to the
// window shown too.
inline bool shows(const QWidget* root, const char* name) {
  const QWidget* w = control(root, name);
  return w && w->isVisibleTo(root);
}

// The labels of `window` whose text does not fit where the window shows
// them: cut at the window's edge, or wrapped to more lines than they have
// room for. A label that elides is fine while its tooltip holds the whole.
inline QStringList cutTexts(QWidget* window) {
  window->adjustSize();
  QApplication::processEvents();
  QStringList cut;
  for (const QLabel* label : window->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(window) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
    const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                        : label->sizeHint().width() <= label->width();
    if (!fits || !window->rect().contains(inWindow)) cut << label->objectName();
  }
  for (const ElidedLabel* line : window->findChildren<ElidedLabel*>()) {
    if (!line->isVisibleTo(window)) continue;
    if (line->shownText() != line->fullText() && line->toolTip() != line->fullText()) cut << line->objectName();
  }
  return cut;
}

inline std::vector<QWidget*> visibleTopLevels(const char* objectName) {
  std::vector<QWidget*> found;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String(objectName) && w->isVisible()) found.push_back(w);
  }
  return found;
}

}  // namespace quellmark::app::views_test
