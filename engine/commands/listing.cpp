/*
 * Turns rows from the store into the text of the trips and timeline listings. format_when shows a
 * time as a UTC clock time plus an age relative to a given now. The report builders take the rows,
 * the language and now as arguments. run_trips and run_timeline open the existing store, fetch the
 * rows, and print the report in the current language at the current time.
 */
#include "engine/commands/listing.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/saturate.h"
#include "base/text.h"
#include "core/event.h"

namespace quellmark {

namespace {

const char* pick(Lang lang, const char* en, const char* it) { return lang == Lang::It ? it : en; }

uint64_t age_ms(int64_t ts_ms, uint64_t now_ms) {
  // A now of 0 gives an age of 0, so every row then reads as 0s ago.
  if (now_ms == 0) return 0;
  if (ts_ms >= 0) return sat_sub(now_ms, static_cast<uint64_t>(ts_ms));
  // A time before 1970 only comes from a damaged row; its distance from now is
  // taken without overflowing.
  uint64_t before_epoch = static_cast<uint64_t>(-(ts_ms + 1)) + 1;
  // before_epoch is computed as -(ts+1)+1 so that INT64_MIN yields 2^63 without negating it
  // directly; the sum then saturates at the maximum.
  uint64_t max = std::numeric_limits<uint64_t>::max();
  return now_ms > max - before_epoch ? max : now_ms + before_epoch;
}

// Hours, minutes or seconds of the clock. Floored, so that a time before 1970
// still reads as a clock time instead of negative digits.
int64_t clock_part(int64_t ts_ms, int64_t unit_ms, int64_t modulus) {
  // Division truncates toward zero, so a negative remainder takes one more unit off. For ts_ms =
  // -1 and a unit of 1000, units is -1, and -1 % 60 wrapped up gives 59 seconds.
  int64_t units = ts_ms / unit_ms - (ts_ms % unit_ms < 0 ? 1 : 0);
  int64_t part = units % modulus;
  return part < 0 ? part + modulus : part;
}

// Pads with blanks to `width` characters; fmt's own padding would count the
// display width of wide characters instead.
std::string pad_right(std::string_view text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) {
    // Counts code points by skipping UTF-8 continuation bytes: "città" is six bytes but five
    // characters, so a width of 7 adds two blanks. Longer text is never cut.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string_view after_last_slash(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string shown_status(TripStatus status, Lang lang) {
  if (lang != Lang::It) return std::string(trip_status_word(status));
  switch (status) {
    case TripStatus::Observed: return "osservato";
    case TripStatus::Paused: return "in pausa";
    case TripStatus::Resumed: return "ripreso";
    case TripStatus::Stopped: return "terminato";
    case TripStatus::Undone: return "annullato";
    case TripStatus::PartlyUndone: return "annullato in parte";
    case TripStatus::Unknown: return "sconosciuto";
  }
  return std::string(trip_status_word(status));
}

}  // namespace

std::string format_when(int64_t ts_ms, Lang lang, uint64_t now_ms) {
  uint64_t age = age_ms(ts_ms, now_ms);
  uint64_t amount = 0;
  const char* unit = nullptr;
  // Each unit is floored: an age of 90 000 ms falls in the minute branch and shows as 1m, while 59
  // 999 ms shows as 59s.
  if (age < 60'000) {
    amount = age / 1'000;
    unit = "s";
  } else if (age < 3'600'000) {
    amount = age / 60'000;
    unit = "m";
  } else if (age < 86'400'000) {
    amount = age / 3'600'000;
    unit = "h";
  } else {
    amount = age / 86'400'000;
    // Only the day unit differs between the two languages.
    unit = pick(lang, "d", "g");
  }
  std::string ago = tr_format(lang, "{}{} ago", "{}{} fa", amount, unit);
  return fmt::format("{:02}:{:02}:{:02} UTC ({})", clock_part(ts_ms, 3'600'000, 24), clock_part(ts_ms, 60'000, 60),
                     clock_part(ts_ms, 1'000, 60), ago);
}

std::string format_when(int64_t ts_ms) { return format_when(ts_ms, current_lang(), event::now_ms()); }

namespace listing {

std::string trips_report(const std::vector<TripRow>& newest_first, Lang lang, uint64_t now_ms) {
  if (newest_first.empty()) return std::string(pick(lang, "No trips so far.", "Nessun intervento finora.")) + "\n";
  std::string out;
  for (const TripRow& t : newest_first) {
    // Every text of a row is the agent's to choose (its name, its files): a
    // listing must not let it drive the terminal.
    const std::string command = terminal_text(after_last_slash(t.offender_exe));
    // Any reason other than mass_delete is shown as moves.
    std::string what =
        t.reason == "mass_delete" ? pick(lang, "deletions", "cancellazioni") : pick(lang, "moves", "spostamenti");
    // The id is padded to four characters so that short ids line up; longer ones simply widen the
    // row.
    fmt::format_to(std::back_inserter(out), "#{} {}  {} (pid {}) \u00b7 {} {} in {}s \u00b7 {} {} \u00b7 {}: {}\n",
                   pad_right(fmt::to_string(t.id), 4), format_when(t.ts_ms, lang, now_ms), terminal_text(t.actor_label),
                   t.actor_pid, t.count, what, t.window_secs, pick(lang, "command", "comando"),
                   command.empty() ? std::string(pick(lang, "unknown", "sconosciuto")) : command,
                   pick(lang, "status", "stato"), shown_status(t.status, lang));
  }
  return out;
}

Result<std::vector<EventRow>> timeline_events(Store& store, uint64_t limit, std::optional<int64_t> trip) {
  if (!trip) {
    auto latest = store.latest_events(limit);
    // Reversed before returning, so the listing prints these rows in the opposite order to the
    // store's.
    if (latest) std::reverse(latest->begin(), latest->end());
    return latest;
  }
  auto row = store.trip_by_id(*trip);
  if (!row) return fail(std::move(row.error()));
  // The lookup succeeding with no row means the id does not exist, and that case is reported as
  // its own error.
  if (!*row) return fail(Error(tr("trip not found", "intervento non trovato")));
  auto events = store.events_for_actor_since((*row)->actor_pid, (*row)->first_event_ms);
  if (events && events->size() > limit) {
    // Keeps only the last `limit` rows by erasing from the front; a limit of 0 leaves none.
    events->erase(events->begin(), events->end() - static_cast<std::ptrdiff_t>(limit));
  }
  return events;
}

std::string timeline_report(const std::vector<EventRow>& oldest_first, Lang lang, uint64_t now_ms) {
  std::string out;
  for (const EventRow& e : oldest_first) {
    // A move shows its destination after an arrow; any other event shows its path alone.
    fmt::format_to(std::back_inserter(out), "{}  {} {} {}{}\n", format_when(e.ts_ms, lang, now_ms),
                   pad_right(terminal_text(e.op), 7),
                   pad_right(fmt::format("{}:{}", terminal_text(e.actor_label), e.actor_pid), 14),
                   terminal_text(e.path), e.path_to ? " -> " + terminal_text(*e.path_to) : std::string());
  }
  return out;
}

}  // namespace listing

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<void> run_trips(const std::string& data_dir, uint64_t limit, LinkPolicy links) {
  auto store = Store::open_existing(data_dir, links);
  if (!store) return fail(std::move(store.error()));
  auto trips = store->recent_trips(limit);
  if (!trips) return fail(std::move(trips.error()));
  print(listing::trips_report(*trips, current_lang(), event::now_ms()));
  return {};
}

Result<void> run_timeline(const std::string& data_dir, uint64_t limit, std::optional<int64_t> trip, LinkPolicy links) {
  auto store = Store::open_existing(data_dir, links);
  if (!store) return fail(std::move(store.error()));
  auto events = listing::timeline_events(*store, limit, trip);
  if (!events) return fail(std::move(events.error()));
  print(listing::timeline_report(*events, current_lang(), event::now_ms()));
  return {};
}

}  // namespace quellmark
