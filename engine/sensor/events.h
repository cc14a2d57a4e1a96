// The messages of the events channel: what the sensor hands the runtime loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/event.h"

namespace quellmark {

// A process seen starting, by exec or fork. `args` is the whole command line
// when the sensor knew it (exec), none otherwise.
struct SpawnEvent {
  uint32_t pid = 0;
  std::optional<uint32_t> ppid, pgid;
  std::string exe;  // empty when unknown
  std::optional<std::string> args;
  // A fork: a new process holds the pid from now on. An exec is the same
  // process running another program. Left out of the text form.
  bool fork = false;

  bool operator==(const SpawnEvent&) const = default;
};

struct ExitEvent {
  uint32_t pid = 0;

  bool operator==(const ExitEvent&) const = default;
};

using ProcEvent = std::variant<SpawnEvent, ExitEvent>;

// The sensor's output ended; `text` says why (its error output). It ends the
// session, so it is the last message a sensor sends. `denied`: the sensor
// said that the system refused it the events.
struct SensorStopped {
  std::string text;
  bool denied = false;

  bool operator==(const SensorStopped&) const = default;
};

using SensorEvent = std::variant<FileEvent, ProcEvent, SensorStopped>;

// One-line text forms, as `debug-parse` prints them:
// Spawn { pid: .., ppid: Some(..), pgid: None, exe: "..", args: None },
// Exit { pid: 4242 }; File(...), Proc(...), Stopped("...").
std::string to_text(const ProcEvent& e);
std::string to_text(const SensorEvent& e);

}  // namespace quellmark
