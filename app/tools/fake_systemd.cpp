/*
 * Answers GetUnitFileState on a D-Bus connection from a file read on every call, holding each
 * reply back by a fixed delay. serve must succeed before calls arrive. Each call counts itself,
 * builds a reply or an error from the file, and returns at once, while a timer sends the answer
 * later.
 */
#include "app/tools/fake_systemd.h"

#include <QDBusMessage>
#include <QFile>
#include <QTimer>

namespace quellmark::app {

FakeSystemd::FakeSystemd(QString stateFile, std::chrono::milliseconds delay, QObject* parent)
    : QObject(parent), stateFile_(std::move(stateFile)), delay_(delay) {}

bool FakeSystemd::serve(QDBusConnection bus) {
  return bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), this, QDBusConnection::ExportAllSlots) &&
         bus.registerService(QStringLiteral("org.freedesktop.systemd1"));
}

QString FakeSystemd::GetUnitFileState(const QString& unit) {
  ++asked_;
  QDBusMessage reply;
  QFile file(stateFile_);
  if (!file.open(QIODevice::ReadOnly)) {
    reply = message().createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.FileNotFound"),
                                       QStringLiteral("No such file or directory: %1").arg(unit));
  } else if (const QString state = QString::fromUtf8(file.readAll()).trimmed();
             state.startsWith(QStringLiteral("error "))) {
    // Everything after the six characters of "error " is the error name: "error org.example.Bad"
    // gives an error named org.example.Bad.
    reply = message().createErrorReply(state.mid(6), QStringLiteral("stand-in error"));
  } else {
    reply = message().createReply(state);
  }
  // The answer goes out later, from the event loop: meanwhile this stand-in
  // keeps serving, like a systemd that is merely slow.
  setDelayedReply(true);
  // The connection is captured by value because the call's context is gone once the slot returns;
  // the empty return value is not sent.
  QTimer::singleShot(delay_, this, [bus = connection(), reply] { bus.send(reply); });
  return {};
}

}  // namespace quellmark::app
