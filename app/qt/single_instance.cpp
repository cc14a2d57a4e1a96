#include "app/qt/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace quellmark::app {

namespace {

constexpr int kWakeWaitMs = 3000;
constexpr QByteArrayView kWake = "show\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), lock_(QDir(folder_).filePath(QStringLiteral("quellmark-app.lock"))) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      // Whatever a later copy says, it means "come forward"; only the user
      // can reach this socket.
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        peer->readAll();
        peer->disconnectFromServer();
        emit wakeRequested();
      });
    }
  });
}

QString SingleInstance::socketPath() const { return QDir(folder_).filePath(QStringLiteral("quellmark-app.sock")); }

QString SingleInstance::defaultFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

bool SingleInstance::claim() {
  if (folder_.isEmpty() || !lock_.tryLock(0)) return false;
  // The lock is ours, so a socket file left here is a dead copy's.
  QLocalServer::removeServer(socketPath());
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(socketPath());
  return true;
}

bool SingleInstance::wakeFirst() {
  // The first copy may hold the lock and not listen yet: it is starting.
  const QDeadlineTimer deadline(kWakeWaitMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(500)) {
      socket.write(kWake.data(), kWake.size());
      const bool sent = socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      if (sent) return true;
    }
    QThread::msleep(100);
  }
  return false;
}

}  // namespace quellmark::app
