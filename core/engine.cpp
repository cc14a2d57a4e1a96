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

template <typename Entries>
void drop_below(Entries& entries, std::string_view folder) {
  std::erase_if(entries, [&](const auto& e) {
    if constexpr (requires { e.second; }) {
      return paths::starts_with(e.second, folder);
    } else {
      return paths::starts_with(e, folder);
    }
  });
}

void prune_before(std::deque<std::pair<uint64_t, std::string>>& entries, uint64_t cutoff) {
  while (!entries.empty() && entries.front().first < cutoff) entries.pop_front();
}

uint32_t count_of(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::string_view reason_text(TripReason r) {
  switch (r) {
    case TripReason::MassDelete: return "mass_delete";
    case TripReason::MassRename: return "mass_rename";
  }
  return "mass_delete";
}

Engine::Engine(FileProbe& files, std::vector<std::string> rebuildable) : files_(&files) {
  std::string buf;
  for (const std::string& folder : rebuildable) rebuildable_.emplace(normalise(folder, buf));
}

Outcome Engine::on_file_event_from(const FileEvent& ev, const Actor& actor, const ResolvedPolicy& policy,
                                   bool recoverable) {
  if (actor.kind == ActorKind::Own) return Outcome::ignored();

  using Kind = FileOp::Kind;
  const Kind op = ev.op.kind;
  const uint64_t ts = ev.ts_ms;

  // Marker bookkeeping comes before every other rule, so that even the
  // events of trusted programs keep the knowledge of rebuildable folders true.
  const std::string_view norm = normalise(ev.path, scratch_);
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
    if (root != nullptr && !paths::equal(parent, *root) && policy.in_scope(ev.path)) {
      // A recursive delete of a virtual environment reaches its marker after
      // some of its files: those deletions are taken back.
      const std::string folder(parent);
      rebuildable_.insert(folder);
      forget_counted_below(folder);
    }
  }

  const bool is_rename = op == Kind::Rename;
  const bool source_ok = policy.in_scope(ev.path) && !is_rebuildable(ev.path, ts, policy);
  const bool destination_ok = is_rename && policy.in_scope(ev.op.to) && !is_rebuildable(ev.op.to, ts, policy);
  if (!source_ok) return destination_ok ? Outcome::recorded() : Outcome::ignored();
  if (policy.is_trusted(ev.process.exe)) return Outcome::ignored();
  if (policy.is_git_internal(ev.process.exe, ev.path)) return Outcome::ignored();
  if (recoverable) return Outcome::recorded();

  Window& w = windows_[actor.pid];
  if (w.first_ms == 0) w.first_ms = ts;
  w.last_ms = ts;
  const uint64_t cutoff = sat_sub(ts, sat_mul(policy.window_secs, 1000));
  prune_before(w.deletes, cutoff);
  prune_before(w.renames, cutoff);

  const bool tripped = tripped_.contains(actor.pid);
  switch (op) {
    case Kind::Create:
    case Kind::Modify:
      return Outcome::recorded();
    case Kind::Delete:
      if (!tripped) w.deletes.emplace_back(ts, ev.path);
      break;
    case Kind::Rename:
      if (destination_ok) return Outcome::recorded();  // a move inside the protected area
      if (policy::is_trash_path(ev.op.to)) return Outcome::recorded();  // the user can put it back
      if (!tripped) w.renames.emplace_back(ts, ev.path);
      break;
  }

  if (w.samples.size() == kMaxSamples) {
    // Recycle the oldest sample's buffer: a storm fills this on every event.
    std::string oldest = std::move(w.samples.front());
    w.samples.pop_front();
    oldest.assign(ev.path);
    w.samples.push_back(std::move(oldest));
  } else {
    w.samples.push_back(ev.path);
  }

  if (tripped) return Outcome::recorded();

  TripReason reason;
  uint32_t count;
  if (w.deletes.size() >= policy.max_deletes) {
    reason = TripReason::MassDelete;
    count = count_of(w.deletes.size());
  } else if (w.renames.size() >= policy.max_renames) {
    reason = TripReason::MassRename;
    count = count_of(w.renames.size());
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
    drop_below(w.deletes, folder);
    drop_below(w.renames, folder);
    drop_below(w.samples, folder);
  }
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
