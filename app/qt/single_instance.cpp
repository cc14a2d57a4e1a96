#include "app/qt/single_instance.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include "platform/peer.h"
#include "platform/programs.h"

namespace quellmark::app {

namespace {

constexpr int kWakeWaitMs = 3000;
constexpr QByteArrayView kWake = "show\n";

// Any user can connect to a name in the abstract namespace, or hold one
// first: only a process of this copy's own user counts.
bool ownUser(qintptr fd) {
  const auto cred = platform::peer_credentials(static_cast<int>(fd));
  return cred && cred->uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (!ownUser(peer->socketDescriptor())) {
        peer->abort();
        continue;
      }
      // Whatever a later copy says, it means "come forward".
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        peer->readAll();
        peer->disconnectFromServer();
        emit wakeRequested();
      });
    }
  });
}

QString SingleInstance::nameFor(std::uint32_t uid) {
  return QString::fromStdString(platform::program_path(platform::Program::AppInstance)) + QLatin1Char('-') +
         QString::number(uid);
}

bool SingleInstance::claim() { return !name_.isEmpty() && server_.listen(name_); }

bool SingleInstance::wakeFirst() {
  // The first copy may hold the name and not take connections yet: it is
  // starting.
  const QDeadlineTimer deadline(kWakeWaitMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(name_);
    if (socket.waitForConnected(500)) {
      if (!ownUser(socket.socketDescriptor())) return false;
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
