// A short relative time of a Unix-milliseconds time stamp ("5 min. ago",
// "in 2 hr."), worded by ICU's relative formatter in its short style.
#pragma once

#include <cstdint>
#include <string>

namespace quellmark::app {

// Relative to now, in the user's locale.
std::string ago(std::int64_t ms);

// Relative to `nowMs`, in the ICU locale named `locale` ("en_US").
// The largest calendar unit (year, month, week, day, hour, minute, second)
// in which the two times differ by at least one whole unit is the one shown;
// times less than a second apart read as zero seconds.
std::string agoAt(std::int64_t ms, std::int64_t nowMs, const char* locale);

}  // namespace quellmark::app
