/*
 * Compares the running settings with proposed ones and lists in words each way the proposal
 * protects less; an empty list means it loosens nothing. Folder lists are compared by coverage, so
 * an entry inside a listed folder counts as listed. Program names are compared without case and
 * patterns exactly. Backup settings are judged only while backups stay on.
 */
#include "engine/service/settings_change.h"

#include <algorithm>
#include <set>

#include "core/paths.h"

namespace quellmark {

namespace {

// Folders as written ("~" unexpanded, compared by components): an entry of
// `list` covers a folder that is it or lies inside it. An empty entry
// covers nothing, as it matches nothing.
bool covered(const std::string& folder, const std::vector<std::string>& list) {
  // For example, "~/src/app" is covered by the entry "~/src".
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return !entry.empty() && paths::starts_with(folder, entry); });
}

// An empty folder stands for nothing, protected or ignored.
bool any_uncovered(const std::vector<std::string>& folders, const std::vector<std::string>& by) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return !f.empty() && !covered(f, by); });
}

std::set<std::string> lowered(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) out.insert(policy::to_lower(name));
  return out;
}

// Program names compare without regard to case, as detection compares them.
bool adds_names(const std::vector<std::string>& now, const std::vector<std::string>& next) {
  const std::set<std::string> before = lowered(now);
  const std::set<std::string> after = lowered(next);
  // Only additions count: now {"Git"} with next {"git", "make"} is true because of "make", while
  // dropping a name gives false.
  return std::any_of(after.begin(), after.end(), [&](const std::string& n) { return !before.contains(n); });
}

bool other_names(const std::vector<std::string>& now, const std::vector<std::string>& next) {
  // Any difference counts, a removal as much as an addition.
  return lowered(now) != lowered(next);
}

// Folder-name patterns and markers match as written.
bool adds_entries(const std::vector<std::string>& now, const std::vector<std::string>& next) {
  // Exact comparison; an entry that was removed does not count.
  return std::any_of(next.begin(), next.end(),
                     [&](const std::string& e) { return std::find(now.begin(), now.end(), e) == now.end(); });
}

// A period of 0 means never.
bool rarer(uint64_t now, uint64_t next) { return now != 0 && (next == 0 || next > now); }

}  // namespace

std::vector<std::string> loosened(const Policy& now, const Policy& next) {
  std::vector<std::string> out;
  const auto say = [&](const char* what) {
    if (std::find(out.begin(), out.end(), what) == out.end()) out.emplace_back(what);
  };
  // Only Protect to Observe counts; no other change of mode is reported.
  if (now.mode == Mode::Protect && next.mode == Mode::Observe) say("observe mode, which pauses nothing");
  // Equal values are not loosening: a window of 60 going to 30 is reported, 60 to 60 is not.
  if (next.thresholds.window_secs < now.thresholds.window_secs) say("a shorter time window");
  if (next.thresholds.max_deletes > now.thresholds.max_deletes) say("a higher limit of deletions");
  if (next.thresholds.max_renames > now.thresholds.max_renames) say("a higher limit of moves");
  // A protected folder still lying inside a new entry stays covered, so widening "~/docs" to "~"
  // is not reported, while dropping it is.
  if (any_uncovered(now.scope.protected_, next.scope.protected_)) say("fewer protected folders");
  if (adds_entries(now.scope.ignore_dir_names, next.scope.ignore_dir_names)) {
    say("more ignored folder names");
  }
  if (adds_entries(now.scope.rebuildable_markers, next.scope.rebuildable_markers)) say("more rebuildable folders");
  // The arguments are reversed: each new ignore path must lie inside an old one, or more is being
  // ignored.
  if (any_uncovered(next.scope.ignore_paths, now.scope.ignore_paths)) say("more ignored folders");
  if (other_names(now.actors.agents, next.actors.agents)) say("a changed list of agents");
  if (other_names(now.actors.boundaries, next.actors.boundaries)) say("a changed list of boundaries");
  if (adds_names(now.actors.trusted, next.actors.trusted)) say("more trusted programs");
  if (!now.actors.git_internal_ok && next.actors.git_internal_ok) say("git's own files not counted");
  if (adds_names(now.actors.recoverable_commands, next.actors.recoverable_commands)) {
    say("more commands counted as recoverable");
  }
  const Snapshots& a = now.snapshots;
  const Snapshots& b = next.snapshots;
  if (a.enabled && !b.enabled) say("no backups");
  // Turning backups off is reported once, as "no backups"; the finer checks run only while both
  // sides have them on.
  if (a.enabled && b.enabled) {
    // An interval of 0 means never: 10 to 0 is rarer, but 0 to 10 is not, since 0 already meant
    // none.
    if (rarer(a.interval_mins, b.interval_mins) || b.min_gap_secs > a.min_gap_secs) say("rarer backups");
    if (a.on_agent_start && !b.on_agent_start) say("no backup when an agent starts");
    if (b.keep < a.keep) say("fewer backups kept");
  }
  return out;
}

}  // namespace quellmark
