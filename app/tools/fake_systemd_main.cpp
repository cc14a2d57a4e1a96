// The stand-in systemd as a program of its own, for the virtual-desktop demo:
//
//   quellmark-fake-systemd STATE_FILE [DELAY_MS]
//
// It serves on the system bus, which DBUS_SYSTEM_BUS_ADDRESS points at a
// private one, until it is ended.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>

#include "app/tools/fake_systemd.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s STATE_FILE [DELAY_MS]\n", argv[0]);
    return 2;
  }
  const std::chrono::milliseconds delay(argc == 3 ? std::atoi(argv[2]) : 0);
  quellmark::app::FakeSystemd systemd(QString::fromLocal8Bit(argv[1]), delay);
  if (!systemd.serve(QDBusConnection::systemBus())) {
    std::fprintf(stderr, "could not serve on the system bus: %s\n",
                 QDBusConnection::systemBus().lastError().message().toLocal8Bit().constData());
    return 1;
  }
  return QCoreApplication::exec();
}
