// The windows that ask the user what to do with a paused program, one per
// trip, and the controller that opens and closes them. A decision keeps the
// window open until the service carried it out: "Let it continue" may wait
// for the person's password, and a refusal stays on show with its reason.
// After "Stop it and undo its changes" the same window stays and reports
// what came back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <QPointer>
#include <QWidget>

#include "app/core/seams.h"
#include "app/qt/controllers.h"
#include "app/qt/view_data.h"
#include "app/qt/view_parts.h"

class QLabel;
class QShortcut;

namespace quellmark::app {

class Model;

class TripAlertView : public QWidget {
  Q_OBJECT

 public:
  // `trip` is copied: the decision texts keep the values of this moment.
  TripAlertView(Model* model, PendingTrip trip, const ViewContext& context);

  const PendingTrip& trip() const { return trip_; }
  // Once true, the window shows the result of the undo; it never goes back.
  bool undoing() const { return undoing_; }

 signals:
  // "Decide later" or "Close": the window should go, nothing is sent.
  void closeRequested();

 private:
  QWidget* buildDecision(const ViewContext& context);
  QWidget* buildResult();
  void choose(const char* choice);
  void startUndo();
  void refresh();
  void pressDefault();

  QPointer<Model> model_;
  PendingTrip trip_;
  bool undoing_ = false;

  QWidget* decision_ = nullptr;
  QWidget* result_ = nullptr;
  QWidget* choices_ = nullptr;
  QLabel* waiting_ = nullptr;
  QLabel* refusal_ = nullptr;
  QLabel* footer_ = nullptr;
  QLabel* resultIcon_ = nullptr;
  QLabel* resultTitle_ = nullptr;
  QLabel* resultSentence_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* progressText_ = nullptr;
  QLabel* missing_ = nullptr;
  QLabel* notice_ = nullptr;
  std::optional<AlertResult> shown_;
};

class AlertWindows final : public AlertController {
 public:
  // `model` is watched, not owned: the model owns this controller.
  AlertWindows(Model* model, ViewContext context, std::shared_ptr<AlertSound> sound);
  // Windows cannot outlive the controller that tracks them.
  ~AlertWindows() override;
  AlertWindows(const AlertWindows&) = delete;
  AlertWindows& operator=(const AlertWindows&) = delete;

  void show(const PendingTrip& trip) override;
  void closeAll(const std::set<std::int64_t>& keep) override;
  void beginResult(std::int64_t trip) override;
  void closeTrip(std::int64_t trip) override;

 private:
  friend class AlertWindowsPeer;

  QPointer<Model> model_;
  ViewContext context_;
  std::shared_ptr<AlertSound> sound_;
  // A window closed from its title bar is only hidden and stays here, so
  // the next show brings back the same window in the state it had.
  std::map<std::int64_t, QPointer<TripAlertView>> windows_;
  std::set<std::int64_t> showingResult_;
};

}  // namespace quellmark::app
