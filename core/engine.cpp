#include "core/engine.h"

#include <algorithm>
#include <limits>

#include <unicode/ustring.h>

#include "core/paths.h"
#include "core/policy.h"
#include "base/saturate.h"

namespace quellmark {

namespace {

constexpr size_t kMaxSamples = 12;
// A found marker stays trusted while it keeps being hit; a missing one is
// looked for again soon, since a tool may be about to write it.
constexpr uint64_t kMarkerFoundMs = 600'000;
constexpr uint64_t kMarkerMissingMs = 30'000;
constexpr uint64_t kIdleWindowMs = 600'000;
// A move out of the protected area is weighed by reading its new place, on
// the way to a pause: at most this many entries are looked at.
constexpr uint64_t kMoveWalkEntries = 20'000;
// Past this, no further place is watched until some expire.
constexpr size_t kMaxCarriedPlaces = 50'000;

// True when `path` is already written the way `normalise` would write it.
bool is_normal(std::string_view path) {
  if (path.empty() || path == "/") return true;
  const bool absolute = path.front() == '/';
  size_t start = absolute ? 1 : 0;
  for (bool first = true;; first = false) {
    const size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty()) return false;  // a repeated or trailing slash
    if (piece == "." && !(first && !absolute)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The spelling of `path` by its components ("/a//b/" and "/a/./b" become
// "/a/b"), so that folders can be looked up in hashed sets. Returns `path`
// itself when it is already normal, else the form written into `buf`.
std::string_view normalise(std::string_view path, std::string& buf) {
  if (is_normal(path)) return path;
  buf.clear();
  paths::ComponentWalker walker(path);
  std::string_view c;
  while (walker.next(c)) {
    if (!buf.empty() && buf.back() != '/') buf += '/';
    buf += c;
  }
  return buf;
}

// The normal form without its last component; empty for a single relative component.
std::string_view parent_of(std::string_view norm) {
  const size_t slash = norm.rfind('/');
  if (slash == std::string_view::npos) return {};
  return norm.substr(0, slash == 0 ? 1 : slash);
}

// The last component of a normal form when it names a file: not the root, not "." or "..".
std::optional<std::string_view> file_name_of(std::string_view norm) {
  if (norm.empty() || norm == "/") return std::nullopt;
  const size_t slash = norm.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? norm : norm.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

size_t component_count(std::string_view path) {
  paths::ComponentWalker walker(path);
  std::string_view c;
  size_t n = 0;
  while (walker.next(c)) ++n;
  return n;
}

// A file name compared with a configured marker after decoding the name as
// UTF-8 with replacement. Only a marker holding U+FFFD can equal a name
// that is not valid UTF-8, so the decoding is needed for those alone.
bool name_is_marker(std::string_view name, std::string_view marker) {
  if (name == marker) return true;
  if (marker.find("\xEF\xBF\xBD") == std::string_view::npos) return false;
  const auto to_utf16 = [](std::string_view s, std::u16string& out) {
    out.resize(s.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<size_t>(length));
    return true;
  };
  std::u16string a, b;
  return to_utf16(name, a) && to_utf16(marker, b) && a == b;
}

bool is_marker_name(std::string_view norm, const ResolvedPolicy& policy) {
  const std::optional<std::string_view> name = file_name_of(norm);
  if (!name) return false;
  return std::ranges::any_of(policy.rebuildable_markers,
                             [&](const std::string& m) { return name_is_marker(*name, m); });
}

void drop_samples_below(std::deque<std::string>& samples, std::string_view folder) {
  std::erase_if(samples, [&](const std::string& path) { return paths::starts_with(path, folder); });
}

uint32_t count_of(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// Calls `visit` with the length of each leading part of the normal form
// `norm` that names a folder or the path itself, longest first, until it
// returns true.
template <typename Visit>
bool for_each_prefix(std::string_view norm, Visit visit) {
  if (norm.empty()) return false;
  if (visit(norm.size())) return true;
  for (size_t slash = norm.rfind('/'); slash != std::string_view::npos; slash = norm.rfind('/', slash - 1)) {
    if (visit(slash == 0 ? 1 : slash)) return true;
    if (slash == 0) break;
  }
  return false;
}

}  // namespace

void CountedChanges::add(uint64_t ts_ms, std::string_view path, uint64_t weight) {
  changes_.push_back({ts_ms, std::string(path), weight});
  total_ += weight;
}

void CountedChanges::drop_before(uint64_t cutoff) {
  while (!changes_.empty() && changes_.front().ts_ms < cutoff) {
    total_ -= changes_.front().weight;
    changes_.pop_front();
  }
}

void CountedChanges::drop_below(std::string_view folder) {
  std::erase_if(changes_, [&](const Change& c) { return paths::starts_with(c.path, folder); });
  total_ = 0;
  for (const Change& c : changes_) total_ += c.weight;
}

void CountedChanges::clear() {
  changes_.clear();
  total_ = 0;
}

std::string_view reason_text(TripReason r) {
  switch (r) {
    case TripReason::MassDelete: return "mass_delete";
    case TripReason::MassRename: return "mass_rename";
  }
  return "mass_delete";
}

Engine::Engine(FileProbe& files, std::vector<std::string> rebuildable) : files_(&files), programs_(files) {
  std::string buf;
  for (const std::string& folder : rebuildable) rebuildable_.emplace(normalise(folder, buf));
}

Outcome Engine::on_file_event_from(const FileEvent& ev, const Actor& actor, const ResolvedPolicy& policy,
                                   bool recoverable) {
  if (actor.kind == ActorKind::Own) return Outcome::ignored();

  using Kind = FileOp::Kind;
  const Kind op = ev.op.kind;
  const uint64_t ts = ev.ts_ms;
  const bool is_rename = op == Kind::Rename;

  // In a place this actor carried files to out of the protected area, its
  // events are judged where the files came from: moving a folder out and
  // deleting it there is deleting it.
  std::string_view path = ev.path;
  std::string_view to = ev.op.to;
  bool path_carried = false;
  if (!carried_.empty()) {
    path_carried = carried_from(ev.path, actor.pid, ts, carried_path_);
    if (path_carried) path = carried_path_;
    if (is_rename && carried_from(ev.op.to, actor.pid, ts, carried_to_)) to = carried_to_;
  }

  // Marker bookkeeping comes before every other rule, so that even the
  // events of trusted programs keep the knowledge of rebuildable folders true.
  const std::string_view norm = normalise(path, scratch_);
  if ((op == Kind::Create || op == Kind::Modify) && is_marker_name(norm, policy)) {
    if (auto it = marker_cache_.find(parent_of(norm)); it != marker_cache_.end()) marker_cache_.erase(it);
  }
  if (op == Kind::Create && !rebuildable_.empty()) {
    // A rebuildable folder that is created again must prove itself anew.
    if (auto it = rebuildable_.find(norm); it != rebuildable_.end()) rebuildable_.erase(it);
  }
  if (op == Kind::Delete && is_marker_name(norm, policy)) {
    const std::string_view parent = parent_of(norm);
    const std::string* root = policy.root_of(parent);
    if (root != nullptr && !paths::equal(parent, *root) && policy.in_scope(path)) {
      // A recursive delete of a virtual environment reaches its marker after
      // some of its files: those deletions are taken back.
      const std::string folder(parent);
      rebuildable_.insert(folder);
      forget_counted_below(folder);
    }
  }

  const bool source_ok = policy.in_scope(path) && !is_rebuildable(path, ts, policy);
  const bool destination_ok = is_rename && policy.in_scope(to) && !is_rebuildable(to, ts, policy);
  if (!source_ok) return destination_ok ? Outcome::recorded() : Outcome::ignored();
  const std::string& exe = ev.process.exe;
  if (policy.is_trusted(exe) && programs_.contains(exe)) return Outcome::ignored();
  if (policy.is_git_internal(exe, path) && programs_.contains(exe)) return Outcome::ignored();
  if (recoverable) return Outcome::recorded();

  Window& w = windows_[actor.pid];
  if (w.first_ms == 0) w.first_ms = ts;
  w.last_ms = ts;
  const uint64_t cutoff = sat_sub(ts, sat_mul(policy.window_secs, 1000));
  w.deletes.drop_before(cutoff);
  w.renames.drop_before(cutoff);
  w.origins.drop_before(cutoff);

  const bool tripped = tripped_.contains(actor.pid);
  switch (op) {
    case Kind::Create:
      w.origins.set(norm, {PathOrigin::Kind::Made, ts, {}});
      return Outcome::recorded();
    case Kind::Modify:
      return Outcome::recorded();
    case Kind::Delete:
      if (PathOrigin* origin = w.origins.find(norm)) {
        // Deleting what the actor itself made in the window loses nothing
        // that was there before it started (an editor's swap file).
        const bool own = made_by_actor(w, *origin);
        origin->kind = PathOrigin::Kind::Vacated;
        if (own) return Outcome::recorded();
      }
      if (!tripped) w.deletes.add(ts, path);
      break;
    case Kind::Rename: {
      if (destination_ok) {  // a move inside the protected area
        note_moved(w, norm, normalise(to, key_buf_), ts);
        return Outcome::recorded();
      }
      if (policy::is_trash_path(ev.op.to)) return Outcome::recorded();  // the user can put it back
      // Out of the protected area: the new place stays watched for the window.
      carry(ev.op.to, path, actor.pid, ts, policy);
      if (path_carried) return Outcome::recorded();  // counted when it first left
      // The actor's own work leaves nothing of before: its deletion at the
      // new place, judged at the old one, stays uncounted too.
      if (PathOrigin* origin = w.origins.find(norm)) {
        if (made_by_actor(w, *origin)) return Outcome::recorded();
        origin->kind = PathOrigin::Kind::Vacated;
      }
      if (!tripped) w.renames.add(ts, path, weight_of_move(path, ev.op.to, policy));
      break;
    }
  }

  if (w.samples.size() == kMaxSamples) {
    // Recycle the oldest sample's buffer: a storm fills this on every event.
    std::string oldest = std::move(w.samples.front());
    w.samples.pop_front();
    oldest.assign(path);
    w.samples.push_back(std::move(oldest));
  } else {
    w.samples.emplace_back(path);
  }

  if (tripped) return Outcome::recorded();

  TripReason reason;
  uint32_t count;
  if (w.deletes.total() >= policy.max_deletes) {
    reason = TripReason::MassDelete;
    count = count_of(w.deletes.total());
  } else if (w.renames.total() >= policy.max_renames) {
    reason = TripReason::MassRename;
    count = count_of(w.renames.total());
  } else {
    return Outcome::recorded();
  }

  Trip trip{.actor = actor,
            .process = ev.process,
            .samples = {w.samples.begin(), w.samples.end()},
            .ts_ms = ts,
            .window_secs = policy.window_secs,
            .first_event_ms = w.first_ms,
            .count = count,
            .reason = reason};
  tripped_.insert(actor.pid);
  return Outcome::tripped(std::move(trip));
}

void Engine::forget_counted_below(std::string_view folder) {
  for (auto& [pid, w] : windows_) {
    w.deletes.drop_below(folder);
    w.renames.drop_below(folder);
    drop_samples_below(w.samples, folder);
  }
}

// A file moved from before the window is remembered with where it was; one
// the actor made stays its own under the new name, unless that name held
// something the actor had not moved away (a save over a file from before):
// the replaced file is gone then, and deleting the new one must count.
void Engine::note_moved(Window& w, std::string_view from_key, std::string_view to_key, uint64_t ts) {
  if (paths::equal(from_key, to_key)) return;
  std::optional<PathOrigin> next = PathOrigin{PathOrigin::Kind::MovedFrom, ts, std::string(from_key)};
  if (const PathOrigin* was = w.origins.find(from_key)) {
    switch (was->kind) {
      case PathOrigin::Kind::Made: {
        const PathOrigin* there = w.origins.find(to_key);
        const bool free =
            there != nullptr && (there->kind == PathOrigin::Kind::Made || there->kind == PathOrigin::Kind::Vacated);
        next = free ? std::optional(PathOrigin{PathOrigin::Kind::Made, ts, {}}) : std::nullopt;
        break;
      }
      case PathOrigin::Kind::MovedFrom:
        next->from = was->from;
        break;
      case PathOrigin::Kind::Vacated:
      case PathOrigin::Kind::Replaced:
        break;
    }
  }
  w.origins.set(from_key, {PathOrigin::Kind::Vacated, ts, {}});
  w.origins.set(to_key, next.value_or(PathOrigin{PathOrigin::Kind::Replaced, ts, {}}));
}

bool Engine::made_by_actor(Window& w, const PathOrigin& origin) {
  if (origin.kind == PathOrigin::Kind::Made) return true;
  if (origin.kind != PathOrigin::Kind::MovedFrom) return false;
  const PathOrigin* successor = w.origins.find(origin.from);
  return successor != nullptr && successor->kind == PathOrigin::Kind::Made;
}

bool Engine::carried_from(std::string_view path, std::optional<uint32_t> actor, uint64_t ts, std::string& out) {
  const std::string_view norm = normalise(path, probe_buf_);
  return for_each_prefix(norm, [&](size_t length) {
    const auto it = carried_.find(norm.substr(0, length));
    if (it == carried_.end() || it->second.until_ms < ts || (actor && it->second.actor != *actor)) return false;
    out = it->second.old_place;
    if (length < norm.size()) out = paths::join(out, norm.substr(length + (norm[length] == '/' ? 1 : 0)));
    return true;
  });
}

bool Engine::watches(std::string_view path, uint64_t now_ms) {
  if (carried_.empty()) return false;
  return carried_from(path, std::nullopt, now_ms, key_buf_);
}

void Engine::carry(std::string_view new_place, std::string_view old_place, uint32_t actor, uint64_t ts,
                   const ResolvedPolicy& policy) {
  if (carried_.size() >= kMaxCarriedPlaces) {
    std::erase_if(carried_, [&](const auto& entry) { return entry.second.until_ms < ts; });
    if (carried_.size() >= kMaxCarriedPlaces) return;
  }
  const uint64_t until = ts + std::min(sat_mul(policy.window_secs, 1000), std::numeric_limits<uint64_t>::max() - ts);
  std::string key(normalise(new_place, probe_buf_));
  carried_.insert_or_assign(std::move(key), CarriedPlace{std::string(old_place), actor, until});
}

uint64_t Engine::weight_of_move(std::string_view from, std::string_view to, const ResolvedPolicy& policy) {
  const uint64_t limit = std::clamp<uint64_t>(policy.max_renames, 1, kMoveWalkEntries);
  uint64_t weight = 1;
  uint64_t examined = 0;
  // (where a folder is now, where it was), depth first.
  std::vector<std::pair<std::string, std::string>> folders;
  folders.emplace_back(to, from);
  for (bool top = true; !folders.empty() && weight < limit && examined < kMoveWalkEntries; top = false) {
    const auto [now, was] = std::move(folders.back());
    folders.pop_back();
    const auto entries = files_->list_folder(now, kMoveWalkEntries - examined);
    if (!entries) continue;
    // A rebuildable folder moved as a whole is one change, as before.
    if (top && policy.has_marker(now, *files_)) {
      const std::string* root = policy.root_of(was);
      if (root != nullptr && !paths::equal(*root, was)) return weight;
    }
    for (const FileProbe::FolderEntry& entry : *entries) {
      ++examined;
      std::string old_path = paths::join(was, entry.name);
      if (!policy.in_scope(old_path)) continue;
      if (entry.is_folder) {
        std::string new_path = paths::join(now, entry.name);
        if (rebuildable_.contains(normalise(old_path, key_buf_)) || policy.has_marker(new_path, *files_)) continue;
        // A folder of an ignored name counts once, as its own deletion would.
        if (!policy.ignore_dir_names.matches(entry.name))
          folders.emplace_back(std::move(new_path), std::move(old_path));
      }
      if (++weight >= limit) break;
    }
  }
  return weight;
}

void Engine::release(uint32_t pid) {
  tripped_.erase(pid);
  if (auto it = windows_.find(pid); it != windows_.end()) {
    it->second.deletes.clear();
    it->second.renames.clear();
  }
}

void Engine::mark_quiet(uint32_t pid) { quiet_.insert(pid); }

void Engine::release_quiet(uint64_t now_ms, uint64_t quiet_secs) {
  if (quiet_.empty()) return;
  const uint64_t cutoff = sat_sub(now_ms, sat_mul(quiet_secs, 1000));
  std::vector<uint32_t> rested;
  for (uint32_t pid : quiet_) {
    auto it = windows_.find(pid);
    if (it == windows_.end() || it->second.last_ms < cutoff) rested.push_back(pid);
  }
  for (uint32_t pid : rested) {
    quiet_.erase(pid);
    release(pid);
  }
}

void Engine::gc(uint64_t now_ms) {
  std::erase_if(windows_, [&](const auto& entry) {
    return !tripped_.contains(entry.first) && sat_sub(now_ms, entry.second.last_ms) >= kIdleWindowMs;
  });
  std::erase_if(marker_cache_, [&](const auto& entry) {
    const uint64_t age = sat_sub(now_ms, entry.second.checked_ms);
    return age >= (entry.second.has_marker ? kMarkerFoundMs : kMarkerMissingMs);
  });
  std::erase_if(carried_, [&](const auto& entry) { return entry.second.until_ms < now_ms; });
}

bool Engine::is_rebuildable(std::string_view path, uint64_t now_ms, const ResolvedPolicy& policy) {
  if (policy.rebuildable_markers.empty()) return false;
  const std::string* root = policy.root_of(path);
  if (root == nullptr) return false;

  const std::string_view norm = normalise(path, probe_buf_);
  // ends_[m - 1] is where the first m components of `norm` end.
  ends_.clear();
  size_t start = 0;
  if (norm.starts_with('/')) {
    ends_.push_back(1);
    start = 1;
  }
  for (size_t i = start; i < norm.size(); ++i) {
    if (norm[i] == '/') ends_.push_back(i);
  }
  if (norm.size() > start) ends_.push_back(norm.size());
  const size_t n = ends_.size();
  const size_t k = component_count(*root);
  const auto prefix = [&](size_t m) { return norm.substr(0, ends_[m - 1]); };

  if (!rebuildable_.empty()) {
    for (size_t m = n; m > k; --m) {
      if (rebuildable_.contains(prefix(m))) return true;
    }
  }

  if (auto it = marker_cache_.find(norm); it != marker_cache_.end() && it->second.has_marker &&
                                          sat_sub(now_ms, it->second.checked_ms) < kMarkerFoundMs) {
    it->second.checked_ms = now_ms;
    return true;
  }

  for (size_t m = k + 1; m < n; ++m) {
    const std::string_view folder = prefix(m);
    auto it = marker_cache_.find(folder);
    if (it != marker_cache_.end()) {
      MarkerProbe& probe = it->second;
      const uint64_t age = sat_sub(now_ms, probe.checked_ms);
      if (probe.has_marker && age < kMarkerFoundMs) {
        probe.checked_ms = now_ms;
        return true;
      }
      if (!probe.has_marker && age < kMarkerMissingMs) continue;
    }
    const bool found = policy.has_marker(folder, *files_);
    if (it != marker_cache_.end()) {
      it->second = {found, now_ms};
    } else {
      marker_cache_.emplace(std::string(folder), MarkerProbe{found, now_ms});
    }
    if (found) return true;
  }
  return false;
}

}  // namespace quellmark
