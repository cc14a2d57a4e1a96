// The panel that drops down from the menu-bar icon, and the setup card it
// shares with the welcome window: what the app needs next, or what the
// service is doing once everything runs.
#pragma once

#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/qt/view_data.h"
#include "app/qt/view_parts.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quellmark::app {

class Model;

class SetupSteps : public QWidget {
  Q_OBJECT

 public:
  SetupSteps(Model* model, ViewContext context, QWidget* parent = nullptr);
  // Called by the view that holds the card, before it sizes itself.
  void refresh();

 private:
  void build(const SetupData& data);

  QPointer<Model> model_;
  ViewContext context_;
  std::optional<SetupData> shown_;
  QWidget* page_ = nullptr;
  // The texts that change within one phase.
  QLabel* watching_ = nullptr;
  QLabel* events_ = nullptr;
  QLabel* settings_ = nullptr;
  QLabel* dataFolder_ = nullptr;
  QLabel* failed_ = nullptr;
};

class PausedRowView;
class FolderRowView;
class RecentRowView;

class MenuView : public QWidget {
  Q_OBJECT

 public:
  MenuView(Model* model, ViewContext context, QWidget* parent = nullptr);
  ~MenuView() override;

 signals:
  void quitRequested();

 private:
  void refresh();

  QPointer<Model> model_;
  ViewContext context_;
  std::optional<MenuData> shown_;

  ElidedLabel* version_ = nullptr;
  SetupSteps* setup_ = nullptr;
  QWidget* pausedSection_ = nullptr;
  QVBoxLayout* pausedRows_ = nullptr;
  std::vector<PausedRowView*> paused_;
  QWidget* foldersSection_ = nullptr;
  QVBoxLayout* folderRows_ = nullptr;
  std::vector<FolderRowView*> folders_;
  QWidget* recentSection_ = nullptr;
  QVBoxLayout* recentRows_ = nullptr;
  std::vector<RecentRowView*> recent_;
  QLabel* notice_ = nullptr;
  QCheckBox* opensAtLogin_ = nullptr;
  QPushButton* turnOff_ = nullptr;
};

}  // namespace quellmark::app
