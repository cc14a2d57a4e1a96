// A D-Bus system bus of a test's own, listening in the test's folder, with
// the stand-in for polkit on it (support/fake_polkit.cpp). The service of a
// test build is pointed at it through QUELLMARK_TEST_SYSTEM_BUS. Both end
// with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/spawn_logged.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quellmark::testing {

class PolkitStandIn {
 public:
  explicit PolkitStandIn(const TempDir& dir)
      : dir_(dir), answer_(dir / "polkit-answer"), log_(dir / "polkit.log"), bus_log_(dir / "bus.log") {
    // Everyone may own any name and call anyone: the test's processes run as
    // root and as the console user.
    const std::string config = dir.write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>custom</type>\n  <listen>unix:path=" +
            dir / "system_bus" +
            "</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n");
    answer("deny");
    bus_ = spawn_logged({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"},
                        environment(), bus_log_);
    if (bus_ < 0 || !eventually("the private bus's address", [&] { return !bus_address().empty(); })) return;
    address_ = bus_address();
    start();
  }
  ~PolkitStandIn() {
    stop();
    if (bus_ > 0) {
      ::kill(bus_, SIGKILL);
      ::waitpid(bus_, nullptr, 0);
    }
  }
  PolkitStandIn(const PolkitStandIn&) = delete;
  PolkitStandIn& operator=(const PolkitStandIn&) = delete;

  bool ok() const { return !address_.empty() && polkit_ > 0; }
  const std::string& address() const { return address_; }

  // How the next question is answered: "allow", "deny", "dismiss",
  // "no-agent", or "hold" until another word is given.
  // The word is put in place whole: the stand-in may read it at any moment.
  void answer(const std::string& word) const {
    ::rename(dir_.write("polkit-answer.next", word).c_str(), answer_.c_str());
  }

  // One line per question asked: "ACTION uid=UID flags=FLAGS", or
  // "refused: WHY" for one polkit would not take.
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    std::istringstream lines(TempDir::read(log_));
    std::string line;
    while (std::getline(lines, line)) {
      if (line != "ready") out.push_back(line);
    }
    return out;
  }

  // polkit gone: the bus stays, nobody answers for polkit on it.
  void stop() {
    if (polkit_ <= 0) return;
    ::kill(polkit_, SIGKILL);
    ::waitpid(polkit_, nullptr, 0);
    polkit_ = -1;
  }

 private:
  static std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
  }

  std::string bus_address() const {
    const std::string text = TempDir::read(bus_log_);
    const auto end = text.find('\n');
    return end == std::string::npos || !text.starts_with("unix:") ? "" : text.substr(0, end);
  }

  void start() {
    polkit_ = spawn_logged({QUELLMARK_FAKE_POLKIT_PATH, address_, answer_, log_, QUELLMARK_POLICY_FILE}, environment(),
                           log_ + ".out");
    if (polkit_ < 0 || !eventually("polkit's stand-in to serve", [&] { return TempDir::read(log_) == "ready\n"; })) {
      polkit_ = -1;
    }
  }

  const TempDir& dir_;
  std::string answer_;
  std::string log_;
  std::string bus_log_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t polkit_ = -1;
};

}  // namespace quellmark::testing
