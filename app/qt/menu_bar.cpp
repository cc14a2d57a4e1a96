#include "app/qt/menu_bar.h"

#include <algorithm>

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/qt/look.h"
#include "app/qt/menu_view.h"
#include "app/qt/model.h"

namespace quellmark::app {

namespace {

// A click on the icon while the panel is open first closes the panel (a
// click outside a popup) and then reaches the icon: it must not reopen it.
constexpr std::chrono::milliseconds kReopenGuard{300};

}  // namespace

MenuBarExtra::MenuBarExtra(Model* model, ViewContext context, bool useTray, QObject* parent)
    : QObject(parent), model_(model) {
  panel_ = new QFrame;
  panel_->setObjectName(QStringLiteral("menuPanel"));
  auto* layout = new QVBoxLayout(panel_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  menu_ = new MenuView(model, std::move(context));
  layout->addWidget(menu_);
  connect(menu_, &MenuView::quitRequested, this, &MenuBarExtra::quitRequested);

  if (useTray) {
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    panel_->setFrameShape(QFrame::StyledPanel);
    panel_->installEventFilter(this);
    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QStringLiteral("tray"));
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) togglePanel();
    });
    // Some trays only ever show an icon's menu; this one reaches everything.
    contextMenu_ = new QMenu;
    contextMenu_->setObjectName(QStringLiteral("trayMenu"));
    QAction* open = contextMenu_->addAction(tr("Open Quellmark"));
    open->setObjectName(QStringLiteral("trayMenu.open"));
    connect(open, &QAction::triggered, this, &MenuBarExtra::bringForward);
    protection_ = contextMenu_->addAction(QString());
    protection_->setObjectName(QStringLiteral("trayMenu.protection"));
    connect(protection_, &QAction::triggered, this, [this] {
      if (!model_) return;
      if (protectionRequested(model_->service())) {
        model_->turnOff();
      } else {
        model_->turnOn();
      }
      // What follows (approval, a notice) shows in the panel.
      bringForward();
    });
    contextMenu_->addSeparator();
    QAction* quit = contextMenu_->addAction(tr("Quit Quellmark"));
    quit->setObjectName(QStringLiteral("trayMenu.quit"));
    connect(quit, &QAction::triggered, this, &MenuBarExtra::quitRequested);
    tray_->setContextMenu(contextMenu_);
  } else {
    panel_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint);
    panel_->setWindowTitle(QStringLiteral("Quellmark"));
    panel_->setWindowIcon(Icons::app());
    panel_->installEventFilter(this);
  }

  if (model_) {
    connect(model_, &Model::statusChanged, this, &MenuBarExtra::refreshIcon);
    // The phase follows the status as much as the registration.
    connect(model_, &Model::changed, this, &MenuBarExtra::refreshContextMenu);
  }
  refreshIcon();
  refreshContextMenu();
  if (tray_) {
    tray_->show();
  } else {
    panel_->adjustSize();
    panel_->show();
  }
}

MenuBarExtra::~MenuBarExtra() {
  delete contextMenu_;
  delete panel_;
}

void MenuBarExtra::refreshContextMenu() {
  if (!protection_) return;
  // Protection that runs without the system's registration (the service
  // started by hand) is not the app's to turn off, and where the system
  // cannot start the service the panel says how to: neither has an entry.
  const bool registered = model_ && protectionRequested(model_->service());
  const bool canTurnOn =
      model_ && model_->service() != Service::unavailable && model_->phase().kind == Phase::Kind::off;
  protection_->setText(registered ? tr("Turn off protection") : tr("Turn on protection"));
  protection_->setVisible(registered || canTurnOn);
}

void MenuBarExtra::refreshIcon() {
  const bool paused = model_ && model_->status() && !model_->status()->pending.empty();
  attention_ = paused;
  if (!tray_) return;
  tray_->setIcon(paused ? Icons::attention() : Icons::menu());
  tray_->setToolTip(QString::fromUtf8(paused ? Icons::kAttentionDescription : Icons::kMenuDescription));
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_ && event->type() == QEvent::Hide) hiddenAt_ = std::chrono::steady_clock::now();
  // Without a tray the window is the app: closed, it stays in the task bar.
  if (watched == panel_ && !tray_ && event->type() == QEvent::Close) {
    event->ignore();
    panel_->showMinimized();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void MenuBarExtra::fitPanel() {
  // The panel's fixed size follows the menu only when its layout runs,
  // which a hidden window never asks for.
  panel_->layout()->activate();
  panel_->adjustSize();
}

void MenuBarExtra::bringForward() {
  if (tray_) {
    if (!panel_->isVisible()) {
      fitPanel();
      placePanel();
    }
    panel_->show();
  } else {
    panel_->showNormal();
  }
  panel_->raise();
  panel_->activateWindow();
}

void MenuBarExtra::togglePanel() {
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  if (tray_ && std::chrono::steady_clock::now() - hiddenAt_ < kReopenGuard) return;
  fitPanel();
  placePanel();
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void MenuBarExtra::placePanel() {
  if (!tray_) return;
  QRect anchor = tray_->geometry();
  if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize size = panel_->size();
  int x = anchor.center().x() - size.width() / 2;
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  // Below an icon in a top panel, above one in a bottom panel.
  int y = anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - 4 - size.height();
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  panel_->move(x, y);
}

}  // namespace quellmark::app
