/*
 * Builds a JSON snapshot of what the app shows (the model's phase and status, the tray icon and
 * its menu, and each visible window's named labels and buttons) and keeps it in one file while the
 * app runs. startStateReport starts this only when the environment names a file. It creates a
 * StateReport whose timer rebuilds the whole snapshot every kLookMs and compares it byte for byte
 * with the last one written. Only a changed snapshot replaces the file, and only a successful
 * replacement is remembered, so a failed write is retried on the next tick.
 */
#include "app/tools/state_report.h"

#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/qt/menu_bar.h"
#include "app/qt/model.h"

namespace quellmark::app {

namespace {

// Often enough that a test waiting on the file never waits long, rarely
// enough to cost nothing: the file is written only when it changes.
constexpr int kLookMs = 100;

// Gives a fixed snake_case word for each kind; a kind outside these cases gives an empty string,
// which is written as "".
QString phaseWord(const Phase& phase) {
  switch (phase.kind) {
    case Phase::Kind::off: return QStringLiteral("off");
    case Phase::Kind::needsApproval: return QStringLiteral("needs_approval");
    case Phase::Kind::starting: return QStringLiteral("starting");
    case Phase::Kind::needsFullDiskAccess: return QStringLiteral("needs_full_disk_access");
    case Phase::Kind::noFolders: return QStringLiteral("no_folders");
    case Phase::Kind::waitingForLogin: return QStringLiteral("waiting_for_login");
    case Phase::Kind::watching: return QStringLiteral("watching");
    case Phase::Kind::failed: return QStringLiteral("failed");
  }
  return {};
}

QString serviceWord(Service service) {
  switch (service) {
    case Service::unknown: return QStringLiteral("unknown");
    case Service::off: return QStringLiteral("off");
    case Service::needsApproval: return QStringLiteral("needs_approval");
    case Service::on: return QStringLiteral("on");
    case Service::unavailable: return QStringLiteral("unavailable");
  }
  return {};
}

// An absent value becomes JSON null rather than a missing key, so a reader always finds every key.
QJsonValue text(const std::optional<std::string>& value) {
  return value ? QJsonValue(QString::fromStdString(*value)) : QJsonValue();
}

// JSON numbers are doubles, so integers stay exact only up to 2^53.
QJsonValue number(const std::optional<std::int64_t>& value) {
  return value ? QJsonValue(static_cast<double>(*value)) : QJsonValue();
}

QJsonObject modelPart(const Model& model) {
  QJsonObject out;
  const Phase phase = model.phase();
  out[QStringLiteral("phase")] = phaseWord(phase);
  out[QStringLiteral("phase_message")] = QString::fromStdString(phase.message);
  out[QStringLiteral("service")] = serviceWord(model.service());
  out[QStringLiteral("notice")] = text(model.notice());
  out[QStringLiteral("reach_error")] = text(model.reachError());
  // Without a status, "state" is null and pending, recent and backups are empty arrays, so the
  // object keeps the same keys either way.
  const auto& status = model.status();
  out[QStringLiteral("state")] = status ? QJsonValue(QString::fromStdString(status->state)) : QJsonValue();
  QJsonArray pending, recent;
  if (status) {
    for (const PendingTrip& trip : status->pending) {
      pending.append(QJsonObject{{QStringLiteral("id"), static_cast<double>(trip.id)},
                                 {QStringLiteral("actor_label"), QString::fromStdString(trip.actorLabel)},
                                 {QStringLiteral("count"), static_cast<double>(trip.count)}});
    }
    for (const RecentTrip& trip : status->recent) {
      recent.append(QJsonObject{{QStringLiteral("id"), static_cast<double>(trip.id)},
                                {QStringLiteral("status"), QString::fromStdString(trip.status)},
                                {QStringLiteral("restored"), number(trip.restored)},
                                {QStringLiteral("not_restored"), number(trip.notRestored)}});
    }
  }
  QJsonArray backups;
  // Backups are optional within a status; having none and having an empty list both give [].
  if (status && status->backups) {
    for (const Backup& backup : *status->backups) {
      backups.append(QJsonObject{{QStringLiteral("root"), QString::fromStdString(backup.root)},
                                 {QStringLiteral("ts_ms"), number(backup.tsMs)},
                                 {QStringLiteral("complete"), backup.complete}});
    }
  }
  out[QStringLiteral("pending")] = pending;
  out[QStringLiteral("recent")] = recent;
  out[QStringLiteral("backups")] = backups;
  return out;
}

QJsonObject trayPart(const MenuBarExtra& extra) {
  QJsonObject out;
  out[QStringLiteral("attention")] = extra.showsAttention();
  out[QStringLiteral("panel_visible")] = extra.panel()->isVisible();
  // With no tray icon, "shown" is false and "tooltip" and "geometry" are left out.
  QSystemTrayIcon* tray = extra.tray();
  out[QStringLiteral("shown")] = tray != nullptr && tray->isVisible();
  if (tray) {
    out[QStringLiteral("tooltip")] = tray->toolTip();
    const QRect at = tray->geometry();
    out[QStringLiteral("geometry")] = QJsonArray{at.x(), at.y(), at.width(), at.height()};
  }
  QJsonArray menu;
  if (QMenu* items = extra.contextMenu()) {
    for (QAction* action : items->actions()) {
      // Only the texts of visible, non-separator actions are listed, in menu order.
      if (!action->isSeparator() && action->isVisible()) menu.append(action->text());
    }
  }
  out[QStringLiteral("menu")] = menu;
  return out;
}

// Every window on screen, by its object name and title, with the texts of
// the labels it shows and the buttons it offers (whether they take a click,
// and the screen point at their centre, where a pointer clicks them), by
// their object names.
QJsonArray windowsPart() {
  QJsonArray out;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    QJsonObject labels;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
      // Labels without an object name are skipped. Labels that share a name are gathered into one
      // array in findChildren order, e.g. two labels named "detail" showing "a" and "b" give
      // {"detail": ["a", "b"]}.
      if (label->objectName().isEmpty() || !label->isVisibleTo(window)) continue;
      QJsonArray texts = labels.value(label->objectName()).toArray();
      texts.append(label->text());
      labels[label->objectName()] = texts;
    }
    QJsonObject buttons;
    for (const QPushButton* button : window->findChildren<QPushButton*>()) {
      // A button counts as visible when it would be shown along with its window. Of several
      // buttons with one name, only the last one found is kept.
      if (button->objectName().isEmpty() || !button->isVisibleTo(window)) continue;
      // The centre is mapped to global screen coordinates, so a pointer can be moved there
      // directly.
      const QPoint centre = button->mapToGlobal(button->rect().center());
      buttons[button->objectName()] = QJsonObject{{QStringLiteral("enabled"), button->isEnabled()},
                                                  {QStringLiteral("x"), centre.x()},
                                                  {QStringLiteral("y"), centre.y()}};
    }
    out.append(QJsonObject{{QStringLiteral("name"), window->objectName()},
                           {QStringLiteral("title"), window->windowTitle()},
                           {QStringLiteral("labels"), labels},
                           {QStringLiteral("buttons"), buttons}});
  }
  return out;
}

class StateReport : public QObject {
 public:
  // Being parented to the model, the report is deleted along with it.
  StateReport(QString path, Model* model, MenuBarExtra* extra)
      : QObject(model), path_(std::move(path)), model_(model), extra_(extra) {
    timer_.setInterval(kLookMs);
    connect(&timer_, &QTimer::timeout, this, &StateReport::write);
    timer_.start();
    // Writing once at the start means the file exists before the first tick.
    write();
  }

 private:
  void write() {
    const QByteArray now = QJsonDocument(QJsonObject{{QStringLiteral("model"), modelPart(*model_)},
                                                     {QStringLiteral("tray"), trayPart(*extra_)},
                                                     {QStringLiteral("windows"), windowsPart()}})
                               .toJson(QJsonDocument::Compact);
    // An unchanged snapshot leaves the file untouched, so the file changes only when the shown
    // state does.
    if (now == written_) return;
    // Replaced whole, so that a reader never sees half of it.
    QSaveFile file(path_);
    // On any failure written_ is kept as it was, so the next tick tries again; the newline is
    // added to the file only and never stored.
    if (!file.open(QIODevice::WriteOnly) || file.write(now + '\n') < 0 || !file.commit()) return;
    written_ = now;
  }

  QString path_;
  Model* model_;
  MenuBarExtra* extra_;
  QTimer timer_;
  QByteArray written_;
};

}  // namespace

void startStateReport(Model* model, MenuBarExtra* extra) {
  const char* path = std::getenv("QUELLMARK_TEST_APP_STATE");
  // An unset or empty variable starts nothing.
  if (!path || !*path) return;
  // The pointer is not kept: the model, as the report's parent, owns it.
  new StateReport(QString::fromLocal8Bit(path), model, extra);
}

}  // namespace quellmark::app
