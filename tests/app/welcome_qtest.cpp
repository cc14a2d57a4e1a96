// The welcome window and the tray icon with its panel, driven through the
// model with a stand-in service.
#include "app/qt/welcome_window.h"

#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "app/qt/look.h"
#include "app/qt/menu_bar.h"
#include "app/qt/menu_view.h"
#include "tests/app/views_fixture.h"

namespace quellmark::app {

using namespace views_test;

namespace {

QWidget* welcomeWindow() {
  const auto windows = visibleTopLevels("welcome");
  return windows.size() == 1 ? windows.front() : nullptr;
}

}  // namespace

class WelcomeTest : public QObject {
  Q_OBJECT

 private slots:
  void buttonFollowsThePhase() {
    struct Case {
      const char* registration;
      const char* state;  // nothing: the service does not answer
      const char* label;
      Qt::Key key;
    };
    const Case cases[] = {
        {"enabled", "watching", "Done", Qt::Key_Return},
        {"not-registered", nullptr, "Close", Qt::Key_Escape},
        {"enabled", "no_folders", "Close", Qt::Key_Escape},
    };
    for (const Case& c : cases) {
      Fixture f;
      WelcomeWindow welcome(f.model.get(), f.context());
      f.scene(c.registration, c.state ? ClientResult<DaemonStatus>(statusIn(c.state)) : std::unexpected(kNotRunning));
      welcome.show();
      QWidget* w = welcomeWindow();
      QVERIFY(w);
      QCOMPARE(control<QPushButton>(w, "welcome.button")->text(), QString::fromLatin1(c.label));
      QVERIFY(QTest::qWaitForWindowActive(w, kPatienceMs));
      // The other key does nothing; the phase's key closes the window.
      QTest::keyClick(w, c.key == Qt::Key_Return ? Qt::Key_Escape : Qt::Key_Return);
      QVERIFY(w->isVisible());
      QTest::keyClick(w, c.key);
      QVERIFY(!w->isVisible());
    }
  }

  void oneWindowKeptForReuse() {
    Fixture f;
    f.scene("not-registered", std::unexpected(kNotRunning));
    WelcomeWindow welcome(f.model.get(), f.context());
    welcome.show();
    welcome.show();
    QPointer<QWidget> w = welcomeWindow();
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Quellmark"));
    QVERIFY(!(w->windowFlags() & Qt::WindowStaysOnTopHint));
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QCOMPARE(w->width(), 480);
    QCOMPARE(textOf(w, "welcome.title"), std::string("Set up Quellmark"));
    QCOMPARE(textOf(w, "setup.title"), std::string("Protection is off."));

    control<QPushButton>(w, "welcome.button")->click();
    QVERIFY(!w->isVisible());
    QTest::qWait(20);
    QVERIFY(w);  // hidden, not released

    // Brought back with what the model says now.
    f.scene("enabled", statusIn("watching"));
    welcome.show();
    QCOMPARE(welcomeWindow(), w.data());
    QCOMPARE(control<QPushButton>(w, "welcome.button")->text(), QStringLiteral("Done"));
    QCOMPARE(textOf(w, "setup.watching"), std::string("Protecting 0 folders"));
    w->close();
  }

  void showsTheNotice() {
    Fixture f;
    WelcomeWindow welcome(f.model.get(), f.context());
    f.seams.write("service.fail", "polkit said no");
    f.seams.write("service.on-register", "not-registered");
    welcome.show();
    QWidget* w = welcomeWindow();
    QVERIFY(!shows(w, "welcome.notice"));
    control<QPushButton>(w, "setup.turnOn")->click();
    QTRY_VERIFY_WITH_TIMEOUT(shows(w, "welcome.notice"), kPatienceMs);
    QCOMPARE(textOf(w, "welcome.notice"), std::string("macOS did not start the background service: polkit said no"));
    w->close();
  }

  void nothingOpensOnceTheModelIsGone() {
    Fixture f;
    WelcomeWindow welcome(f.model.get(), f.context());
    f.model.reset();
    welcome.show();
    QVERIFY(!welcomeWindow());
  }

  void trayIconWarnsWhileAProgramIsPaused() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), f.context(), true);
    QVERIFY(extra.tray()->isVisible());
    QVERIFY(!extra.showsAttention());
    QCOMPARE(extra.tray()->toolTip(), QStringLiteral("Quellmark"));

    DaemonStatus s = statusIn("watching");
    s.pending = {pausedTrip(7)};
    f.scene("enabled", s);
    QVERIFY(extra.showsAttention());
    QCOMPARE(extra.tray()->icon().cacheKey(), Icons::attention().cacheKey());
    QCOMPARE(extra.tray()->toolTip(), QStringLiteral("Quellmark paused a program"));

    // Unreachable: the normal icon, though the program may still be paused.
    f.scene("enabled", std::unexpected(kNotRunning));
    QVERIFY(!extra.showsAttention());
    QCOMPARE(extra.tray()->icon().cacheKey(), Icons::menu().cacheKey());

    // The icon opens the panel with the menu and closes it again.
    QVERIFY(!extra.panel()->isVisible());
    extra.togglePanel();
    QVERIFY(extra.panel()->isVisible());
    QCOMPARE(extra.panel()->windowType(), Qt::Popup);
    QCOMPARE(control(extra.panel(), "menu"), extra.menu());
    extra.togglePanel();
    QVERIFY(!extra.panel()->isVisible());

    QSignalSpy quit(&extra, &MenuBarExtra::quitRequested);
    control<QPushButton>(extra.menu(), "menu.quit")->click();
    QCOMPARE(quit.count(), 1);
  }

  void withoutATrayThePanelIsAWindow() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), f.context(), false);
    QVERIFY(!extra.tray());
    QVERIFY(extra.panel()->isVisible());
    QCOMPARE(extra.panel()->windowType(), Qt::Window);
    QCOMPARE(extra.panel()->windowTitle(), QStringLiteral("Quellmark"));
    // Its height follows the menu.
    DaemonStatus s = statusIn("watching");
    s.recent = {};
    f.scene("enabled", s);
    const int before = extra.panel()->height();
    s.pending = {pausedTrip(7), pausedTrip(8)};
    f.scene("enabled", s);
    QTRY_VERIFY_WITH_TIMEOUT(extra.panel()->height() > before, kPatienceMs);
  }

  // Trays that only ever open an icon's menu still reach everything.
  void trayIconHasAMenuOfItsOwn() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), f.context(), true);
    QMenu* menu = extra.contextMenu();
    QVERIFY(menu);
    QCOMPARE(extra.tray()->contextMenu(), menu);
    QStringList items;
    for (const QAction* a : menu->actions()) items << a->text();
    QCOMPARE(items, (QStringList{"Open Quellmark", "Turn on protection", "", "Quit Quellmark"}));

    auto* open = control<QAction>(menu, "trayMenu.open");
    auto* protection = control<QAction>(menu, "trayMenu.protection");
    open->trigger();
    QVERIFY(extra.panel()->isVisible());
    extra.togglePanel();

    // Off: it turns protection on, and the panel shows how that goes.
    protection->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(f.called("register service"), kPatienceMs);
    QVERIFY(extra.panel()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(protection->text(), QStringLiteral("Turn off protection"), kPatienceMs);
    f.scene("enabled", statusIn("watching"));
    protection->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(f.called("unregister service"), kPatienceMs);
    QTRY_COMPARE_WITH_TIMEOUT(protection->text(), QStringLiteral("Turn on protection"), kPatienceMs);
    QVERIFY(protection->isVisible());

    // A service started by hand is not the app's to turn off, and where
    // systemd does not run there is nothing to turn on: no entry for either.
    f.scene("not-registered", statusIn("watching"));
    QVERIFY(!protection->isVisible());
    f.scene("unavailable", std::unexpected(kNotRunning));
    QCOMPARE(f.model->phase().kind, Phase::Kind::off);
    QVERIFY(!protection->isVisible());
    f.scene("not-registered", std::unexpected(kNotRunning));
    QVERIFY(protection->isVisible());

    QSignalSpy quit(&extra, &MenuBarExtra::quitRequested);
    control<QAction>(menu, "trayMenu.quit")->trigger();
    QCOMPARE(quit.count(), 1);
  }

  // Without a tray the window is all there is of the app: closing it
  // minimises it, and a wake (a second start) brings it back.
  void withoutATrayClosingTheWindowKeepsAWayBack() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), f.context(), false);
    QVERIFY(!extra.contextMenu());
    QWidget* window = extra.panel();
    QVERIFY(window->isVisible());
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QVERIFY(window->windowState() & Qt::WindowMinimized);
    extra.bringForward();
    QVERIFY(window->isVisible());
    QVERIFY(!(window->windowState() & Qt::WindowMinimized));
  }

  // What changes while the panel is closed (here the card, rebuilt for
  // another phase) shows whole when it opens, from the icon or a wake.
  void thePanelOpensWithWhatChangedWhileItWasClosed() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), ViewContext{kHome, agoText, linuxWords(true)}, true);
    f.scene("enabled", statusIn("watching"));
    f.scene("unavailable", std::unexpected(kNotRunning));
    extra.togglePanel();
    QVERIFY(extra.panel()->isVisible());
    QCOMPARE(cutTexts(extra.panel()), QStringList());
    extra.togglePanel();
    f.scene("enabled", statusIn("watching"));
    extra.bringForward();
    QCOMPARE(cutTexts(extra.panel()), QStringList());
  }

  // With a tray the icon's panel comes forward under the icon.
  void aWakeOpensTheTrayPanel() {
    Fixture f;
    MenuBarExtra extra(f.model.get(), f.context(), true);
    QVERIFY(!extra.panel()->isVisible());
    extra.bringForward();
    QVERIFY(extra.panel()->isVisible());
    extra.bringForward();  // already open: stays open
    QVERIFY(extra.panel()->isVisible());
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::WelcomeTest)
#include "welcome_qtest.moc"
