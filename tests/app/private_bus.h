// A D-Bus message bus of the test's own, listening in the test's folder:
// stand-ins take well-known names on it (systemd's, for one) without
// touching the machine's buses. Ended with the object.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QtTest>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

class PrivateBus {
 public:
  explicit PrivateBus(const testing::TempDir& dir) {
    // A bus that lets everyone own any name and call anyone.
    const std::string config =
        dir.write("bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>custom</type>\n"
                  "  <listen>unix:path=" +
                      dir / "bus" +
                      "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                      "</busconfig>\n");
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--config-file=") + QString::fromStdString(config), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address")});
    daemon_.start();
    if (daemon_.waitForStarted() && daemon_.waitForReadyRead(testing::kPatienceMs)) {
      address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }

  // A connection of this process to the bus, under a name of its own.
  QDBusConnection connect(const QString& name) {
    names_.append(name + address_);
    return QDBusConnection::connectToBus(address_, names_.back());
  }

 private:
  QProcess daemon_;
  QString address_;
  QStringList names_;
};

}  // namespace quellmark::app
