// One copy of the app per user: the first claims, a later one wakes it and
// ends. In one process through the class, and with the app itself: what
// the environment says (XDG_RUNTIME_DIR) has no say, and a name another
// user's program holds is never taken for the first copy.
#include "app/qt/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

namespace {

// A name of this test's own, so that parallel tests and a real copy of the
// app never meet.
QString testName(const char* what) {
  return QStringLiteral("quellmark-test-%1-%2").arg(::getpid()).arg(QLatin1String(what));
}

bool someoneHolds(const QString& name) {
  QLocalSocket socket;
  socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(name);
  return socket.waitForConnected(200);
}

}  // namespace

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private:
  // The app, with the name its copies hold beginning with `name`; `dir` is
  // its home and runtime folder unless `runtime` names another.
  static QProcessEnvironment appEnvironment(const testing::TempDir& dir, const QString& name,
                                            const std::string& runtime = "") {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.empty() ? dir.path() : runtime));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QUELLMARK_TEST_APP_SOCKET"), QString::fromStdString(dir / "nothing.sock"));
    env.insert(QStringLiteral("QUELLMARK_TEST_APP_INSTANCE"), name);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + QString::fromStdString(dir / "no-bus"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path()));
    return env;
  }

 private slots:
  void theFirstClaimsAndLaterOnesWakeIt() {
    const QString name = testName("wake");
    SingleInstance first(name);
    QVERIFY(first.claim());
    QSignalSpy woken(&first, &SingleInstance::wakeRequested);

    SingleInstance second(name);
    QVERIFY(!second.claim());
    // The first copy serves the wake on this thread's event loop.
    bool sent = false;
    QTimer::singleShot(0, [&] { sent = second.wakeFirst(); });
    QTRY_COMPARE_WITH_TIMEOUT(woken.count(), 1, kPatienceMs);
    QVERIFY(sent);
  }

  void aDeadCopyLeavesNoClaimBehind() {
    const QString name = testName("dead");
    {
      SingleInstance gone(name);
      QVERIFY(gone.claim());
    }
    SingleInstance next(name);
    QVERIFY(next.claim());

    // Nobody answers a wake for a name nobody holds.
    SingleInstance alone(testName("alone"));
    QVERIFY(!alone.wakeFirst());
  }

  // The app itself: a second start ends at once with success, the first
  // keeps running, even when the second is told of another runtime folder.
  void aSecondStartOfTheAppEnds() {
    testing::TempDir dir, elsewhere;
    ::chmod(dir.path().c_str(), 0700);
    const QString name = testName("app");
    QProcess first;
    first.setProcessEnvironment(appEnvironment(dir, name));
    first.start(QStringLiteral(QUELLMARK_APP_PATH), {});
    QVERIFY(first.waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(someoneHolds(name + QStringLiteral("-%1").arg(::getuid())), kPatienceMs);

    QProcess second;
    second.setProcessEnvironment(appEnvironment(dir, name, elsewhere.path()));
    second.start(QStringLiteral(QUELLMARK_APP_PATH), {});
    QVERIFY(second.waitForFinished(kPatienceMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    first.kill();
    first.waitForFinished();
  }

  // A copy of another user holds the name: it is neither taken over nor
  // asked to come forward.
  void anotherUsersCopyIsNotThisUsersFirst() {
    if (::geteuid() != 0) QSKIP("needs root to run the app as another user");
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const QString name = testName("other");
    QProcess other;
    other.setProcessEnvironment(appEnvironment(dir, name));
    other.start(QStringLiteral("/usr/bin/setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 QStringLiteral(QUELLMARK_APP_PATH)});
    QVERIFY(other.waitForStarted(kPatienceMs));
    // The name that user's copy holds, which this user's copy would take for
    // its own were the names not per user.
    const QString held = name + QStringLiteral("-65534");
    QTRY_VERIFY_WITH_TIMEOUT(someoneHolds(held), kPatienceMs);

    SingleInstance mine(held);
    QVERIFY(!mine.claim());
    QVERIFY(!mine.wakeFirst());

    other.kill();
    other.waitForFinished();
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::SingleInstanceTest)
#include "single_instance_qtest.moc"
