// One copy of the app per user. The first copy holds a name of its user's
// own in the abstract socket namespace, and listens there for later ones; a
// later copy finds the name taken, asks the first to bring its panel
// forward, and ends. Two copies would show two icons and open two alerts for
// every paused program, each sending its own decision, and a second copy
// started elsewhere (on a display of the agent's own) could be clicked by
// the agent. The name is no file: nothing running as the user can remove it
// while the first copy holds it, the environment (XDG_RUNTIME_DIR, say) has
// no say in it, and the system lets go of it when the copy ends, however it
// ends.
#pragma once

#include <cstdint>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace quellmark::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `name`: the name the first copy holds (nameFor, or a test's own).
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // True when this is the first copy: it holds the name and listens for
  // later ones until it ends.
  bool claim();

  // For a later copy: asks the first one to come forward. False when no
  // first copy of this user answered within a few seconds.
  bool wakeFirst();

  // The name of the user `uid`'s copy.
  static QString nameFor(std::uint32_t uid);

 signals:
  // A later copy was started: the panel should come forward.
  void wakeRequested();

 private:
  QString name_;
  QLocalServer server_;
};

}  // namespace quellmark::app
