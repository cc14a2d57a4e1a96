// Who the system's login manager says sits at the machine's own screen and
// keyboard. On Linux that is systemd-logind, asked through libsystemd's
// sd-login; macOS has no such manager, and the owner of the console device
// answers instead (engine/users). A library of its own, so that only the
// programs that ask link libsystemd: the sensor never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quellmark::platform {

// The seat of the machine's own screen and keyboard.
inline constexpr const char* kScreenSeat = "seat0";

struct LoginSession {
  std::string seat;  // empty for a session with no seat (ssh, cron)
  uint32_t uid = 0;
  // "user" for a person's session; "greeter" and "lock-screen" belong to the
  // login screen, not to whoever logs in next.
  std::string session_class;
  bool active = false;  // the one in front on its seat
  bool operator==(const LoginSession&) const = default;
};

// The sessions that decide who is at the screen, or none when no login
// manager keeps the screen's seat here (no logind, a container, macOS): then
// the caller falls back to the console device. An empty list means the
// manager knows the seat and nobody is in front of it.
//
// A test build reads the list from the file named by
// QUELLMARK_TEST_LOGIN_SESSIONS instead (a missing file: no login manager),
// one session a line: seat ("-" for none), uid, class, and "active" or
// anything else.
std::optional<std::vector<LoginSession>> login_sessions();

}  // namespace quellmark::platform
