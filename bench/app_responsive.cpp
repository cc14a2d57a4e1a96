// The app's main thread over a minute of polling, as the app does it (the
// real model, systemd asked over D-Bus, the real socket client, a menu on
// screen), against a systemd and a service that both take 1.5 s to answer.
// Each event is timed where the application hands it out; reports the
// longest, the longest pause between two 10 ms ticks, and how many answers
// the service gave, repeated (with the median and the worst). On a busy
// machine a short event may wait many milliseconds for a core, but only an
// event that waits on one of the slow peers takes a large part of their
// 1.5 s. That the main thread never waits on them is the suite's check
// (tests/app/responsive_qtest.cpp); this says how long its events take.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include "tests/app/polling_app.h"
#include "tests/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kSlow = 1500ms;
constexpr int kPollingMs = 60'000;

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

void BM_AMinuteOfPollingSlowPeers(benchmark::State& state) {
  testing::TempDir dir;
  PrivateBus bus(dir);
  if (!bus.ok()) {
    state.SkipWithError("no private bus (dbus-daemon)");
    return;
  }
  // systemd: slow, in a process of its own like the real one.
  dir.write("state", "enabled\n");
  QProcess systemd;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
  systemd.setProcessEnvironment(env);
  systemd.start(QStringLiteral(QUELLMARK_FAKE_SYSTEMD),
                {QString::fromStdString(dir / "state"), QString::number(kSlow.count())});
  if (!systemd.waitForStarted(testing::kPatienceMs)) {
    state.SkipWithError("the stand-in systemd did not start");
    return;
  }
  struct Ender {
    QProcess& process;
    ~Ender() {
      process.kill();
      process.waitForFinished();
    }
  } ender{systemd};

  HeldService service(dir / "quellmark.sock", kSlow);
  PollingApp app(dir, bus);
  if (!app.shown()) {
    state.SkipWithError("the menu was not shown");
    return;
  }
  QTest::qWait(100);

  qint64 longest = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer beat;
    beat.setInterval(10);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longest = std::max(longest, now - last);
      last = now;
    });
    clock.start();
    beat.start();
    longestEventMs = 0;
    app.model().start();
    QTest::qWait(kPollingMs);
    beat.stop();
  }

  state.counters["longest_event_ms"] = static_cast<double>(longestEventMs.load());
  state.counters["longest_tick_pause_ms"] = static_cast<double>(longest);
  state.counters["answers"] = service.answered();
  qInfo("longest event: %lld ms (%s); longest pause between ticks: %lld ms; %d answers",
        static_cast<long long>(longestEventMs), qPrintable(longestEvent), static_cast<long long>(longest),
        service.answered());
  if (app.model().service() != Service::on || app.model().phase().kind != Phase::Kind::watching) {
    state.SkipWithError("the answers never reached the model");
  }
  if (app.systemctlRan()) state.SkipWithError("a process was started to ask for the registration");
}
BENCHMARK(BM_AMinuteOfPollingSlowPeers)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("worst", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quellmark::app

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  quellmark::app::TimedApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
