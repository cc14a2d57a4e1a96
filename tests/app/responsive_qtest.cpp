// The app's main thread never waits on the system: the app polls as it does
// (the real model, systemd asked over D-Bus, the real socket client, a menu
// on screen) against a systemd and a service that answer only when the main
// thread lets them. A main thread that waited on either of them would never
// be answered: each of its questions would run into its time limit and fail.
// How long the main thread's events take under slow peers is measured by
// bench/app_responsive.cpp.
#include <atomic>
#include <vector>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QThread>
#include <QtTest>

#include "app/qt/model.h"
#include "tests/app/polling_app.h"
#include "tests/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

namespace {

// systemd's manager on the test's bus, on a thread of its own: it keeps
// every answer ("enabled") back until `release` lets it go.
class HeldSystemd : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")

 public:
  explicit HeldSystemd(PrivateBus& bus) : bus_(bus.connect(QStringLiteral("systemd"))) {
    thread_.start();
    moveToThread(&thread_);
    served_ = bus_.registerObject(QStringLiteral("/org/freedesktop/systemd1"), this, QDBusConnection::ExportAllSlots) &&
              bus_.registerService(QStringLiteral("org.freedesktop.systemd1"));
  }
  ~HeldSystemd() override {
    thread_.quit();
    thread_.wait();
  }

  bool served() const { return served_; }
  int answered() const { return answered_; }
  // Lets every answer kept so far go.
  void release() { QMetaObject::invokeMethod(this, &HeldSystemd::sendHeld, Qt::QueuedConnection); }

 public slots:
  QString GetUnitFileState(const QString&) {
    setDelayedReply(true);
    held_.push_back(message().createReply(QStringLiteral("enabled")));
    return {};
  }

 private:
  void sendHeld() {
    for (const QDBusMessage& reply : held_) {
      if (bus_.send(reply)) ++answered_;
    }
    held_.clear();
  }

  QDBusConnection bus_;
  QThread thread_;
  bool served_ = false;
  std::vector<QDBusMessage> held_;  // only on thread_
  std::atomic<int> answered_{0};
};

}  // namespace

class ResponsiveTest : public QObject {
  Q_OBJECT

 private slots:
  void theMainThreadNeverWaitsOnTheSystem() {
    testing::TempDir dir;
    PrivateBus bus(dir);
    QVERIFY(bus.ok());
    HeldSystemd systemd(bus);
    QVERIFY(systemd.served());
    HeldService service(dir / "quellmark.sock");
    PollingApp app(dir, bus);
    QVERIFY(app.shown());

    // The main thread lets the peers answer whenever it is free to.
    QTimer releaser;
    releaser.setInterval(10);
    connect(&releaser, &QTimer::timeout, [&] {
      service.release();
      systemd.release();
    });
    releaser.start();
    app.model().start();

    // Several rounds of polling, each answered. The patience is counted on
    // the clock: in an app that waits on its peers, each turn of the loop
    // would take a question's whole time limit.
    QDeadlineTimer patience(kPatienceMs);
    while ((service.answered() < 3 || systemd.answered() < 3) && !patience.hasExpired()) QTest::qWait(10);
    QVERIFY(service.answered() >= 3);
    QVERIFY(systemd.answered() >= 3);
    QCOMPARE(app.model().service(), Service::on);
    QVERIFY(app.model().status().has_value());
    QCOMPARE(app.model().phase().kind, Phase::Kind::watching);
    QVERIFY(!app.systemctlRan());
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::ResponsiveTest)
#include "responsive_qtest.moc"
