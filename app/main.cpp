// A first entry for the app: the model with the Linux desktop seams and a
// panel icon that turns into the warning sign while a program is paused.
// The windows (alerts, menu, welcome) attach to the model here.
#include <memory>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/core/client.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/look.h"
#include "app/qt/model.h"

int main(int argc, char** argv) {
  using namespace quellmark::app;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quellmark"));
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string home = currentUserHome();
  Model::Deps deps;
  deps.client = std::make_shared<DaemonClient>();
  deps.daemon = std::make_shared<SystemdService>(defaultUnitFile());
  deps.mainApp = std::make_shared<AutostartItem>(defaultAutostartDir(home),
                                                 QApplication::applicationFilePath().toStdString());
  deps.settings = std::make_shared<NoSettingsPanes>();
  deps.revealer = std::make_shared<XdgRevealer>();
  deps.picker = std::make_shared<DialogFolderPicker>();
  deps.home = home;
  deps.enginePath = QUELLMARK_APP_ENGINE_PATH;
  deps.appPath = QApplication::applicationFilePath().toStdString();
  Model model(std::move(deps));

  QSystemTrayIcon tray(Icons::menu());
  tray.setToolTip(QString::fromUtf8(Icons::kMenuDescription));
  QMenu menu;
  menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
  tray.setContextMenu(&menu);
  QObject::connect(&model, &Model::statusChanged, &tray, [&] {
    const bool paused = model.status() && !model.status()->pending.empty();
    tray.setIcon(paused ? Icons::attention() : Icons::menu());
    tray.setToolTip(QString::fromUtf8(paused ? Icons::kAttentionDescription : Icons::kMenuDescription));
  });
  tray.show();

  model.start();
  return QApplication::exec();
}
