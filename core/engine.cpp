#include "core/engine.h"

#include <algorithm>
#include <limits>

#include <unicode/ustring.h>

#include "base/saturate.h"
#include "core/paths.h"
#include "core/policy.h"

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
// Places watched at once by all actors (one holds at most
// Window::kPlacesPerActor): past these, a move out counts at once as the
// deletion it may be.
constexpr size_t kMaxCarriedPlaces = 50'000;
// What an ended process made and moved is kept this long for its last
// events, as the process tree keeps the process.
constexpr uint64_t kEndedGraceMs = 60'000;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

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
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<size_t>(length));
    return true;
  };
  std::u16string a, b;
  return to_utf16(name, a) && to_utf16(marker, b) && a == b;
}

bool is_marker_name(std::string_view norm, const ResolvedPolicy& policy) {
  if (policy.rebuildable_markers.empty()) return false;
  const std::optional<std::string_view> name = file_name_of(norm);
  if (!name) return false;
  // Asked for every event: an ASCII name, nearly every name, decodes to
  // itself and equals only the same bytes.
  const bool ascii = std::ranges::all_of(*name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return std::ranges::any_of(policy.rebuildable_markers,
                             [&](const std::string& m) { return ascii ? *name == m : name_is_marker(*name, m); });
}

// True when the last component of `path` is matched by `ignore_dir_names`
// and lies below its protected root (a root's own name says nothing).
bool is_ignored_folder(std::string_view path, const ResolvedPolicy& policy) {
  const std::string* root = policy.root_of(path);
  if (root == nullptr || paths::equal(path, *root)) return false;
  paths::ComponentWalker walker(path);
  std::string_view name, c;
  while (walker.next(c)) name = c;
  return policy.ignore_dir_names.matches(name);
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

  const std::string_view norm = normalise(path, scratch_);
  note_markers(ev, norm, to, actor.pid, policy);

  // A folder named like an ignored one holds nothing that counts, so taking
  // it away costs nothing either; a file of that name is a file.
  const bool source_ok = policy.in_scope(path) && !(ev.folder && is_ignored_folder(path, policy)) &&
                         !rebuildable_for(norm, ts, policy, actor.pid, /*normalised=*/true);
  const bool destination_ok = is_rename && policy.in_scope(to) && !rebuildable_for(to, ts, policy, actor.pid);
  bool moves_roots = false;
  if (!source_ok) {
    moves_roots = is_rename && !path_carried && lies_above_a_root(path, policy);
    if (!moves_roots) return destination_ok ? Outcome::recorded() : Outcome::ignored();
  }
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

  const bool tripped = tripped_.contains(actor.pid);
  std::string_view sample = path;
  switch (op) {
    case Kind::Create: w.origins.set(norm, {PathOrigin::Kind::Made, {}}); return Outcome::recorded();
    case Kind::Modify: return Outcome::recorded();
    case Kind::Delete:
      if (PathOrigin* origin = w.origins.find(norm)) {
        // Deleting what the actor itself made loses nothing that was there
        // before it started (an editor's swap file, a build's objects).
        const bool own = made_by_actor(w, *origin);
        origin->kind = PathOrigin::Kind::Vacated;
        if (own) return Outcome::recorded();
      }
      if (!tripped) w.deletes.add(ts, path);
      break;
    case Kind::Rename: {
      if (moves_roots) {
        if (!count_roots_moved(w, actor.pid, norm, ev.op.to, ts, tripped, policy, sample)) return Outcome::recorded();
        break;
      }
      if (destination_ok) {  // a move inside the protected area
        note_moved(w, norm, normalise(to, key_buf_));
        return Outcome::recorded();
      }
      if (policy::is_trash_path(ev.op.to)) return Outcome::recorded();  // the user can put it back
      PathOrigin* origin = w.origins.find(norm);
      const bool own = origin != nullptr && made_by_actor(w, *origin);
      // The actor's own file leaves nothing of before behind, here or where
      // it went; a folder of its own may hold what it moved in.
      if (own && !ev.folder) return Outcome::recorded();
      if (moved_rebuildable(path, ev.op.to, w, policy)) return Outcome::recorded();
      if (origin != nullptr && !own) origin->kind = PathOrigin::Kind::Vacated;
      if (!count_move_out(w, actor.pid, path, ev.op.to, ts, tripped, own, path_carried, policy)) {
        return Outcome::recorded();
      }
      break;
    }
  }

  if (w.samples.size() == kMaxSamples) {
    // Recycle the oldest sample's buffer: a storm fills this on every event.
    std::string oldest = std::move(w.samples.front());
    w.samples.pop_front();
    oldest.assign(sample);
    w.samples.push_back(std::move(oldest));
  } else {
    w.samples.emplace_back(sample);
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

void Engine::note_markers(const FileEvent& ev, std::string_view norm, std::string_view to, uint32_t actor,
                          const ResolvedPolicy& policy) {
  using Kind = FileOp::Kind;
  const Kind op = ev.op.kind;
  if (op == Kind::Create || op == Kind::Modify) {
    if (is_marker_name(norm, policy)) {
      if (auto it = marker_cache_.find(parent_of(norm)); it != marker_cache_.end()) {
        marker_cache_.erase(it);
        ++marker_epoch_;
      }
      // Anybody may write a marker; only one that was there before, or that
      // somebody else wrote, tells the writer's own changes apart.
      if (op == Kind::Create) remember_own_marker(actor, parent_of(norm), policy);
    }
  } else if (op == Kind::Rename) {
    const std::string_view to_norm = normalise(to, key_buf_);
    if (is_marker_name(to_norm, policy)) remember_own_marker(actor, parent_of(to_norm), policy);
  }
  if (op == Kind::Create && !rebuildable_.empty()) {
    // A rebuildable folder that is created again must prove itself anew.
    if (auto it = rebuildable_.find(norm); it != rebuildable_.end()) {
      rebuildable_.erase(it);
      ++marker_epoch_;
    }
  }
  if (op == Kind::Delete && is_marker_name(norm, policy)) {
    const std::string_view parent = parent_of(norm);
    const std::string* root = policy.root_of(parent);
    if (root != nullptr && !paths::equal(parent, *root) && policy.in_scope(ev.path)) {
      // A recursive delete of a virtual environment reaches its marker after
      // some of its files: those deletions are taken back.
      const std::string folder(parent);
      rebuildable_.insert(folder);
      ++marker_epoch_;
      forget_counted_below(folder);
    }
  }
}

void Engine::remember_own_marker(uint32_t actor, std::string_view folder, const ResolvedPolicy& policy) {
  const std::string* root = policy.root_of(folder);
  if (root == nullptr || paths::equal(folder, *root)) return;  // a marker there marks nothing
  Window& w = windows_[actor];
  if (w.own_markers_full || w.own_markers.contains(folder)) return;
  if (w.own_markers.size() >= Window::kOwnMarkersPerActor) {
    w.own_markers_full = true;
    w.own_markers.clear();
    return;
  }
  w.own_markers.emplace(folder);
}

bool Engine::marker_counts_for(const Window* own, std::string_view folder) {
  return own == nullptr || !(own->own_markers_full || own->own_markers.contains(folder));
}

bool Engine::moved_rebuildable(std::string_view from, std::string_view to, const Window& own,
                               const ResolvedPolicy& policy) {
  if (policy.rebuildable_markers.empty()) return false;
  const std::string* root = policy.root_of(from);
  if (root == nullptr || paths::equal(*root, from)) return false;
  return policy.has_marker(to, *files_) && marker_counts_for(&own, normalise(from, probe_buf_));
}

void Engine::forget_counted_below(std::string_view folder) {
  for (auto& [pid, w] : windows_) {
    if (!marker_counts_for(&w, folder)) continue;
    w.deletes.drop_below(folder);
    w.renames.drop_below(folder);
    drop_samples_below(w.samples, folder);
  }
}

// A file moved from before is remembered with where it was; one the actor
// made stays its own under the new name, unless that name held something
// the actor had not moved away (a save over a file from before): the
// replaced file is gone then, and deleting the new one must count.
void Engine::note_moved(Window& w, std::string_view from_key, std::string_view to_key) {
  if (paths::equal(from_key, to_key)) return;
  std::optional<PathOrigin> next = PathOrigin{PathOrigin::Kind::MovedFrom, std::string(from_key)};
  if (const PathOrigin* was = w.origins.find(from_key)) {
    switch (was->kind) {
      case PathOrigin::Kind::Made: {
        const PathOrigin* there = w.origins.find(to_key);
        const bool free =
            there != nullptr && (there->kind == PathOrigin::Kind::Made || there->kind == PathOrigin::Kind::Vacated);
        next = free ? std::optional(PathOrigin{PathOrigin::Kind::Made, {}}) : std::nullopt;
        break;
      }
      case PathOrigin::Kind::MovedFrom: next->from = was->from; break;
      case PathOrigin::Kind::Vacated:
      case PathOrigin::Kind::Replaced: break;
    }
  }
  w.origins.set(from_key, {PathOrigin::Kind::Vacated, {}});
  w.origins.set(to_key, next.value_or(PathOrigin{PathOrigin::Kind::Replaced, {}}));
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

bool Engine::carry(Window& w, uint32_t actor, std::string_view new_place, std::string_view old_place, uint64_t ts,
                   const ResolvedPolicy& policy) {
  expire_places(w, actor, ts);
  if (w.places.size() >= Window::kPlacesPerActor) return false;
  if (carried_.size() >= kMaxCarriedPlaces) {
    if (ts < carried_full_until_) return false;  // nothing has expired since the last look
    std::erase_if(carried_, [&](const auto& entry) { return entry.second.until_ms < ts; });
    if (carried_.size() >= kMaxCarriedPlaces) {
      uint64_t soonest = std::numeric_limits<uint64_t>::max();
      for (const auto& [place, carried] : carried_) soonest = std::min(soonest, carried.until_ms);
      carried_full_until_ = sat_add(soonest, 1);
      return false;
    }
  }
  const uint64_t until = sat_add(ts, sat_mul(policy.window_secs, 1000));
  std::string key(normalise(new_place, probe_buf_));
  w.places.emplace_back(until, key);
  carried_.insert_or_assign(std::move(key), CarriedPlace{std::string(old_place), actor, until});
  return true;
}

void Engine::expire_places(Window& w, uint32_t actor, uint64_t now_ms) {
  while (!w.places.empty() && w.places.front().first < now_ms) {
    const auto& [until, place] = w.places.front();
    // Another actor's move to the same place may have taken it over since.
    if (auto it = carried_.find(place);
        it != carried_.end() && it->second.actor == actor && it->second.until_ms == until) {
      carried_.erase(it);
    }
    w.places.pop_front();
  }
}

void Engine::erase_window(WindowMap::iterator it) {
  for (const auto& [until, place] : it->second.places) {
    if (auto c = carried_.find(place);
        c != carried_.end() && c->second.actor == it->first && c->second.until_ms == until) {
      carried_.erase(c);
    }
  }
  windows_.erase(it);
}

bool Engine::count_move_out(Window& w, uint32_t actor, std::string_view path, std::string_view to, uint64_t ts,
                            bool tripped, bool own, bool already_counted, const ResolvedPolicy& policy) {
  // The new place stays watched for the window.
  const bool watched = carry(w, actor, to, path, ts, policy);
  if (watched && (own || already_counted)) return false;
  if (tripped) return true;
  const uint64_t weight = weight_of_move(path, to, w, policy);
  if (!own && !already_counted) w.renames.add(ts, path, weight);
  // What happens to it where it went would go unseen: it counts now, as
  // the deletion it may be.
  if (!watched) w.deletes.add(ts, path, weight);
  return true;
}

bool Engine::count_roots_moved(Window& w, uint32_t actor, std::string_view from_norm, std::string_view to, uint64_t ts,
                               bool tripped, const ResolvedPolicy& policy, std::string_view& sample) {
  if (policy::is_trash_path(to)) return false;  // the user can put it back
  const PathList& roots = policy.protected_;
  const auto below = [&](const std::string& root) {
    return root.size() > from_norm.size() && paths::plain_starts_with(root, from_norm);
  };
  bool counted = false;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots.plain(i);
    if (!below(root)) continue;
    // A root inside another that moves with it is counted by that one's walk.
    bool nested = false;
    for (size_t j = 0; j < roots.size() && !nested; ++j) {
      const std::string& outer = roots.plain(j);
      nested = j != i && below(outer) && outer.size() < root.size() && paths::plain_starts_with(root, outer);
    }
    if (nested) continue;
    const std::string new_place =
        paths::join(to, std::string_view(root).substr(from_norm.size() + (from_norm.ends_with('/') ? 0 : 1)));
    // Still protected where it went: a move inside the protected area.
    if (policy.in_scope(new_place) && !rebuildable_for(new_place, ts, policy, actor)) continue;
    if (count_move_out(w, actor, root, new_place, ts, tripped, /*own=*/false, /*already_counted=*/false, policy) &&
        !counted) {
      sample = root;
      counted = true;
    }
  }
  return counted;
}

uint64_t Engine::weight_of_move(std::string_view from, std::string_view to, const Window& own,
                                const ResolvedPolicy& policy) {
  const uint64_t limit = std::clamp<uint64_t>(policy.max_renames, 1, kMoveWalkEntries);
  uint64_t weight = 1;
  uint64_t examined = 0;
  // (where a folder is now, where it was), depth first.
  std::vector<std::pair<std::string, std::string>> folders;
  folders.emplace_back(to, from);
  while (!folders.empty() && weight < limit && examined < kMoveWalkEntries) {
    const auto [now, was] = std::move(folders.back());
    folders.pop_back();
    const auto entries = files_->list_folder(now, kMoveWalkEntries - examined);
    if (!entries) continue;
    for (const FileProbe::FolderEntry& entry : *entries) {
      ++examined;
      std::string old_path = paths::join(was, entry.name);
      if (!policy.in_scope(old_path)) continue;
      if (entry.is_folder) {
        // Nothing in a folder of an ignored name or a rebuildable one
        // counts, nor the folder itself.
        if (policy.ignore_dir_names.matches(entry.name)) continue;
        std::string new_path = paths::join(now, entry.name);
        const std::string_view old_key = normalise(old_path, key_buf_);
        if ((rebuildable_.contains(old_key) || policy.has_marker(new_path, *files_)) &&
            marker_counts_for(&own, old_key)) {
          continue;
        }
        folders.emplace_back(std::move(new_path), std::move(old_path));
      }
      if (++weight >= limit) break;
    }
  }
  return weight;
}

void Engine::release(uint32_t pid) {
  if (tripped_.erase(pid) == 0) return;
  if (auto it = windows_.find(pid); it != windows_.end()) {
    it->second.deletes.clear();
    it->second.renames.clear();
  }
}

void Engine::on_exit(uint32_t pid, uint64_t now_ms) {
  if (auto it = windows_.find(pid); it != windows_.end()) it->second.ended_ms = now_ms;
}

bool Engine::on_spawn(uint32_t pid, bool fork) {
  const auto it = windows_.find(pid);
  const bool ended = it != windows_.end() && it->second.ended_ms.has_value();
  if (!fork && !ended) return false;
  if (it != windows_.end()) erase_window(it);
  tripped_.erase(pid);
  quiet_.erase(pid);
  return true;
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
  for (auto it = windows_.begin(); it != windows_.end();) {
    const uint32_t pid = it->first;
    Window& w = it->second;
    expire_places(w, pid, now_ms);
    if (tripped_.contains(pid)) {
      ++it;
      continue;
    }
    if (w.ended_ms && sat_sub(now_ms, *w.ended_ms) >= kEndedGraceMs) {
      erase_window(it++);
      continue;
    }
    if (sat_sub(now_ms, w.last_ms) >= kIdleWindowMs) {
      const bool holds_own_work =
          !w.origins.empty() || !w.own_markers.empty() || w.own_markers_full || !w.places.empty();
      if (!holds_own_work) {
        erase_window(it++);
        continue;
      }
      // The actor lives on with what it made: only its counting starts afresh.
      w.deletes.clear();
      w.renames.clear();
      w.samples.clear();
      w.first_ms = 0;
    }
    ++it;
  }
  if (std::erase_if(marker_cache_, [&](const auto& entry) {
        const uint64_t age = sat_sub(now_ms, entry.second.checked_ms);
        return age >= (entry.second.has_marker ? kMarkerFoundMs : kMarkerMissingMs);
      }) > 0) {
    ++marker_epoch_;
  }
  std::erase_if(carried_, [&](const auto& entry) { return entry.second.until_ms < now_ms; });
}

bool Engine::is_rebuildable(std::string_view path, uint64_t now_ms, const ResolvedPolicy& policy) {
  return rebuildable_for(path, now_ms, policy, std::nullopt);
}

bool Engine::rebuildable_for(std::string_view path, uint64_t now_ms, const ResolvedPolicy& policy,
                             std::optional<uint32_t> actor, bool normalised) {
  if (policy.rebuildable_markers.empty()) return false;
  const std::string* root = policy.root_of(path);
  if (root == nullptr) return false;

  // The actor's own markers are looked up only once a folder is found
  // rebuildable: most events find none.
  std::optional<const Window*> own;
  const auto counts = [&](std::string_view folder) {
    if (!actor) return true;
    if (!own) {
      const auto it = windows_.find(*actor);
      own = it == windows_.end() ? nullptr : &it->second;
    }
    return marker_counts_for(*own, folder);
  };

  const std::string_view norm = normalised ? path : normalise(path, probe_buf_);
  // A storm in a few folders asks the same of the folders above them event
  // after event: once none of them held a marker, that answer stands until
  // a marker is written or deleted, a folder is created again, or the
  // oldest "no marker" it rests on is due to be looked at again. Then only
  // the path itself is left to look at.
  const std::string_view parent_guess = parent_of(norm);
  CleanFolder& clean = clean_[std::hash<std::string_view>{}(parent_guess) % kCleanSlots];
  if (clean.root == root && clean.epoch == marker_epoch_ && now_ms < clean.until_ms && parent_guess == clean.folder) {
    if (!rebuildable_.empty() && rebuildable_.contains(norm) && counts(norm)) return true;
    if (auto it = marker_cache_.find(norm);
        it != marker_cache_.end() && it->second.has_marker && sat_sub(now_ms, it->second.checked_ms) < kMarkerFoundMs) {
      it->second.checked_ms = now_ms;
      if (counts(norm)) return true;
    }
    return false;
  }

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

  const std::string_view parent = n > k + 1 ? prefix(n - 1) : std::string_view{};
  bool none_marked = true;  // no folder between the root and the path holds a marker

  if (!rebuildable_.empty()) {
    for (size_t m = n; m > k; --m) {
      if (!rebuildable_.contains(prefix(m))) continue;
      if (counts(prefix(m))) return true;
      none_marked = none_marked && m == n;
    }
  }

  if (auto it = marker_cache_.find(norm);
      it != marker_cache_.end() && it->second.has_marker && sat_sub(now_ms, it->second.checked_ms) < kMarkerFoundMs) {
    it->second.checked_ms = now_ms;
    if (counts(norm)) return true;
  }

  uint64_t clean_until = std::numeric_limits<uint64_t>::max();
  for (size_t m = k + 1; m < n; ++m) {
    const std::string_view folder = prefix(m);
    auto it = marker_cache_.find(folder);
    if (it != marker_cache_.end()) {
      MarkerProbe& probe = it->second;
      const uint64_t age = sat_sub(now_ms, probe.checked_ms);
      if (probe.has_marker && age < kMarkerFoundMs) {
        probe.checked_ms = now_ms;
        if (counts(folder)) return true;
        none_marked = false;
        continue;
      }
      if (!probe.has_marker && age < kMarkerMissingMs) {
        clean_until = std::min(clean_until, sat_add(probe.checked_ms, kMarkerMissingMs));
        continue;
      }
    }
    const bool found = policy.has_marker(folder, *files_);
    if (it != marker_cache_.end()) {
      it->second = {found, now_ms};
    } else {
      marker_cache_.emplace(std::string(folder), MarkerProbe{found, now_ms});
    }
    if (found) {
      if (counts(folder)) return true;
      none_marked = false;
    } else {
      clean_until = std::min(clean_until, sat_add(now_ms, kMarkerMissingMs));
    }
  }
  if (none_marked && !parent.empty()) {
    clean.folder.assign(parent);
    clean.root = root;
    clean.epoch = marker_epoch_;
    clean.until_ms = clean_until;
  }
  return false;
}

bool lies_above_a_root(std::string_view path, const ResolvedPolicy& policy) {
  if (path.empty() || policy.root_of(path) != nullptr) return false;
  return std::ranges::any_of(policy.protected_, [&](const std::string& root) {
    return !root.empty() && paths::starts_with(root, path) && !paths::equal(root, path);
  });
}

}  // namespace quellmark
