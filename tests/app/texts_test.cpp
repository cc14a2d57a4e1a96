/*
 * Checks the texts the app shows: relative times from agoAt, bidi isolation of outside names, wrap
 * points from breakable, home shortening of paths, counts grouped by locale, and the sentences of
 * alerts, choices, undo results, menu lines and the root shell start commands. DefaultLocale sets
 * ICU's process default for tests whose counts depend on it and puts back the previous one when it
 * ends. kAgo replaces the real relative time with "AGO(ms)", so each line test shows which time
 * stamp a sentence used without depending on the clock or the locale.
 */
#include "app/core/texts.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <limits>

#include "app/core/ago.h"

namespace quellmark::app {
namespace {

// The process's default locale while the guard lives.
class DefaultLocale {
 public:
  // The current default is saved before the change, so the destructor can restore it and later
  // tests in the process see the locale they started with.
  explicit DefaultLocale(const char* name) : before_(icu::Locale::getDefault()) { set(icu::Locale(name)); }
  ~DefaultLocale() { set(before_); }
  DefaultLocale(const DefaultLocale&) = delete;
  DefaultLocale& operator=(const DefaultLocale&) = delete;

 private:
  // The code starts at U_ZERO_ERROR because ICU functions do nothing when passed a code that
  // already holds a failure; the result is not read, so a failed change leaves the locale as it
  // was.
  static void set(const icu::Locale& locale) {
    UErrorCode err = U_ZERO_ERROR;
    icu::Locale::setDefault(locale, err);
  }
  icu::Locale before_;
};

TEST(AgoTest, ShortRelativeTimes) {
  // A fixed "now" keeps every case independent of the real clock.
  const std::int64_t now = 1700000000000;
  // -59999 ms is just short of a minute and reads "59 sec.", so parts of a unit are cut off, not
  // rounded; 10 days reads as "1 wk." and 400 days as "1 yr."; -400 ms, less than a second in the
  // past, reads "in 0 sec.".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-60000, "1 min. ago"},           {-59999, "59 sec. ago"},
      {-2 * 3600000, "2 hr. ago"},      {2 * 3600000, "in 2 hr."},
      {-3 * 86400000LL, "3 days ago"},  {-10 * 86400000LL, "1 wk. ago"},
      {-400 * 86400000LL, "1 yr. ago"}, {-400, "in 0 sec."},  // less than a whole second
  };
  for (const auto& [offset, text] : cases) EXPECT_EQ(agoAt(now + offset, now, "en_US"), text) << offset;
}

// 0 is one minute before 60000, so the Italian form of "1 min. ago" is expected.
TEST(AgoTest, FollowsTheLocale) { EXPECT_EQ(agoAt(0, 60000, "it_IT"), "1 min fa"); }

// Any 64-bit time stamp reads in the right direction and in years when it is
// far away: no overflow into a count of seconds, no past shown as future.
TEST(AgoTest, TimesAtTheExtremes) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = 1772445600000;
  struct Case {
    std::int64_t ms;
    std::int64_t nowMs;
    const char* text;
  };
  // kMin before now is about 9.22e18 ms, and at 31,556,952,000 ms per average year that is about
  // 292 million years. kMax against kMin is about 1.84e19 ms, beyond what an int64 holds, yet
  // 584,554,049 years in the right direction is expected, so the difference must not wrap.
  // 985,699,686,000 ms is about 31.2 years, which shows as "in 31 yr.".
  const Case cases[] = {
      {kMin, now, "292,277,080 yr. ago"},
      {kMax, now, "in 292,276,968 yr."},
      {kMax, kMin, "in 584,554,049 yr."},
      {kMin, kMax, "584,554,049 yr. ago"},
      {0, now, "56 yr. ago"},
      {now + 985699686000LL, now, "in 31 yr."},
      {now - 20000LL * 31556952000LL, now, "20,000 yr. ago"},
      {now + 300LL * 31556952000LL, now, "in 300 yr."},
  };
  for (const Case& c : cases) EXPECT_EQ(agoAt(c.ms, c.nowMs, "en_US"), c.text) << c.ms << " at " << c.nowMs;
}

// Names and paths come from outside: bidi controls cannot reorder the
// sentence around them, and right-to-left text is laid out on its own.
TEST(TextsTest, IsolatedNeutralisesBidiControls) {
  // Each bidi control becomes U+FFFD; text with right-to-left letters is wrapped in U+2068 and
  // U+2069; plain, accented and emoji text passes unchanged; the invalid byte 0xff becomes U+FFFD;
  // empty input gets no isolates.
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "claude"},
      {"/usr/bin/node", "/usr/bin/node"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      // An override that would show "exe.txt" as "txt.exe".
      {"report\u202Etxt.exe", "report\uFFFDtxt.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe"},
      {"\u2066x\u2067y\u2068z\u2069", "\uFFFDx\uFFFDy\uFFFDz\uFFFD"},
      {"\u200Eleft\u200Fright\u061C", "\uFFFDleft\uFFFDright\uFFFD"},
      // Hebrew and Arabic letters: isolated, so "(command: …)." keeps its order.
      {"\u05E9\u05DC\u05D5\u05DD", "\u2068\u05E9\u05DC\u05D5\u05DD\u2069"},
      {"run-\u0645\u0631\u062D\u0628\u0627.sh", "\u2068run-\u0645\u0631\u062D\u0628\u0627.sh\u2069"},
      {"\u05D0\u202E!", "\u2068\u05D0\uFFFD!\u2069"},
      {std::string("bad\xff"), "bad\uFFFD"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(isolated(text), shown) << text;

  // The same replacement reaches names and commands inside alertTitle and alertExplanation, and
  // paths in displayPath, so callers do not clean them first.
  PendingTrip t;
  t.actorLabel = "claude\u202Eedoc";
  t.command = "rm\u2067";
  EXPECT_EQ(alertTitle(t), "Quellmark paused claude\uFFFDedoc");
  EXPECT_NE(alertExplanation(t).find("(command: rm\uFFFD)."), std::string::npos);
  EXPECT_EQ(displayPath("/home/ann/\u202Efdp.exe", "/home/ann"), "~/\uFFFDfdp.exe");
}

TEST(TextsTest, BreakableLetsLongNamesWrap) {
  const std::string zw = "\u200B";
  // A zero-width space follows "/", "-", "_" and ".", and comes after every 20 characters of an
  // unbroken run: 45 x become 20, 20 and 5. The accented e counts as one character with its
  // accent, so the break after the 20th character falls after U+0301. No break is added before a
  // space, or between digits joined by "," or ".".
  const std::pair<std::string, std::string> cases[] = {
      {"Quellmark paused Claude Code", "Quellmark paused Claude Code"},
      {"(command: rm). Nothing", "(command: rm). Nothing"},
      {"/usr/lib/node", "/" + zw + "usr/" + zw + "lib/" + zw + "node"},
      {"claude-code_cli.js", "claude-" + zw + "code_" + zw + "cli." + zw + "js"},
      {std::string(45, 'x'), std::string(20, 'x') + zw + std::string(20, 'x') + zw + std::string(5, 'x')},
      // A combining accent stays with its letter.
      {std::string(19, 'a') + "e\u0301e", std::string(19, 'a') + "e\u0301" + zw + "e"},
      {"a/ b", "a/ b"},
      // A count never breaks inside itself; other commas and stops still let a line break.
      {"deleted 5,000 files", "deleted 5,000 files"},
      {"1.041.077 and 1,5", "1.041.077 and 1,5"},
      {"a,b 5.x", "a," + zw + "b 5." + zw + "x"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(breakable(text), shown) << text;
}

TEST(TextsTest, DisplayPathShortensOnlyWhatLiesBelowHome) {
  // Only paths strictly below home are shortened: home itself stays as it is, and "/Users/annex"
  // is not below "/Users/ann", so the match must end at a whole path component.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/ann/src/a.txt", "~/src/a.txt"},
      {"/Users/ann", "/Users/ann"},
      {"/Users/annex/b", "/Users/annex/b"},
      {"/Volumes/Work", "/Volumes/Work"},
  };
  for (const auto& [path, shown] : cases) {
    EXPECT_EQ(displayPath(path, "/Users/ann"), shown) << path;
    // A trailing slash on home must give the same result as none.
    EXPECT_EQ(displayPath(path, "/Users/ann/"), shown) << path << " with a trailing slash on home";
  }
  EXPECT_EQ(displayPath("/etc/x", "/"), "/etc/x") << "a home of / shortens nothing";
}

// A pending trip of 250 files in 10 seconds with processes 41 and 42 paused and none running; only
// the reason varies.
PendingTrip trip(const char* reason) {
  PendingTrip t;
  t.id = 3;
  t.tsMs = 1000;
  t.actorLabel = "claude";
  t.command = "rm";
  t.reason = reason;
  t.count = 250;
  t.windowSecs = 10;
  t.paused = {41, 42};
  return t;
}

// Counts follow the locale's grouping; the C locale, which has none, reads
// as English like the sentences around the number.
TEST(TextsTest, CountsAreGroupedByTheLocale) {
  struct Case {
    const char* locale;
    std::int64_t count;
    const char* text;
  };
  // en_IN groups in lakhs (10,41,077), fr_FR uses the narrow no-break space U+202F, and
  // en_US_POSIX must still show "50,000".
  const Case cases[] = {
      {"en_US", 50000, "50,000"},      {"en_US", 999, "999"},
      {"en_US", 1041077, "1,041,077"}, {"en_US", -1200, "-1,200"},
      {"de_DE", 50000, "50.000"},      {"it_IT", 1041077, "1.041.077"},
      {"fr_FR", 50000, "50\u202F000"}, {"en_US_POSIX", 50000, "50,000"},
      {"en_IN", 1041077, "10,41,077"},
  };
  for (const Case& c : cases) {
    // The guard lives inside the loop, so each case's locale is restored before the next case sets
    // its own.
    DefaultLocale locale(c.locale);
    EXPECT_EQ(countText(c.count), c.text) << c.locale << " " << c.count;
  }
}

TEST(TextsTest, AlertTexts) {
  EXPECT_EQ(alertTitle(trip("mass_delete")), "Quellmark paused claude");
  EXPECT_EQ(alertExplanation(trip("mass_delete")),
            "It deleted 250 files in a protected folder in under 10 seconds (command: rm). Nothing else changes "
            "while it is paused.");
  // mass_rename changes the verb; any reason that is not recognised falls back to "deleted".
  EXPECT_EQ(alertExplanation(trip("mass_rename")).substr(0, 20), "It moved or renamed ");
  EXPECT_EQ(reasonWord("anything"), "deleted");
  EXPECT_EQ(pausedFooter(trip("mass_delete")), "Paused: 41, 42");
  PendingTrip none = trip("mass_delete");
  none.paused.clear();
  // With no paused ids the label still appears, with nothing after it.
  EXPECT_EQ(pausedFooter(none), "Paused: ");
  PendingTrip loose = trip("mass_delete");
  loose.paused = {41};
  loose.running = {42, 43};
  // Processes that could not be stopped follow the paused ones after a middle dot.
  EXPECT_EQ(pausedFooter(loose), "Paused: 41 · Running again, could not be stopped: 42, 43");
}

TEST(TextsTest, EachChoiceSaysWhatHappensNext) {
  DefaultLocale locale("en_US");
  const Thresholds limits{30, 5000, 8000};
  // The limit shown is the one for the trip's reason: 5,000 deletes or 8,000 renames within the
  // 30-second window; without thresholds the sentence falls back to "many files".
  EXPECT_EQ(resumeChoiceText(trip("mass_delete"), limits),
            "It runs on, and is paused again if it deletes another 5,000 files within 30 seconds.");
  EXPECT_EQ(resumeChoiceText(trip("mass_rename"), limits),
            "It runs on, and is paused again if it moves or renames another 8,000 files within 30 seconds.");
  EXPECT_EQ(resumeChoiceText(trip("mass_delete"), std::nullopt),
            "It runs on, and is paused again if it deletes many files again.");
  EXPECT_EQ(undoChoiceText(),
            "Ends it, copies the files it deleted back from Quellmark's backup and gives renamed files their old "
            "names.");
  EXPECT_EQ(killChoiceText(), "Ends it. What it deleted or renamed stays as it is.");
}

TEST(TextsTest, UndoOutcome) {
  DefaultLocale locale("en_US");
  // Only restored is set at first, so notRestored stays empty here.
  RecentTrip done;
  done.restored = 12;
  EXPECT_EQ(undoTitle(done), "Undone");
  EXPECT_EQ(undoDoneSentence("claude", done), "claude was stopped. 12 files are back where they were.");
  EXPECT_EQ(undoMissingSentence(done), std::nullopt);
  done.notRestored = 0;
  // notRestored of 0 counts the same as an absent one: still "Undone", and no sentence about
  // missing files.
  EXPECT_EQ(undoTitle(done), "Undone");
  EXPECT_EQ(undoMissingSentence(done), std::nullopt);
  done.notRestored = 3;
  EXPECT_EQ(undoTitle(done), "Partly undone");
  EXPECT_EQ(undoMissingSentence(done),
            "3 files could not be brought back: Quellmark had no backup of them yet. New files are backed up "
            "about ten seconds after they appear.");
  done.restored = 48000;
  EXPECT_EQ(undoDoneSentence("claude", done), "claude was stopped. 48,000 files are back where they were.");
  EXPECT_EQ(undoingSentence("claude"), "Stopping claude and putting the files back.");
}

// AGO(ms) puts the exact time stamp passed into the expected text.
const AgoFn kAgo = [](std::int64_t ms) { return "AGO(" + std::to_string(ms) + ")"; };

TEST(TextsTest, MenuLinesOfTrips) {
  DefaultLocale locale("en_US");
  // The pending detail uses the trip's tsMs of 1000.
  EXPECT_EQ(pendingDetail(trip("mass_rename"), kAgo), "moved or renamed 250 files · AGO(1000)");

  RecentTrip r;
  r.actorLabel = "codex";
  r.reason = "mass_delete";
  r.count = 12000;
  r.tsMs = 5;
  EXPECT_EQ(recentLine(r), "codex deleted 12,000 files");

  // What became of the trip, as a sentence; the time is the pause's.
  struct Case {
    const char* status;
    std::optional<std::int64_t> restored, notRestored;
    const char* line;
  };
  // Restored counts appear when present, and "had no backup" only when notRestored is above 0;
  // resumed without a restored count gives no count sentence even with 2 missing; an unknown
  // status falls back to "status · time".
  const Case cases[] = {
      {"resumed", 4, 0, "Paused AGO(5), then allowed to continue. 4 files came back."},
      {"resumed", 4, 2, "Paused AGO(5), then allowed to continue. 4 files came back, 2 had no backup."},
      {"resumed", std::nullopt, 2, "Paused AGO(5), then allowed to continue."},
      {"undone", 11980, std::nullopt, "Paused AGO(5), then stopped and undone. 11,980 files came back."},
      {"partly_undone", 3, 2000,
       "Paused AGO(5), then stopped and partly undone. 3 files came back, 2,000 had no backup."},
      {"stopped", {}, {}, "Paused AGO(5), then stopped."},
      {"paused", {}, {}, "Paused AGO(5), still waiting for you."},
      {"observed", {}, {}, "Recorded AGO(5), not paused (observe mode)."},
      {"mystery", {}, {}, "mystery · AGO(5)"},
  };
  for (const Case& c : cases) {
    r.status = c.status;
    r.restored = c.restored;
    r.notRestored = c.notRestored;
    EXPECT_EQ(recentStatusLine(r, kAgo), c.line) << c.line;
  }
}

TEST(TextsTest, BackupLines) {
  // No backup gives no line; a backup with no time yet is still in progress; false adds the iCloud
  // clause.
  EXPECT_EQ(backupLine(std::nullopt, kAgo), std::nullopt);
  EXPECT_EQ(backupLine(Backup{"/a", std::nullopt, true}, kAgo), "First backup in progress…");
  EXPECT_EQ(backupLine(Backup{"/a", 7, true}, kAgo), "Backed up AGO(7)");
  EXPECT_EQ(backupLine(Backup{"/a", 7, false}, kAgo), "Backed up AGO(7), except files kept only in iCloud");
}

TEST(TextsTest, WatchingCard) {
  DefaultLocale locale("en_US");
  // Only 1 is singular, 0 is plural, and observe mode ignores the count.
  EXPECT_EQ(protectingLine(false, 0), "Protecting 0 folders");
  EXPECT_EQ(protectingLine(false, 1), "Protecting 1 folder");
  EXPECT_EQ(protectingLine(false, 2), "Protecting 2 folders");
  EXPECT_EQ(protectingLine(true, 2), "Recording only (observe mode)");
  // The changes of the protected folders, not of the whole machine.
  DaemonStatus s;
  // events holds 1,041,077 but the line shows recorded, the count for the protected folders only.
  s.events = 1041077;
  s.recorded = 1234;
  s.sinceMs = 77;
  EXPECT_EQ(eventsLine(s, kAgo), "1,234 file changes recorded in your protected folders since AGO(77).");
  s.recorded = 1;
  EXPECT_EQ(eventsLine(s, kAgo), "1 file change recorded in your protected folders since AGO(77).");
  // The timeline note is added after the sentence.
  s.timeline = "3 events could not be recorded.";
  EXPECT_EQ(eventsLine(s, kAgo),
            "1 file change recorded in your protected folders since AGO(77). 3 events could not be recorded.");
  // No line until configError is set, and likewise for dataFolderError below.
  EXPECT_EQ(settingsLine(s), std::nullopt);
  s.configError = "configuration is not a regular file: /h/.quellmark/config.toml";
  EXPECT_EQ(settingsLine(s),
            "Quellmark is using your last working settings: configuration is not a regular file: "
            "/h/.quellmark/config.toml");
  EXPECT_EQ(dataFolderLine(s), std::nullopt);
  s.dataFolderError = "/h/.quellmark is not a folder (a symbolic link?): refusing to use it";
  EXPECT_EQ(dataFolderLine(s),
            "Quellmark cannot use your data folder and keeps protecting, with its timeline in a folder of its own: "
            "/h/.quellmark is not a folder (a symbolic link?): refusing to use it");
}

// The lines to paste into a root shell start the engine the app knows,
// and no user name or path can add to what they run.
TEST(TextsTest, StartCommands) {
  // A plain path and user name stay unquoted, as do ".", "-" and "_"; a path with a space is
  // single-quoted; a name with ";" or "'" is quoted, each "'" written as '\''; an empty name
  // becomes '' so env still gets a value.
  const char* engine = "/usr/local/libexec/quellmark/quellmark-engine";
  EXPECT_EQ(startCommand(engine), "sudo /usr/local/libexec/quellmark/quellmark-engine daemon");
  EXPECT_EQ(startCommandFor(engine, "ann"),
            "sudo env QUELLMARK_USER=ann /usr/local/libexec/quellmark/quellmark-engine daemon");
  EXPECT_EQ(startCommandFor("/opt/My Apps/quellmark-engine", "ann.b-c_d"),
            "sudo env QUELLMARK_USER=ann.b-c_d '/opt/My Apps/quellmark-engine' daemon");
  EXPECT_EQ(startCommandFor(engine, "a;rm -rf ~'x"),
            "sudo env QUELLMARK_USER='a;rm -rf ~'\\''x' /usr/local/libexec/quellmark/quellmark-engine daemon");
  EXPECT_EQ(startCommandFor(engine, ""),
            "sudo env QUELLMARK_USER='' /usr/local/libexec/quellmark/quellmark-engine daemon");
}

}  // namespace
}  // namespace quellmark::app
