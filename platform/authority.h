// The person at the screen confirming, with their own password, a decision
// that helps a paused program or protects the user's files less. Anything
// running as the user can drive the app (click its buttons, or start a copy
// of it on a display of its own), so the app's group tells which program
// asked, never that a person chose. The system's authority (polkit on
// Linux) asks the person in the desktop session of the process that asked,
// through the session's own password prompt, which a program of the user
// can neither answer nor read. A library of its own, like login.h: only the
// programs that ask link the bus library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quellmark::platform {

// What the person is asked to confirm: each is an action of our own, which
// the install step registers with the authority (app/platform/).
enum class Confirmation : uint8_t {
  LetContinue,     // a paused program runs on
  WeakerSettings,  // protection starts anew on settings that protect less
};

// The name the authority knows the action by.
const char* action_id(Confirmation what);

// The process that asked, as the authority identifies it. The pid and the
// uid come from the connection's credentials, which the kernel took when it
// was made; the start time tells that process from a later one that reuses
// its pid.
struct Asker {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  uint32_t uid = 0;
};

// The start time `Asker` wants for the process `pid`; none once it is gone.
std::optional<uint64_t> process_start_time(uint32_t pid);

enum class Answer : uint8_t {
  Confirmed,
  Refused,      // the password was not accepted, or the system's rules say no
  Dismissed,    // the person closed the request, or left it unanswered too long
  NoAgent,      // nothing in the asker's session can show the request
  NoAuthority,  // no authority answers, or it failed (the detail says how)
};

struct Consent {
  Answer answer = Answer::NoAuthority;
  std::string detail;  // for NoAuthority: what went wrong, for the log
};

// Asks the person and waits for their answer, at most `limit`: past it the
// request is withdrawn from the screen and the answer is Dismissed. Blocks
// the calling thread for as long as the person takes; any thread may ask.
// The system bus is the system's own; only a test build may name another
// (QUELLMARK_TEST_SYSTEM_BUS).
Consent ask_person(const Asker& asker, Confirmation what, std::chrono::seconds limit);

}  // namespace quellmark::platform
