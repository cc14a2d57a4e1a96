// One copy of the app per user: the first claims, a later one wakes it and
// ends. In one process through the class, and with the app itself.
#include "app/qt/single_instance.h"

#include <sys/stat.h>

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void theFirstClaimsAndLaterOnesWakeIt() {
    testing::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    SingleInstance first(folder);
    QVERIFY(first.claim());
    QSignalSpy woken(&first, &SingleInstance::wakeRequested);

    SingleInstance second(folder);
    QVERIFY(!second.claim());
    // The first copy serves the wake on this thread's event loop.
    bool sent = false;
    QTimer::singleShot(0, [&] { sent = second.wakeFirst(); });
    QTRY_COMPARE_WITH_TIMEOUT(woken.count(), 1, kPatienceMs);
    QVERIFY(sent);
  }

  void aDeadCopyLeavesNoClaimBehind() {
    testing::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    {
      SingleInstance gone(folder);
      QVERIFY(gone.claim());
    }
    SingleInstance next(folder);
    QVERIFY(next.claim());

    // Nobody answers a wake in a folder without a first copy.
    testing::TempDir empty;
    SingleInstance alone(QString::fromStdString(empty.path()));
    QVERIFY(!alone.wakeFirst());
  }

  // The app itself: a second start ends at once with success, the first
  // keeps running.
  void aSecondStartOfTheAppEnds() {
    testing::TempDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QUELLMARK_TEST_APP_SOCKET"), QString::fromStdString(dir / "nothing.sock"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + QString::fromStdString(dir / "no-bus"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path()));
    ::chmod(dir.path().c_str(), 0700);
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(QUELLMARK_APP_PATH), {});
    QVERIFY(first.waitForStarted(kPatienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString::fromStdString(dir / "quellmark-app.sock")), kPatienceMs);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QUELLMARK_APP_PATH), {});
    QVERIFY(second.waitForFinished(kPatienceMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    first.kill();
    first.waitForFinished();
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::SingleInstanceTest)
#include "single_instance_qtest.moc"
