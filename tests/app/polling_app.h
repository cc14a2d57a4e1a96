// The app as it polls, for the test and the benchmark of its main thread:
// the real model with the real socket client and systemd asked over D-Bus,
// and its menu on screen, against the peers the caller serves on `bus` and
// at `dir`/quellmark.sock. A systemctl that logs every start stands in for
// the old way of asking for the registration.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QFile>
#include <QtTest>

#include "app/core/fake_platform.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/menu_view.h"
#include "app/qt/model.h"
#include "base/channel.h"
#include "base/unique_fd.h"
#include "tests/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

class PollingApp {
 public:
  PollingApp(const testing::TempDir& dir, PrivateBus& bus)
      : systemctlLog_(dir / "systemctl.log"),
        model_(deps(dir, bus, systemctlLog_)),
        menu_(&model_, ViewContext{dir.path(), [](std::int64_t) { return std::string("now"); }}) {
    menu_.show();
    // The first paint loads the fonts, once per run of the app, not per poll.
    shown_ = QTest::qWaitForWindowExposed(&menu_, testing::kPatienceMs);
  }
  ~PollingApp() { qunsetenv("QUELLMARK_TEST_SYSTEMCTL"); }
  PollingApp(const PollingApp&) = delete;
  PollingApp& operator=(const PollingApp&) = delete;

  bool shown() const { return shown_; }
  Model& model() { return model_; }
  // Whether a process was started to ask for the registration.
  bool systemctlRan() const { return QFile::exists(QString::fromStdString(systemctlLog_)); }

 private:
  static Model::Deps deps(const testing::TempDir& dir, PrivateBus& bus, const std::string& systemctlLog) {
    const std::string systemctl = dir.write("systemctl", "#!/bin/sh\necho \"$@\" >> " + systemctlLog + "\n");
    ::chmod(systemctl.c_str(), 0755);
    qputenv("QUELLMARK_TEST_SYSTEMCTL", QByteArray::fromStdString(systemctl));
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
    return deps;
  }

  std::string systemctlLog_;
  Model model_;
  MenuView menu_;
  bool shown_ = false;
};

// The control socket of a watching service that keeps every answer back:
// until `release` lets it go, or for `delay` when one is given. Questions
// are answered one at a time, in the order they came.
class HeldService {
 public:
  explicit HeldService(std::string path, std::optional<std::chrono::milliseconds> delay = std::nullopt)
      : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      return;
    }
    auto [releases, released] = make_channel<int>();
    releases_.emplace(std::move(releases));
    thread_ = std::thread([this, delay, released = std::move(released)]() mutable {
      while (!stop_) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn || stop_) continue;
        char c;
        while (::recv(conn.get(), &c, 1, 0) == 1 && c != '\n') {
        }
        ++asked_;
        RecvStatus status = RecvStatus::Value;
        if (delay) {
          released.recv_for(*delay, &status);
        } else if (!released.recv()) {
          status = RecvStatus::Closed;
        }
        if (status == RecvStatus::Closed) return;
        // Only an answer the client was still waiting for counts.
        const size_t size = std::strlen(kStatus);
        if (::send(conn.get(), kStatus, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) ++answered_;
      }
    });
  }
  ~HeldService() {
    stop_ = true;
    releases_.reset();
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  HeldService(const HeldService&) = delete;
  HeldService& operator=(const HeldService&) = delete;

  // Lets the answer to every question asked so far go.
  void release() {
    for (const int asked = asked_; released_ < asked; ++released_) releases_->send(1);
  }
  int answered() const { return answered_; }

 private:
  static constexpr const char* kStatus =
      R"({"ok":true,"version":"0.2.1","state":"watching","error":null,"user":"ann","mode":"protect",)"
      R"("protected":["/home/ann/src"],"sensor":"eslogger","since_ms":0,"events":7,"recorded":1,"pending":[],)"
      R"("recent":[],"backups":[]})"
      "\n";

  std::string path_;
  UniqueFd listener_;
  std::optional<Sender<int>> releases_;
  int released_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace quellmark::app
