// The app's presence in the desktop's panel: a tray icon that turns into a
// warning sign while a program is paused, the panel with the menu that drops
// down when it is clicked, and a short menu of its own for trays that only
// show menus (open, protection on or off, quit). Where the desktop has no
// tray, the panel is an ordinary window instead, open from the start;
// closing it minimises it, since without a tray there would be no way back
// to an app that keeps running.
#pragma once

#include <chrono>

#include <QFrame>
#include <QObject>
#include <QPointer>

#include "app/qt/view_parts.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quellmark::app {

class MenuView;
class Model;

class MenuBarExtra : public QObject {
  Q_OBJECT

 public:
  MenuBarExtra(Model* model, ViewContext context, bool useTray, QObject* parent = nullptr);
  ~MenuBarExtra() override;

  // Null where the desktop has no tray.
  QSystemTrayIcon* tray() const { return tray_; }
  // The window that holds the menu.
  QWidget* panel() const { return panel_; }
  MenuView* menu() const { return menu_; }
  // True while the icon shows the warning sign.
  bool showsAttention() const { return attention_; }

  // Opens the panel under the icon, or closes it when it is open.
  void togglePanel();
  // Brings the panel forward, open under the icon or as a window restored.
  void bringForward();
  // The tray icon's own menu; null without a tray.
  QMenu* contextMenu() const { return contextMenu_; }

 signals:
  void quitRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshIcon();
  void refreshContextMenu();
  void fitPanel();
  void placePanel();

  QPointer<Model> model_;
  QSystemTrayIcon* tray_ = nullptr;
  QFrame* panel_ = nullptr;
  MenuView* menu_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  QAction* protection_ = nullptr;
  bool attention_ = false;
  std::chrono::steady_clock::time_point hiddenAt_{};
};

}  // namespace quellmark::app
