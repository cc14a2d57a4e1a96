// The app's main thread never waits on the system: a minute of polling, as
// the app does it (the real model, systemd asked over D-Bus, the real socket
// client, a menu on screen), against a systemd and a service that both take
// 1.5 s to answer, and no event is handled for anywhere near that long.
// Each event is timed where the application hands it out; the longest, and
// the longest pause between two 10 ms ticks, are reported. How fast the
// events are is for a benchmark: on a busy machine a short event may wait
// many milliseconds for a core, but only an event that waits on one of the
// slow peers takes a large part of their 1.5 s.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <QElapsedTimer>
#include <QtTest>

#include "app/core/fake_platform.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/menu_view.h"
#include "app/qt/model.h"
#include "app/tools/fake_systemd.h"
#include "base/unique_fd.h"
#include "tests/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

namespace {

using namespace std::chrono_literals;

constexpr auto kSlow = 1500ms;

const char* const kStatus =
    R"({"ok":true,"version":"0.2.1","state":"watching","error":null,"user":"ann","mode":"protect",)"
    R"("protected":["/home/ann/src"],"sensor":"eslogger","since_ms":0,"events":7,"recorded":1,"pending":[],)"
    R"("recent":[],"backups":[]})"
    "\n";

// The control socket of a service that takes its time with every answer.
class SlowService {
 public:
  explicit SlowService(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn || stop_) continue;
        char c;
        while (::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') {
        }
        std::this_thread::sleep_for(kSlow);
        (void)::send(conn.get(), kStatus, std::strlen(kStatus), MSG_NOSIGNAL);
        ++answered_;
      }
    });
  }
  ~SlowService() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }

 private:
  std::string path_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// The longest time one event took to handle, from the moment it is reset,
// and what it was.
std::atomic<qint64> longestEventMs{0};
QString longestEvent;

class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    QElapsedTimer took;
    took.start();
    const bool handled = QApplication::notify(receiver, event);
    const qint64 ms = took.elapsed();
    if (ms > longestEventMs) {
      longestEventMs = ms;
      longestEvent = QStringLiteral("%1 to %2")
                         .arg(event->type())
                         .arg(QString::fromLatin1(receiver ? receiver->metaObject()->className() : "nothing"));
    }
    return handled;
  }
};

}  // namespace

class ResponsiveTest : public QObject {
  Q_OBJECT

 private slots:
  void aMinuteOfPollingNeverBlocksTheEventLoop() {
    testing::TempDir dir;
    PrivateBus bus(dir);
    QVERIFY(bus.ok());
    // systemd: slow, in a process of its own like the real one.
    dir.write("state", "enabled\n");
    QProcess systemd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    systemd.setProcessEnvironment(env);
    systemd.start(QStringLiteral(QUELLMARK_FAKE_SYSTEMD),
                  {QString::fromStdString(dir / "state"), QString::number(kSlow.count())});
    QVERIFY(systemd.waitForStarted(kPatienceMs));
    struct Ender {
      QProcess& process;
      ~Ender() {
        process.kill();
        process.waitForFinished();
      }
    } ender{systemd};
    // The old way of asking: a systemctl that logs every start.
    const std::string systemctl = dir.write("systemctl", "#!/bin/sh\necho \"$@\" >> " + dir / "systemctl.log\n");
    ::chmod(systemctl.c_str(), 0755);
    qputenv("QUELLMARK_TEST_SYSTEMCTL", QByteArray::fromStdString(systemctl));

    SlowService service(dir / "quellmark.sock");
    Model::Deps deps;
    deps.client = std::make_shared<DaemonClient>(dir / "quellmark.sock", DaemonClient::kTimeout);
    deps.daemon = std::make_shared<SystemdService>(dir / "quellmark.service", dir / "quellmark-engine",
                                                   bus.connect(QStringLiteral("app")));
    deps.mainApp = std::make_shared<AutostartItem>(dir / "autostart", "/usr/bin/quellmark");
    deps.settings = std::make_shared<FakeSettingsPanes>(dir.path());
    deps.revealer = std::make_shared<FakeRevealer>(dir.path());
    deps.picker = std::make_shared<FakeFolderPicker>(dir.path());
    deps.user = AppUser{1000, "ann"};  // whom the service's answer names
    deps.home = dir.path();
    deps.welcomeDelay = std::chrono::hours(1);
    Model model(std::move(deps));
    MenuView menu(&model, ViewContext{dir.path(), [](std::int64_t) { return std::string("now"); }});
    menu.show();
    // The first paint loads the fonts, once per run of the app, not per poll.
    QVERIFY(QTest::qWaitForWindowExposed(&menu, kPatienceMs));
    QTest::qWait(100);

    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer beat;
    beat.setInterval(10);
    connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, now - last);
      last = now;
    });
    clock.start();
    beat.start();
    longestEventMs = 0;
    model.start();
    QTest::qWait(60000);
    beat.stop();

    qInfo("longest event: %lld ms (%s); longest pause between ticks: %lld ms", static_cast<long long>(longestEventMs),
          qPrintable(longestEvent), static_cast<long long>(longest));
    QVERIFY2(longestEventMs < kSlow.count() / 3,
             qPrintable(QStringLiteral("one event held the loop for %1 ms").arg(longestEventMs.load())));
    // The answers did arrive, late as they were.
    QCOMPARE(model.service(), Service::on);
    QVERIFY(model.status().has_value());
    QCOMPARE(model.phase().kind, Phase::Kind::watching);
    QVERIFY2(service.answered() >= 20, qPrintable(QString::number(service.answered())));
    // No process was started to ask for the registration.
    QVERIFY(!QFile::exists(QString::fromStdString(dir / "systemctl.log")));

    qunsetenv("QUELLMARK_TEST_SYSTEMCTL");
  }
};

}  // namespace quellmark::app

int main(int argc, char** argv) {
  quellmark::app::TimedApplication app(argc, argv);
  quellmark::app::ResponsiveTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "responsive_qtest.moc"
