/*
 * Builds the app's user-visible sentences from the service's records, using ICU for code points,
 * character properties and locale number formatting and fmt for assembly. Outside text passes
 * through isolated (bidi controls replaced, right-to-left text wrapped) before it goes into a
 * sentence, and counts pass through countText. The shell helpers quote words for commands meant to
 * be pasted into a shell.
 */
#include "app/core/texts.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quellmark::app {

namespace {

constexpr UChar32 kReplacement = 0xFFFD;

bool is_bidi_control(UChar32 c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls `each` with every code point of `text`; an invalid byte sequence
// comes as U+FFFD.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT advances i past the sequence and yields a negative value for a malformed one; that
    // value is replaced, so `each` only ever sees valid code points.
    U8_NEXT(bytes, i, length, c);
    each(c < 0 ? kReplacement : c);
  }
}

void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  // The unchecked append is enough here: every c comes from for_each_code_point, so it is valid
  // and fits the U8_MAX_LENGTH buffer.
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// A mark that belongs to the character before it: no break may come first.
bool joins_previous(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK || c == 0x200D ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_separator(UChar32 c) {
  return c == '/' || c == '\\' || c == '_' || c == '-' || c == '.' || c == '@' || c == ':' || c == ',' || c == '+' ||
         c == '=';
}

}  // namespace

std::string isolated(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool right_to_left = false;
  for_each_code_point(text, [&](UChar32 c) {
    // Replaced before its direction is read, so a removed control's own direction is never looked
    // at.
    if (is_bidi_control(c)) c = kReplacement;
    const UCharDirection dir = u_charDirection(c);
    right_to_left = right_to_left || dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC;
    append(out, c);
  });
  // One strong right-to-left letter anywhere wraps the whole text; text without one comes back
  // with no added characters.
  return right_to_left ? "\u2068" + out + "\u2069" : out;
}

std::string breakable(std::string_view text, std::size_t run) {
  std::string out;
  out.reserve(text.size());
  std::size_t since_break = 0;
  bool may_break = false;  // after the code point just written
  UChar32 last = 0;
  UChar32 before_last = 0;
  for_each_code_point(text, [&](UChar32 c) {
    // A count's grouping or decimal mark ("5,000", "1.5") stays with its digits.
    const bool inside_number = (last == ',' || last == '.') && u_isdigit(before_last) && u_isdigit(c);
    // Worked on "a/b" with run 20: the '/' sets may_break, so "b" is preceded by U+200B and the
    // output is "a/", U+200B, "b". A joining mark suppresses the break. Past a run, since_break
    // stays at or above run, so the break comes before the next base character instead.
    if (may_break && !joins_previous(c) && !u_isUWhiteSpace(c) && !inside_number) {
      append(out, 0x200B);
      since_break = 0;
    }
    before_last = last;
    last = c;
    append(out, c);
    // Whitespace is itself a break opportunity, so it restarts the run and never gets a zero-width
    // space before or after it.
    if (u_isUWhiteSpace(c)) {
      since_break = 0;
      may_break = false;
      return;
    }
    ++since_break;
    // With run 20, a word of 25 letters gets one zero-width space, before its 21st letter.
    may_break = is_separator(c) || since_break >= run;
  });
  return out;
}

std::string displayPath(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" would turn every absolute path into "~/…".
  if (home.empty() || home == "/") return isolated(path);
  // Trailing slashes were trimmed first, so a home of "/home/ann/" works as "/home/ann". Then
  // "/home/ann/docs" becomes "~/docs", "/home/ann" itself fails the length test and "/home/annex"
  // fails the '/' test.
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    return isolated(fmt::format("~{}", path.substr(home.size())));
  }
  return isolated(path);
}

std::string reasonWord(std::string_view reason) { return reason == "mass_rename" ? "moved or renamed" : "deleted"; }

std::string countText(std::int64_t count) {
  icu::Locale locale = icu::Locale::getDefault();
  // ICU's name for the C and POSIX locales.
  if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getEnglish();
  UErrorCode err = U_ZERO_ERROR;
  const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(locale).formatInt(count, err).toString(err);
  // On any ICU error the plain, ungrouped decimal from std::to_string is used rather than an empty
  // string.
  if (U_FAILURE(err)) return std::to_string(count);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string alertTitle(const PendingTrip& trip) {
  return fmt::format("Quellmark paused {}", isolated(trip.actorLabel));
}

std::string alertExplanation(const PendingTrip& trip) {
  return fmt::format(
      "It {} {} files in a protected folder in under {} seconds (command: {}). Nothing else changes while it is "
      "paused.",
      reasonWord(trip.reason), countText(trip.count), countText(trip.windowSecs), isolated(trip.command));
}

std::string undoChoiceText() {
  return "Ends it, copies the files it deleted back from Quellmark's backup and gives renamed files their old "
         "names.";
}

std::string killChoiceText() { return "Ends it. What it deleted or renamed stays as it is."; }

std::string resumeChoiceText(const PendingTrip& trip, const std::optional<Thresholds>& limits) {
  const bool renames = trip.reason == "mass_rename";
  const char* doing = renames ? "moves or renames" : "deletes";
  // Without the limits (an older service) no number is better than a wrong one.
  if (!limits) return fmt::format("It runs on, and is paused again if it {} many files again.", doing);
  // The limit shown follows the trip's reason: maxRenames for a mass rename, maxDeletes otherwise;
  // the window comes from the same limits.
  return fmt::format("It runs on, and is paused again if it {} another {} files within {} seconds.", doing,
                     countText(renames ? limits->maxRenames : limits->maxDeletes), countText(limits->windowSecs));
}

std::string pausedFooter(const PendingTrip& trip) {
  std::string out = fmt::format("Paused: {}", fmt::join(trip.paused, ", "));
  if (!trip.running.empty()) {
    out += fmt::format(" · Running again, could not be stopped: {}", fmt::join(trip.running, ", "));
  }
  return out;
}

namespace {

// An absent not-restored count counts as zero, so an outcome without one reads as fully undone.
std::int64_t missing_of(const RecentTrip& outcome) { return outcome.notRestored.value_or(0); }

}  // namespace

std::string undoTitle(const RecentTrip& outcome) { return missing_of(outcome) != 0 ? "Partly undone" : "Undone"; }

std::string undoDoneSentence(std::string_view actorLabel, const RecentTrip& outcome) {
  return fmt::format("{} was stopped. {} files are back where they were.", isolated(actorLabel),
                     countText(outcome.restored.value_or(0)));
}

std::optional<std::string> undoMissingSentence(const RecentTrip& outcome) {
  const std::int64_t missing = missing_of(outcome);
  // Zero or a negative count gives no sentence.
  if (missing <= 0) return std::nullopt;
  return fmt::format(
      "{} files could not be brought back: Quellmark had no backup of them yet. New files are backed up about ten "
      "seconds after they appear.",
      countText(missing));
}

std::string undoingSentence(std::string_view actorLabel) {
  return fmt::format("Stopping {} and putting the files back.", isolated(actorLabel));
}

std::string pendingDetail(const PendingTrip& trip, const AgoFn& ago) {
  return fmt::format("{} {} files · {}", reasonWord(trip.reason), countText(trip.count), ago(trip.tsMs));
}

std::string recentLine(const RecentTrip& trip) {
  return fmt::format("{} {} {} files", isolated(trip.actorLabel), reasonWord(trip.reason), countText(trip.count));
}

namespace {

// What became of a trip after its pause, as the end of a sentence that
// begins "Paused <time>"; none for a status the app does not know.
std::optional<std::string_view> fate_of(std::string_view status) {
  if (status == "paused") return ", still waiting for you.";
  if (status == "resumed") return ", then allowed to continue.";
  if (status == "stopped") return ", then stopped.";
  if (status == "undone") return ", then stopped and undone.";
  if (status == "partly_undone") return ", then stopped and partly undone.";
  return std::nullopt;
}

}  // namespace

std::string recentStatusLine(const RecentTrip& trip, const AgoFn& ago) {
  // The time is the trip's, when it was paused: the decision may have come
  // much later.
  std::string line;
  // The observe-mode status is checked first; a status that fate_of does not know is shown as its
  // raw text followed by the age.
  if (trip.status == "observed") {
    line = fmt::format("Recorded {}, not paused (observe mode).", ago(trip.tsMs));
  } else if (const auto fate = fate_of(trip.status)) {
    line = fmt::format("Paused {}{}", ago(trip.tsMs), *fate);
  } else {
    line = fmt::format("{} · {}", trip.status, ago(trip.tsMs));
  }
  // Worked on restored 3 and notRestored 2: " 3 files came back, 2 had no backup." is appended;
  // with notRestored 0 or absent, the second clause is dropped.
  if (trip.restored) {
    line += fmt::format(" {} files came back", countText(*trip.restored));
    if (trip.notRestored && *trip.notRestored > 0) {
      line += fmt::format(", {} had no backup", countText(*trip.notRestored));
    }
    line += ".";
  }
  return line;
}

std::optional<std::string> backupLine(const std::optional<Backup>& backup, const AgoFn& ago,
                                      std::string_view incomplete) {
  if (!backup) return std::nullopt;
  // An entry without a time stamp means no backup has finished yet; `incomplete` is appended
  // straight after the age with no separator, so it must carry its own leading text.
  if (!backup->tsMs) return "First backup in progress…";
  if (backup->complete) return fmt::format("Backed up {}", ago(*backup->tsMs));
  return fmt::format("Backed up {}{}", ago(*backup->tsMs), incomplete);
}

std::string protectingLine(bool observeOnly, std::size_t folders) {
  // Observe mode hides the count; only exactly one folder is singular, so zero reads "Protecting 0
  // folders".
  if (observeOnly) return "Recording only (observe mode)";
  return fmt::format("Protecting {} {}", countText(static_cast<std::int64_t>(folders)),
                     folders == 1 ? "folder" : "folders");
}

std::string eventsLine(const DaemonStatus& status, const AgoFn& ago) {
  // The service also counts every file change on the machine ("events"),
  // which says nothing about the user's folders; "recorded" is what the
  // protected folders saw.
  std::string line = fmt::format("{} file {} recorded in your protected folders since {}.", countText(status.recorded),
                                 status.recorded == 1 ? "change" : "changes", ago(status.sinceMs));
  // The timeline note is appended after a space, isolated like any outside text.
  if (status.timeline) line += " " + isolated(*status.timeline);
  return line;
}

namespace {

// `word` as one word of a shell line: these lines are pasted into a root
// shell, so anything but plain characters is quoted.
std::string shell_word(std::string_view word) {
  // An empty word is not plain, so it becomes '' and still counts as one argument.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  if (plain) return std::string(word);
  std::string out = "'";
  // Inside single quotes the shell treats everything literally, so only a quote needs care: it
  // closes the quote, adds an escaped quote and reopens, turning it's into 'it'\''s'.
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string startCommand(std::string_view engine) { return fmt::format("sudo {} daemon", shell_word(engine)); }

std::string startCommandFor(std::string_view engine, std::string_view user) {
  // The user name goes through env as QUELLMARK_USER, and each of the two words is quoted on its
  // own.
  return fmt::format("sudo env QUELLMARK_USER={} {} daemon", shell_word(user), shell_word(engine));
}

std::optional<std::string> settingsLine(const DaemonStatus& status) {
  if (!status.configError) return std::nullopt;
  return "Quellmark is using your last working settings: " + isolated(*status.configError);
}

std::optional<std::string> dataFolderLine(const DaemonStatus& status) {
  if (!status.dataFolderError) return std::nullopt;
  return "Quellmark cannot use your data folder and keeps protecting, with its timeline in a folder of its own: " +
         isolated(*status.dataFolderError);
}

}  // namespace quellmark::app
