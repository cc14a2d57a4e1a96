/*
 * Checks the pure functions that turn what the app knows into a Phase. serviceFrom maps a raw
 * Registration number to a Service. derivePhase combines that Service, the service's last answer
 * if any, the app's user, when requests began to fail, the reach error and the current time. Each
 * table row builds its inputs with small helpers, and the loop turns the row's silence length into
 * a start time counted back from a fixed now. The rows show three rules: an answer decides
 * whenever there is one, the registration decides while the service is silent, and a reach error
 * becomes a failure only after a 20000 ms grace.
 */
#include "app/core/phase.h"

#include <gtest/gtest.h>

namespace quellmark::app {
namespace {

using namespace std::chrono_literals;
using Kind = Phase::Kind;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(PhaseTest, ServiceFromRegistration) {
  // Values outside the named ones are included on purpose: 4 and -1 must come out as unknown,
  // while 3 maps to off and -2 to unavailable.
  const std::pair<int, Service> cases[] = {
      {0, Service::off},     {1, Service::on},       {2, Service::needsApproval}, {3, Service::off},
      {4, Service::unknown}, {-1, Service::unknown}, {-2, Service::unavailable},
  };
  for (const auto& [value, service] : cases) {
    // Streaming the raw value names the failing row when a check fails.
    EXPECT_EQ(serviceFrom(static_cast<Registration>(value)), service) << value;
  }
}

// The app's own user: a uid of 1000, or the name "ann" when no uid is sent, counts as this user,
// and anything else yields a failure naming whom the service protects.
const AppUser kAnn{1000, "ann"};

// Builds a status with only its state and error text filled in.
DaemonStatus with_state(const char* state, std::optional<std::string> error = std::nullopt) {
  DaemonStatus s;
  s.state = state;
  s.error = std::move(error);
  return s;
}

// Watching `user`, named and with a uid when one is given.
DaemonStatus watching_for(const char* user, std::optional<std::int64_t> uid) {
  DaemonStatus s = with_state("watching");
  s.user = user;
  s.uid = uid;
  return s;
}

// One row of the table: the inputs given to derivePhase, and the Phase it must return.
struct Case {
  const char* name;
  Service service;
  std::optional<DaemonStatus> status;
  // How long before "now" the requests began to fail; nothing: they have not.
  std::optional<std::chrono::milliseconds> silentFor;
  // The text shown once the grace is over; a row that is silent long but has no such text still
  // expects starting.
  std::optional<std::string> reachError;
  Phase expected;
};

TEST(PhaseTest, Table) {
  const std::string down = "Quellmark's background service is not running.";
  // State words are compared exactly, so "Watching" falls through to the generic failure, just as
  // "error" without a text does.
  const Case cases[] = {
      // The service's answer decides, however it was started.
      {"watching, not registered", Service::off, with_state("watching"), {}, {}, {Kind::watching, {}}},
      {"watching, systemd unknown", Service::unknown, with_state("watching"), {}, {}, {Kind::watching, {}}},
      {"watching, no systemd here", Service::unavailable, with_state("watching"), {}, {}, {Kind::watching, {}}},
      {"watching, approval pending", Service::needsApproval, with_state("watching"), {}, {}, {Kind::watching, {}}},
      {"watching", Service::on, with_state("watching"), {}, {}, {Kind::watching, {}}},
      {"full disk access", Service::on, with_state("needs_full_disk_access"), {}, {}, {Kind::needsFullDiskAccess, {}}},
      {"no folders", Service::off, with_state("no_folders"), {}, {}, {Kind::noFolders, {}}},
      {"waiting for login", Service::on, with_state("waiting_for_login"), {}, {}, {Kind::waitingForLogin, {}}},
      {"starting", Service::unavailable, with_state("starting"), {}, {}, {Kind::starting, {}}},
      {"error with its text",
       Service::on,
       with_state("error", "eslogger failed"),
       {},
       {},
       Phase::failed("eslogger failed")},
      {"error without a text",
       Service::on,
       with_state("error"),
       {},
       {},
       Phase::failed("Something went wrong in the background service.")},
      {"state words are exact",
       Service::on,
       with_state("Watching"),
       {},
       {},
       Phase::failed("Something went wrong in the background service.")},
      {"a status wins over the silence", Service::on, with_state("watching"), 60000ms, down, {Kind::watching, {}}},
      // Whom it watches: the uid where the service sends one, else the name.
      {"this user by uid", Service::off, watching_for("ann", 1000), {}, {}, {Kind::watching, {}}},
      {"this user by name", Service::off, watching_for("ann", {}), {}, {}, {Kind::watching, {}}},
      {"the uid wins over the name",
       Service::on,
       watching_for("ann", 1001),
       {},
       {},
       Phase::failed("The background service protects ann, not you.")},
      {"another user",
       Service::on,
       watching_for("bob", 1001),
       {},
       {},
       Phase::failed("The background service protects bob, not you.")},
      {"another user by name only",
       Service::on,
       watching_for("bob", {}),
       {},
       {},
       Phase::failed("The background service protects bob, not you.")},
      // Silent: the registration says whether it should be running.
      {"silent, not registered", Service::off, {}, 60000ms, down, {Kind::off, {}}},
      {"silent, systemd unknown", Service::unknown, {}, {}, {}, {Kind::off, {}}},
      {"silent, no systemd here", Service::unavailable, {}, 60000ms, down, {Kind::off, {}}},
      {"silent, waiting for approval", Service::needsApproval, {}, {}, {}, {Kind::needsApproval, {}}},
      {"no status yet", Service::on, {}, {}, {}, {Kind::starting, {}}},
      {"silent for exactly the grace", Service::on, {}, 20000ms, down, {Kind::starting, {}}},
      {"silent a moment longer", Service::on, {}, 20001ms, down, Phase::failed(down)},
      {"silent long, but no error to show", Service::on, {}, 60000ms, {}, {Kind::starting, {}}},
      {"an error, but only just", Service::on, {}, 1000ms, down, {Kind::starting, {}}},
  };
  // The fixed now sits far from the clock's epoch, so subtracting the longest silence (60000 ms)
  // still yields a valid time.
  const TimePoint now = TimePoint() + 1000h;
  for (const Case& c : cases) {
    std::optional<TimePoint> since;
    // For example, silentFor 20001 ms gives since = now - 20001 ms, one past the grace, so that
    // row expects failed(down); a row without silentFor leaves since empty.
    if (c.silentFor) since = now - *c.silentFor;
    EXPECT_EQ(derivePhase(c.service, c.status, kAnn, since, c.reachError, now), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quellmark::app
