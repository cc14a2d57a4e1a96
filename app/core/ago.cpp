#include "app/core/ago.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "core/event.h"

namespace quellmark::app {

namespace {

struct Step {
  UCalendarDateFields field;
  URelativeDateTimeUnit unit;
  const char* fallback;  // English unit word when ICU cannot format
};

constexpr Step kSteps[] = {
    {UCAL_YEAR, UDAT_REL_UNIT_YEAR, "yr."},         {UCAL_MONTH, UDAT_REL_UNIT_MONTH, "mo."},
    {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK, "wk."}, {UCAL_DATE, UDAT_REL_UNIT_DAY, "day"},
    {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR, "hr."},  {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE, "min."},
    {UCAL_SECOND, UDAT_REL_UNIT_SECOND, "sec."},
};

constexpr const Step& kYears = kSteps[0];
constexpr const Step& kSeconds = kSteps[6];

// Past this distance the calendar is no help (and at the far ends of the
// 64-bit range it fails): whole average years are exact enough.
constexpr double kMsPerYear = 365.2425 * 24 * 3600 * 1000;
constexpr double kCalendarSpanMs = 10000 * kMsPerYear;

std::string plain(double amount, const Step& step) {
  if (amount < 0) return fmt::format("{} {} ago", -amount, step.fallback);
  return fmt::format("in {} {}", amount, step.fallback);
}

std::string numeric(double amount, const Step& step, const icu::Locale& locale) {
  UErrorCode err = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, err);
  icu::UnicodeString text;
  formatter.formatNumeric(amount, step.unit, text, err);
  if (U_FAILURE(err)) return plain(amount, step);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string format_relative(std::int64_t ms, std::int64_t nowMs, const icu::Locale& locale) {
  // In floating point, so that no pair of 64-bit times overflows.
  const double spanMs = static_cast<double>(ms) - static_cast<double>(nowMs);
  if (std::fabs(spanMs) > kCalendarSpanMs) return numeric(std::trunc(spanMs / kMsPerYear), kYears, locale);
  const double seconds = std::trunc(spanMs / 1000);

  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, err));
  if (U_FAILURE(err) || !calendar) return plain(seconds, kSeconds);
  calendar->setTime(static_cast<UDate>(nowMs), err);

  // fieldDifference moves the calendar by the whole units it counted, so each
  // step measures what the larger units left over.
  const Step* chosen = &kSeconds;
  int32_t amount = 0;
  for (const Step& step : kSteps) {
    const int32_t diff = calendar->fieldDifference(static_cast<UDate>(ms), step.field, err);
    if (U_FAILURE(err)) break;
    if (diff != 0) {
      chosen = &step;
      amount = diff;
      break;
    }
  }
  if (U_FAILURE(err)) return plain(seconds, kSeconds);
  return numeric(amount, *chosen, locale);
}

}  // namespace

std::string ago(std::int64_t ms) {
  return format_relative(ms, static_cast<std::int64_t>(event::now_ms()), icu::Locale::getDefault());
}

std::string agoAt(std::int64_t ms, std::int64_t nowMs, const char* locale) {
  return format_relative(ms, nowMs, icu::Locale(locale));
}

}  // namespace quellmark::app
