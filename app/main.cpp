// The menu-bar app: one model for the whole run, the icon in the desktop's
// tray with its panel, the alert windows of paused programs and the welcome
// window. The engine is installed beside this program, as the service the
// app registers runs it from there. One copy runs per user: a second start
// brings the first one's panel forward and ends.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QSystemTrayIcon>

#include "app/core/ago.h"
#include "app/core/client.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/alert_window.h"
#include "app/qt/look.h"
#include "app/qt/menu_bar.h"
#include "app/qt/model.h"
#include "app/qt/single_instance.h"
#include "app/qt/welcome_window.h"
#include "app/tools/state_report.h"
#include "platform/programs.h"

int main(int argc, char** argv) {
  using namespace quellmark::app;
  quellmark::Result<int> qtArgc = prepareSetgidRun(argc, argv);
  if (!qtArgc) {
    std::fprintf(stderr, "Quellmark: %s\n", qtArgc.error().alternate().c_str());
    return 2;
  }
  QApplication app(*qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("Quellmark"));
  QApplication::setDesktopFileName(QStringLiteral("quellmark"));
  QApplication::setWindowIcon(Icons::app());
  // The app lives in the tray: closing its last window must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance(SingleInstance::nameFor(::getuid()));
  if (!instance.claim()) {
    if (instance.wakeFirst()) return 0;
    std::fprintf(stderr, "Quellmark is already running but does not answer.\n");
    return 1;
  }

  const std::string home = currentUserHome();
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  // The engine beside the app is the one the service runs and the one shown.
  const std::string engine =
      QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("quellmark-engine")).toStdString();
  Model::Deps deps;
  deps.client = std::make_shared<DaemonClient>(
      quellmark::platform::program_path(quellmark::platform::Program::AppSocket), DaemonClient::kTimeout);
  deps.daemon = std::make_shared<SystemdService>(defaultUnitFile(), engine);
  deps.mainApp =
      std::make_shared<AutostartItem>(defaultAutostartDir(home), QApplication::applicationFilePath().toStdString(),
                                      installedDesktopEntry(QUELLMARK_ENTRY_FROM_APP));
  deps.settings = std::make_shared<NoSettingsPanes>();
  deps.revealer = std::make_shared<XdgRevealer>();
  deps.picker = std::make_shared<DialogFolderPicker>(home);
  deps.user = currentUser();
  deps.home = home;
  deps.enginePath = engine;
  deps.appPath = QApplication::applicationFilePath().toStdString();
  deps.words = linuxWords(tray);
  Model model(std::move(deps));

  const ViewContext context{home, [](std::int64_t ms) { return ago(ms); }, linuxWords(tray)};
  model.setAlertController(std::make_unique<AlertWindows>(&model, context, std::make_shared<BeepSound>()));
  model.setWelcomeController(std::make_unique<WelcomeWindow>(&model, context));

  MenuBarExtra extra(&model, context, tray);
  QObject::connect(&extra, &MenuBarExtra::quitRequested, &app, &QApplication::quit);
  QObject::connect(&instance, &SingleInstance::wakeRequested, &extra, &MenuBarExtra::bringForward);

  startStateReport(&model, &extra);
  model.start();
  return QApplication::exec();
}
