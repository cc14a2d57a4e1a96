// Renders the app's windows into PNG files, with a stand-in service, the
// file-backed desktop seams, the Linux wording and a frozen clock, so the
// pictures change only when the views do:
//
//   quellmark-screenshots <output folder>
//
// It writes the menu in every phase and fully loaded, the welcome window,
// and the alert window in each of its states, once in the desktop's light
// colours and once ("dark-") in dark ones; the menu and the alert with
// overlong names from outside ("-long-names"); the tray icon's own menu; and
// the icons at 22, 44 and 64 pixels, alone and on a light and a dark panel.
// It prints each file's name.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <unicode/locid.h>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QThread>

#include "app/core/ago.h"
#include "app/core/fake_platform.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/alert_window.h"
#include "app/qt/look.h"
#include "app/qt/menu_bar.h"
#include "app/qt/menu_view.h"
#include "app/qt/model.h"
#include "app/qt/welcome_window.h"
#include "app/tools/stand_in_client.h"

namespace quellmark::app {
namespace {

// 2026-03-02 10:00:00 UTC: every relative time is measured from here.
constexpr std::int64_t kNowMs = 1772445600000;
constexpr std::int64_t kMinute = 60 * 1000;
constexpr const char* kHome = "/home/ann";
// How long the harness waits for the app before it gives up.
constexpr std::chrono::seconds kPatience{60};

class Harness {
 public:
  // Every picture's name begins with `prefix`.
  Harness(const QString& out, QString prefix) : out_(out), prefix_(std::move(prefix)) {
    seams_ = seamsDir_.path().toStdString();
    Model::Deps deps;
    deps.client = client_;
    deps.daemon = std::make_shared<FakeAppService>(seams_, "service");
    deps.mainApp = std::make_shared<FakeAppService>(seams_, "login-item");
    deps.settings = std::make_shared<FakeSettingsPanes>(seams_);
    deps.revealer = std::make_shared<FakeRevealer>(seams_);
    deps.picker = std::make_shared<FakeFolderPicker>(seams_);
    deps.user = AppUser{1000, "ann"};
    deps.home = seams_;
    deps.enginePath = "/usr/libexec/quellmark/quellmark-engine";
    deps.appPath = "/usr/libexec/quellmark/quellmark";
    deps.clock = [this] { return Model::Clock::time_point() + std::chrono::hours(1) + elapsed_; };
    deps.pollInterval = std::chrono::hours(1);
    deps.words = linuxWords(true);
    model_ = std::make_unique<Model>(std::move(deps));
    context_ = ViewContext{kHome, [](std::int64_t ms) { return agoAt(ms, kNowMs, "en_US"); }, linuxWords(true)};
    model_->setAlertController(std::make_unique<AlertWindows>(model_.get(), context_, nullptr));
    QObject::connect(model_.get(), &Model::reachErrorChanged, [this] {
      ++applied_;
      appliedGeneration_ = client_->servedGeneration();
    });
  }

  bool ok() const { return ok_; }

  // The service registered (or not) and answering `status` (or failing).
  void scene(const char* registration, ClientResult<DaemonStatus> status, bool opensAtLogin = false) {
    write("service", registration);
    write("login-item", opensAtLogin ? "enabled" : "not-registered");
    client_->answer(std::move(status));
    model_->refreshService();
    pollOnce();
  }

  // A poll that carries the stand-in's current answer, taken in by the
  // model. A poll already under way (the one after a decision) may carry an
  // older answer: polls follow until one carries this one.
  void pollOnce() {
    const int before = applied_;
    const std::uint64_t want = client_->generation();
    waitUntil("the app to take in the scene's status", [&] {
      if (applied_ > before && appliedGeneration_ == want) return true;
      model_->poll();
      return false;
    });
    settle();
  }

  // Turns the event loop until `done` holds. A loaded machine may take many
  // turns; only a hung app reaches the limit, which fails the run naming
  // what it waited for.
  template <typename Pred>
  bool waitUntil(const char* what, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "gave up waiting for %s\n", what);
        ok_ = false;
        return false;
      }
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    return true;
  }

  void advance(std::chrono::milliseconds by) { elapsed_ += by; }
  Model& model() { return *model_; }
  const ViewContext& context() const { return context_; }
  StandInClient& client() { return *client_; }

  void save(QWidget* window, const char* name) {
    if (!window) {
      std::fprintf(stderr, "no window to picture as %s\n", name);
      ok_ = false;
      return;
    }
    settle();
    saveImage(window->grab().toImage(), name);
  }

  void saveImage(const QImage& image, const char* name) {
    const QString path = QDir(out_).filePath(prefix_ + QString::fromLatin1(name) + QStringLiteral(".png"));
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "could not write %s\n", path.toLocal8Bit().constData());
      ok_ = false;
      return;
    }
    std::printf("%s\n", path.toLocal8Bit().constData());
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

 private:
  void write(const char* name, const char* text) { std::ofstream(seams_ + "/" + name, std::ios::trunc) << text; }

  QString out_;
  QString prefix_;
  QTemporaryDir seamsDir_;
  std::string seams_;
  std::shared_ptr<StandInClient> client_ = std::make_shared<StandInClient>();
  std::chrono::milliseconds elapsed_{0};
  std::unique_ptr<Model> model_;
  ViewContext context_;
  bool ok_ = true;
  // Statuses the model took in, and the stand-in's generation of the last.
  int applied_ = 0;
  std::uint64_t appliedGeneration_ = 0;
};

DaemonStatus statusIn(const char* state) {
  DaemonStatus s;
  s.ok = true;
  s.version = "0.2.1";
  s.state = state;
  s.user = "ann";
  s.uid = 1000;
  s.mode = "protect";
  s.sensor = "eslogger";
  s.sinceMs = kNowMs - 3 * 60 * kMinute;
  s.events = 1041077;
  s.recorded = 12906;
  s.thresholds = Thresholds{10, 50, 100};
  return s;
}

const Failure kNotRunning{"Quellmark's background service is not running.", true};

PendingTrip agentTrip() {
  PendingTrip t;
  t.id = 42;
  t.tsMs = kNowMs - 2 * kMinute;
  t.actorLabel = "Claude Code";
  t.actorPid = 4711;
  t.command = "rm";
  t.reason = "mass_delete";
  t.count = 50;
  t.windowSecs = 10;
  t.samples = {std::string(kHome) +
                   "/Projects/shop/src/checkout/providers/payments/stripe/webhooks/payment_provider_configuration.ts",
               std::string(kHome) + "/Projects/shop/src/cart.ts", "/srv/www/shop/README.md"};
  t.paused = {4711, 4790, 4791};
  return t;
}

DaemonStatus loaded() {
  DaemonStatus s = statusIn("watching");
  s.protectedRoots = {std::string(kHome) + "/Projects", std::string(kHome) + "/Developer/very/deep/folder/of/work",
                      "/srv/www", "/opt/new"};
  s.pending = {agentTrip()};
  PendingTrip script = agentTrip();
  script.id = 43;
  script.actorLabel = "python3";
  script.reason = "mass_rename";
  script.count = 120;
  s.pending.push_back(script);
  const char* statuses[] = {"paused", "undone", "resumed", "stopped", "observed", "leave"};
  for (int i = 0; i < 6; ++i) {
    RecentTrip r;
    r.id = 43 - i;
    r.tsMs = kNowMs - (i + 1) * 47 * kMinute;
    r.actorLabel = i % 2 ? "codex" : "Claude Code";
    r.command = "rm";
    r.reason = i == 2 ? "mass_rename" : "mass_delete";
    r.count = 50 + i;
    r.status = statuses[i];
    if (i == 1) {
      r.restored = 48;
      r.notRestored = 2;
    }
    s.recent.push_back(r);
  }
  s.backups = std::vector<Backup>{{s.protectedRoots[0], kNowMs - 5 * kMinute, true},
                                  {s.protectedRoots[1], kNowMs - 90 * kMinute, false},
                                  {s.protectedRoots[2], std::nullopt, true}};
  return s;
}

QWidget* shownTopLevel(const char* objectName) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String(objectName) && w->isVisible()) return w;
  }
  return nullptr;
}

// A window opens once the model has taken in the status, which on a loaded
// machine may be a few turns of the event loop after the poll returns.
QWidget* topLevel(Harness& h, const char* objectName) {
  const std::string what = std::string("the window ") + objectName;
  h.waitUntil(what.c_str(), [&] { return shownTopLevel(objectName) != nullptr; });
  return shownTopLevel(objectName);
}

// What the service reports when outside names run long: a 90-character
// program name, sixteen paused processes, a deep folder.
PendingTrip longTrip() {
  PendingTrip t = agentTrip();
  t.id = 90;
  t.actorLabel = "/usr/lib/node_modules/@anthropic-ai/claude-code/node_modules/.bin/claude-code-agent-runner";
  t.command = "node_modules_cleanup_helper_with_a_very_long_name";
  t.paused.clear();
  for (std::int32_t pid = 400101; pid <= 400116; ++pid) t.paused.push_back(pid);
  t.samples = {std::string(kHome) +
                   "/Projects/monorepo/packages/frontend/src/components/checkout/providers/"
                   "payments/stripe/webhooks/payment_provider_configuration.test.ts",
               std::string(kHome) + "/Projects/monorepo/README.md"};
  return t;
}

DaemonStatus longStatus() {
  DaemonStatus s = statusIn("watching");
  s.version = "0.2.1+debian12.build.20260302.very.long.version.text";
  s.protectedRoots = {std::string(kHome) + "/Projects/clients/acme-corporation/monorepo/packages/frontend/src",
                      "/srv/www"};
  s.pending = {longTrip()};
  RecentTrip r;
  r.id = 89;
  r.tsMs = kNowMs - 9 * kMinute;
  r.actorLabel = longTrip().actorLabel;
  r.command = "rm";
  r.reason = "mass_delete";
  r.count = 1200;
  r.status = "undone";
  r.restored = 1200;
  r.notRestored = 0;
  s.recent = {r};
  s.backups = std::vector<Backup>{{s.protectedRoots[0], kNowMs - 3 * kMinute, true}};
  return s;
}

int renderLongNames(const QString& out, const QString& prefix) {
  Harness h(out, prefix);
  MenuView menu(&h.model(), h.context());
  menu.show();
  h.scene("enabled", longStatus());
  QWidget* alert = topLevel(h, "tripAlert");
  if (!alert) {
    std::fprintf(stderr, "no alert window for the long names\n");
    return 1;
  }
  h.save(&menu, "menu-long-names");
  h.save(alert, "alert-long-names");
  alert->findChild<QPushButton*>(QStringLiteral("alert.undo"))->click();
  DaemonStatus after = longStatus();
  after.pending.clear();
  after.recent.front().id = longTrip().id;
  after.recent.front().restored = 1187;
  after.recent.front().notRestored = 13;
  h.scene("enabled", after);
  h.save(alert, "alert-long-names-undone");
  alert->findChild<QPushButton*>(QStringLiteral("alert.close"))->click();
  Harness::settle();

  // The tray icon's own menu, as a tray that shows only menus opens it.
  MenuBarExtra extra(&h.model(), h.context(), true);
  extra.contextMenu()->adjustSize();
  h.save(extra.contextMenu(), "tray-menu");
  return h.ok() ? 0 : 1;
}

// The three icons at 22, 44 and 64 pixels, each alone, and together on a
// light and a dark panel, where the panel's shield must read on both.
int renderIcons(const QString& out) {
  Harness h(out, QString());
  const std::pair<const char*, const QIcon*> icons[] = {
      {"menu", &Icons::menu()}, {"paused", &Icons::attention()}, {"app", &Icons::app()}};
  const int sides[] = {22, 44, 64};
  for (const auto& [name, icon] : icons) {
    for (const int side : sides) {
      const std::string file = std::string("icon-") + name + "-" + std::to_string(side);
      h.saveImage(icon->pixmap(QSize(side, side)).toImage(), file.c_str());
    }
  }
  for (const auto& [name, panel] : {std::pair{"icons-light-panel", QColor(0xf2, 0xf2, 0xf2)},
                                    std::pair{"icons-dark-panel", QColor(0x30, 0x30, 0x30)}}) {
    QImage strip(3 * (22 + 44 + 64 + 4 * 12), 64 + 24, QImage::Format_ARGB32);
    strip.fill(panel);
    QPainter p(&strip);
    int x = 12;
    for (const auto& [iconName, icon] : icons) {
      for (const int side : sides) {
        p.drawPixmap(x, 12 + (64 - side) / 2, icon->pixmap(QSize(side, side)));
        x += side + 12;
      }
      x += 12;
    }
    p.end();
    h.saveImage(strip, name);
  }
  return h.ok() ? 0 : 1;
}

int renderScenes(const QString& out, const QString& prefix) {
  Harness h(out, prefix);
  MenuView menu(&h.model(), h.context());
  menu.show();

  // The phases the service's silence leaves to the registration, then those
  // its answer decides; "by hand": where no systemd could start it.
  struct PhaseScene {
    const char* name;
    const char* registration;
    const char* state;  // nothing: the service does not answer
  };
  const PhaseScene phases[] = {
      {"menu-off", "not-registered", nullptr},
      {"menu-off-by-hand", "unavailable", nullptr},
      {"menu-needs-approval", "requires-approval", nullptr},
      {"menu-starting", "enabled", "starting"},
      {"menu-needs-full-disk-access", "enabled", "needs_full_disk_access"},
      {"menu-no-folders", "enabled", "no_folders"},
      {"menu-waiting-for-login", "enabled", "waiting_for_login"},
  };
  for (const PhaseScene& p : phases) {
    h.scene(p.registration, p.state ? ClientResult<DaemonStatus>(statusIn(p.state)) : std::unexpected(kNotRunning));
    h.save(&menu, p.name);
  }

  DaemonStatus watching = statusIn("watching");
  watching.protectedRoots = {std::string(kHome) + "/Projects"};
  watching.backups = std::vector<Backup>{{watching.protectedRoots[0], kNowMs - 4 * kMinute, true}};
  h.scene("enabled", watching);
  h.save(&menu, "menu-watching");
  // Started by hand, with no systemd to ask: protection is on all the same.
  h.scene("unavailable", watching);
  h.save(&menu, "menu-watching-by-hand");

  // Failed: the service stopped answering longer ago than its grace period.
  h.scene("enabled", std::unexpected(kNotRunning));
  h.advance(std::chrono::seconds(21));
  h.pollOnce();
  h.save(&menu, "menu-failed");

  // Fully loaded: paused programs, folders in each backup state, more recent
  // trips than are listed, and a notice.
  h.scene("enabled", loaded(), true);
  h.model().alerts().closeAll({});
  h.model().turnOff();  // refused while programs are paused
  h.save(&menu, "menu-loaded");
  menu.hide();

  // The welcome window before protection runs and once it does.
  WelcomeWindow welcome(&h.model(), h.context());
  h.scene("not-registered", std::unexpected(kNotRunning));
  welcome.show();
  h.save(topLevel(h, "welcome"), "welcome-off");
  h.scene("unavailable", std::unexpected(kNotRunning));
  h.save(topLevel(h, "welcome"), "welcome-off-by-hand");
  h.scene("enabled", watching);
  h.save(topLevel(h, "welcome"), "welcome-watching");
  topLevel(h, "welcome")->close();

  // One alert window per state, each for a trip of its own: the model
  // announces a trip only once.
  struct AlertScene {
    std::int64_t id;
    std::optional<std::int64_t> restored;
    std::optional<std::int64_t> notRestored;
    bool refused;
    const char* name;
  };
  const AlertScene alerts[] = {
      {50, std::nullopt, std::nullopt, false, "alert-undoing"},
      {51, 50, 0, false, "alert-undone"},
      {52, 47, 3, false, "alert-partly-undone"},
      {53, std::nullopt, std::nullopt, true, "alert-undo-refused"},
  };
  bool decisionSaved = false;
  for (const AlertScene& a : alerts) {
    DaemonStatus paused = watching;
    PendingTrip trip = agentTrip();
    trip.id = a.id;
    paused.pending = {trip};
    h.scene("enabled", paused);
    QWidget* window = topLevel(h, "tripAlert");
    if (!window) {
      std::fprintf(stderr, "no alert window for trip %lld\n", static_cast<long long>(a.id));
      return 1;
    }
    if (!decisionSaved) {
      h.save(window, "alert-decision");
      decisionSaved = true;
    }
    if (a.refused) h.client().answerDecide(std::unexpected(Failure{"The request was refused.", false}));
    window->findChild<QPushButton*>(QStringLiteral("alert.undo"))->click();
    if (a.refused) h.waitUntil("the notice of the refused undo", [&] { return h.model().notice().has_value(); });
    DaemonStatus after = watching;
    RecentTrip done;
    done.id = a.id;
    done.tsMs = trip.tsMs;
    done.actorLabel = trip.actorLabel;
    done.command = trip.command;
    done.reason = trip.reason;
    done.count = trip.count;
    done.status = a.restored ? "undone" : "stopped";
    done.restored = a.restored;
    done.notRestored = a.notRestored;
    after.recent = {done};
    h.scene("enabled", after);
    h.save(window, a.name);
    h.client().answerDecide({});
    window->findChild<QPushButton*>(QStringLiteral("alert.close"))->click();
    Harness::settle();
  }
  // "Let it continue" refused: the alert stays, saying why.
  DaemonStatus paused = watching;
  PendingTrip trip = agentTrip();
  trip.id = 60;
  paused.pending = {trip};
  h.scene("enabled", paused);
  if (QWidget* window = topLevel(h, "tripAlert")) {
    h.client().answerDecide(std::unexpected(
        Failure{"Quellmark did not let the program continue: your password was not accepted. It stays paused: choose "
                "again to retry, or stop it.",
                false}));
    window->findChild<QPushButton*>(QStringLiteral("alert.resume"))->click();
    h.waitUntil("the refusal", [&] { return h.model().decision(60) && h.model().decision(60)->refusal; });
    Harness::settle();
    h.save(window, "alert-refused");
    h.client().answerDecide({});
    window->findChild<QPushButton*>(QStringLiteral("alert.later"))->click();
    Harness::settle();
  } else {
    std::fprintf(stderr, "no alert window for trip 60\n");
    return 1;
  }
  return h.ok() ? 0 : 1;
}

// Dark colours as a dark desktop theme gives them.
QPalette darkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2b), text(0xe8, 0xe8, 0xe8), base(0x1f, 0x1f, 0x1f), button(0x3a, 0x3a, 0x3a);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Link, QColor(0x7a, 0xb4, 0xff));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x6f, 0xb8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(0x55, 0x55, 0x55));
  p.setColor(QPalette::Midlight, QColor(0x48, 0x48, 0x48));
  p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
  p.setColor(QPalette::Dark, QColor(0x1a, 0x1a, 0x1a));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
  return p;
}

int run(const QString& out) {
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "could not create %s\n", out.toLocal8Bit().constData());
    return 1;
  }
  // The same style in both runs, so only the colours differ.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  int failed = renderScenes(out, QString()) | renderLongNames(out, QString()) | renderIcons(out);
  QApplication::setPalette(darkPalette());
  failed |= renderScenes(out, QStringLiteral("dark-")) | renderLongNames(out, QStringLiteral("dark-"));
  return failed;
}

}  // namespace
}  // namespace quellmark::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quellmark"));
  QApplication::setWindowIcon(quellmark::app::Icons::app());
  // Numbers in the pictures as in an English desktop's, whatever this one's.
  UErrorCode err = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), err);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  return quellmark::app::run(QString::fromLocal8Bit(argv[1]));
}
