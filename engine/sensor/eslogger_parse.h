// Turns one line of eslogger's JSON output into a SensorEvent. This is the
// sensor's hot path: every line of a machine-wide deletion storm passes here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/sensor/events.h"

namespace quellmark::eslogger {

// The event of one line, stamped with `ts_ms` (a file event's time; process
// events carry none). Nothing for a line that is not exactly one JSON object,
// names an event type the engine does not follow, or lacks a piece the event
// needs; the caller decides whether that is worth counting. Never Stopped.
// Safe to call from several threads at once.
std::optional<SensorEvent> parse_line(std::string_view line, uint64_t ts_ms);

}  // namespace quellmark::eslogger
