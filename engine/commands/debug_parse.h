// `debug-parse`: replays a file captured from eslogger through the parser and
// shows what the engine would have made of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lang.h"

namespace quellmark {

// Reads `file` (UTF-8 text) and prints the report below in the current
// language. A read error or invalid UTF-8 is the command's error.
Result<void> run_debug_parse(const std::string& file);

// The report for a captured file's text: the first 15 recognised events in
// their one-line text forms, a blank line, then the counts of recognised and
// unrecognised lines. Blank lines are counted nowhere.
std::string debug_parse_report(std::string_view text, Lang lang);

}  // namespace quellmark
