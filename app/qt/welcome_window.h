// The welcome window: what the app does, and the same setup card as the
// menu, shown at start until protection runs.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/qt/controllers.h"
#include "app/qt/view_parts.h"

class QLabel;
class QPushButton;
class QShortcut;

namespace quellmark::app {

class Model;
class SetupSteps;

class WelcomeView : public QWidget {
  Q_OBJECT

 public:
  WelcomeView(Model* model, const ViewContext& context, QWidget* parent = nullptr);

 private:
  void refresh();

  QPointer<Model> model_;
  SetupSteps* setup_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* button_ = nullptr;
  QShortcut* shortcut_ = nullptr;
};

class WelcomeWindow final : public WelcomeController {
 public:
  WelcomeWindow(Model* model, ViewContext context);
  ~WelcomeWindow() override;
  WelcomeWindow(const WelcomeWindow&) = delete;
  WelcomeWindow& operator=(const WelcomeWindow&) = delete;

  // Opens the window, or brings the one opened before back to the front.
  void show() override;

 private:
  friend class WelcomeWindowPeer;

  QPointer<Model> model_;
  ViewContext context_;
  // Kept after it is closed and reused by the next show.
  QPointer<WelcomeView> window_;
};

}  // namespace quellmark::app
