// One copy of the app per user. The first copy takes a lock in the user's
// runtime folder and listens on a socket beside it; a later copy finds the
// lock taken, asks the first to bring its panel forward, and ends. Two
// copies would show two icons and open two alerts for every paused program,
// each sending its own decision.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace quellmark::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `folder`: where the lock and the socket live; the user's runtime folder
  // (only the user can enter it, so nobody else can hold the lock).
  explicit SingleInstance(QString folder, QObject* parent = nullptr);

  // True when this is the first copy: it keeps the lock and listens for
  // later ones until it ends. A lock left by a copy that died is taken over.
  bool claim();

  // For a later copy: asks the first one to come forward. False when no
  // first copy answered within a few seconds.
  bool wakeFirst();

  // The user's runtime folder (XDG_RUNTIME_DIR, or the private folder Qt
  // makes in its place).
  static QString defaultFolder();

 signals:
  // A later copy was started: the panel should come forward.
  void wakeRequested();

 private:
  QString socketPath() const;

  QString folder_;
  QLockFile lock_;
  QLocalServer server_;
};

}  // namespace quellmark::app
