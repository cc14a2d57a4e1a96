// A stand-in for the one part of systemd's D-Bus interface the app asks:
// the Manager's GetUnitFileState. It answers from a file read anew for every
// question, after an optional delay, so a test or a demo can play a slow or
// changing systemd on a private bus.
//
//   the file holds  the answer
//   a state word    that word ("enabled", "linked", "masked", ...)
//   "error NAME"    a D-Bus error of that name
//   (missing)       the error systemd gives for an unknown unit file
#pragma once

#include <chrono>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

namespace quellmark::app {

class FakeSystemd : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")

 public:
  FakeSystemd(QString stateFile, std::chrono::milliseconds delay, QObject* parent = nullptr);

  // Takes systemd's name on `bus` and serves its manager object; false when
  // either is refused.
  bool serve(QDBusConnection bus);

  // How many questions arrived.
  int asked() const { return asked_; }

 public slots:
  QString GetUnitFileState(const QString& unit);

 private:
  QString stateFile_;
  std::chrono::milliseconds delay_;
  int asked_ = 0;
};

}  // namespace quellmark::app
