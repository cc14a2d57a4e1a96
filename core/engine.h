// The trip engine: for each attributed file event, whether it matters and
// whether it completes a trip (too many deletions, or too many renames out of
// the protected area, by one actor within a sliding window). It also keeps
// what is known about rebuildable folders (virtual environments, caches),
// whose contents are never counted.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/event.h"
#include "core/file_probe.h"
#include "core/origin_table.h"
#include "core/system_programs.h"
#include "core/tree.h"

namespace quellmark {

struct ResolvedPolicy;

// Counted changes of one kind, oldest first, with their sum: a move that
// carries a folder out of the protected area counts for everything in it.
class CountedChanges {
 public:
  struct Change {
    uint64_t ts_ms = 0;
    std::string path;
    uint64_t weight = 1;
  };

  void add(uint64_t ts_ms, std::string_view path, uint64_t weight = 1);
  // Forgets the changes made before `cutoff`; one made exactly then stays.
  void drop_before(uint64_t cutoff);
  // Forgets the changes of paths inside `folder`, keeping the order of the rest.
  void drop_below(std::string_view folder);
  void clear();

  uint64_t total() const { return total_; }
  const std::deque<Change>& changes() const { return changes_; }

 private:
  std::deque<Change> changes_;
  uint64_t total_ = 0;
};

// Sets of paths keyed by a normalised spelling (components joined by "/"),
// so that lookups compare by components; transparent so that a prefix of a
// path can be looked up without copying it.
struct PathKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathKeySet = std::unordered_set<std::string, PathKeyHash, std::equal_to<>>;

// What the engine keeps of one actor: its counting window, and what it has
// learnt of the actor's own work, which holds for as long as the process
// lives. Times are the events' ts_ms.
struct Window {
  static constexpr size_t kOriginsPerActor = 16'384;
  static constexpr size_t kOwnMarkersPerActor = 4'096;
  static constexpr size_t kPlacesPerActor = 4'096;

  CountedChanges deletes;           // counted
  CountedChanges renames;           // by source path
  std::deque<std::string> samples;  // latest paths, oldest first, at most 12
  uint64_t first_ms = 0;            // first event that reached the window; set once
  uint64_t last_ms = 0;

  // What its own events tell about paths; past the bound, the oldest is
  // forgotten and its deletion counts.
  OriginTable origins{kOriginsPerActor};
  // Folders where the actor itself wrote a rebuildable marker: they are not
  // rebuildable for its own changes. Past the bound none is.
  PathKeySet own_markers;
  bool own_markers_full = false;
  // (until when, where) for each place its moves out of the protected area
  // went, oldest first; some may have been taken over since.
  std::deque<std::pair<uint64_t, std::string>> places;
  std::optional<uint64_t> ended_ms;  // when the sensor said the process ended
};

enum class TripReason : uint8_t { MassDelete, MassRename };

// "mass_delete" or "mass_rename": the words of the trips table and the wire.
std::string_view reason_text(TripReason r);

struct Trip {
  Actor actor;
  ProcessInfo process;               // the offender: the process that made the tripping change
  std::vector<std::string> samples;  // oldest first, at most 12
  uint64_t ts_ms = 0;
  uint64_t window_secs = 0;
  uint64_t first_event_ms = 0;
  uint32_t count = 0;
  TripReason reason = TripReason::MassDelete;
};

// The engine's verdict on one event.
struct Outcome {
  enum class Kind : uint8_t {
    Ignored,   // not relevant: neither counted as recorded nor stored
    Recorded,  // stored in the timeline
    Tripped,   // stored, and `trip` is to be enforced or observed
  };

  Kind kind = Kind::Ignored;
  std::optional<Trip> trip;  // set exactly when kind is Tripped

  static Outcome ignored() { return {Kind::Ignored, std::nullopt}; }
  static Outcome recorded() { return {Kind::Recorded, std::nullopt}; }
  static Outcome tripped(Trip t) { return {Kind::Tripped, std::move(t)}; }
};

class Engine {
 public:
  // `files` answers the marker probes and which programs only root can
  // change, and must outlive the engine; `rebuildable`: the folders the
  // session's scan found before it started.
  explicit Engine(FileProbe& files, std::vector<std::string> rebuildable = {});

  // Judges one attributed event. `recoverable` is the tree's verdict on the
  // event's process: a recoverable command's changes are stored, never counted.
  Outcome on_file_event_from(const FileEvent& ev, const Actor& actor, const ResolvedPolicy& policy, bool recoverable);

  // The actor is no longer tripped and must reach a full limit again to
  // trip. Nothing for an actor that is not tripped: the pid may belong to a
  // new process by now, whose counts are its own.
  void release(uint32_t pid);

  // The process `pid` ended at `now_ms`. What the engine knows of it goes a
  // minute later (its last events may still be on their way), unless it is
  // tripped: that mark waits for its release.
  void on_exit(uint32_t pid, uint64_t now_ms);

  // A process was seen starting with `pid`: by `fork`, a new process; by
  // exec, the same one, unless the process that held the pid was seen to
  // end. A new process starts clean: no window, no tripped or quiet mark,
  // nothing of what the old one made, marked or moved. Returns whether it
  // started clean.
  bool on_spawn(uint32_t pid, bool fork);

  // Marks an actor whose trip was only observed, to be re-armed by
  // release_quiet once it has rested.
  void mark_quiet(uint32_t pid);

  // Releases the quiet actors none of whose events reached their window in
  // the last `quiet_secs`.
  void release_quiet(uint64_t now_ms, uint64_t quiet_secs);

  // Drops what is kept of actors that ended a minute ago, and of those idle
  // for 10 minutes that hold nothing of their own work (the counts of one
  // that does start afresh); never a tripped actor's. Drops stale marker
  // probes and places no longer watched.
  void gc(uint64_t now_ms);

  // True when `path` lies in a rebuildable folder below a protected root.
  // Probes for marker files, caching the answers.
  bool is_rebuildable(std::string_view path, uint64_t now_ms, const ResolvedPolicy& policy);

  // True when `path` lies in a place some actor moved files to out of the
  // protected area, still watched at `now_ms`: its events matter although
  // the path is outside every protected root.
  bool watches(std::string_view path, uint64_t now_ms);

 private:
  friend class EngineTestPeer;

  struct MarkerProbe {
    bool has_marker = false;
    uint64_t checked_ms = 0;
  };

  // Where an actor's files went when it moved them out of the protected
  // area: until the window that saw the move ends, that actor's events there
  // are judged as if they happened at `old_place`.
  struct CarriedPlace {
    std::string old_place;
    uint32_t actor = 0;
    uint64_t until_ms = 0;
  };

  using WindowMap = std::unordered_map<uint32_t, Window>;

  // The marker bookkeeping every event goes through, whoever made it.
  void note_markers(const FileEvent& ev, std::string_view norm, std::string_view to, uint32_t actor,
                    const ResolvedPolicy& policy);
  void remember_own_marker(uint32_t actor, std::string_view folder, const ResolvedPolicy& policy);
  // is_rebuildable, where a folder whose marker `actor` wrote itself does
  // not count (none does without an actor). `normalised`: `path` is written
  // in its component form already.
  bool rebuildable_for(std::string_view path, uint64_t now_ms, const ResolvedPolicy& policy,
                       std::optional<uint32_t> actor, bool normalised = false);
  // True when `folder` was not marked rebuildable by the actor of `own`.
  static bool marker_counts_for(const Window* own, std::string_view folder);
  // True when a folder moved from `from` to `to` whole is rebuildable for
  // `actor`: nothing in it counts, there or here.
  bool moved_rebuildable(std::string_view from, std::string_view to, const Window& own, const ResolvedPolicy& policy);
  void forget_counted_below(std::string_view folder);
  // The old place of `path` when it lies in a place `actor` (any actor when
  // none) carried files to that is still watched at `ts`, written to `out`.
  bool carried_from(std::string_view path, std::optional<uint32_t> actor, uint64_t ts, std::string& out);
  // Watches `new_place` for `actor` until the window of the move at `ts`
  // ends. False when it cannot: the actor, or all actors together, hold as
  // many places as they may.
  bool carry(Window& w, uint32_t actor, std::string_view new_place, std::string_view old_place, uint64_t ts,
             const ResolvedPolicy& policy);
  void expire_places(Window& w, uint32_t actor, uint64_t now_ms);
  void erase_window(WindowMap::iterator it);
  // Counts a move out of the protected area from `path` to `to` into `w`,
  // and watches where it went. False when nothing is counted for it.
  bool count_move_out(Window& w, uint32_t actor, std::string_view path, std::string_view to, uint64_t ts, bool tripped,
                      bool own, bool already_counted, const ResolvedPolicy& policy);
  // A rename of a folder above protected roots moves each of them; counts
  // those it takes out of the protected area. False when none.
  bool count_roots_moved(Window& w, uint32_t actor, std::string_view from_norm, std::string_view to, uint64_t ts,
                         bool tripped, const ResolvedPolicy& policy, std::string_view& sample);
  // How many counted changes a move out of the protected area stands for:
  // the moved entry and, for a folder, what is in it that deleting it would
  // have counted, read at the new place within a fixed budget.
  uint64_t weight_of_move(std::string_view from, std::string_view to, const Window& own, const ResolvedPolicy& policy);
  static void note_moved(Window& w, std::string_view from_key, std::string_view to_key);
  // True when the file with `origin` is the actor's own work: made by it, or
  // moved aside by it while it made a new file in the old place (an
  // editor's backup on save).
  static bool made_by_actor(Window& w, const PathOrigin& origin);

  FileProbe* files_;
  SystemPrograms programs_;  // trusted and git only where the user cannot have put them
  WindowMap windows_;
  std::unordered_set<uint32_t> tripped_;
  std::unordered_set<uint32_t> quiet_;
  std::unordered_map<std::string, MarkerProbe, PathKeyHash, std::equal_to<>> marker_cache_;
  PathKeySet rebuildable_;
  std::unordered_map<std::string, CarriedPlace, PathKeyHash, std::equal_to<>> carried_;  // by new place
  // While all places are taken, none expires before this time.
  uint64_t carried_full_until_ = 0;
  // Moves whenever a marker probe is forgotten or rebuildable_ changes.
  uint64_t marker_epoch_ = 0;
  // Folders lately found, with every folder above them below their root,
  // to hold no marker, while that holds; one per slot, by the folder's hash.
  struct CleanFolder {
    std::string folder;
    const std::string* root = nullptr;
    uint64_t epoch = 0;
    uint64_t until_ms = 0;
  };
  static constexpr size_t kCleanSlots = 256;
  std::array<CleanFolder, kCleanSlots> clean_;

  // Reused on every event: a deletion storm should not allocate for these.
  std::string scratch_;       // normalised path of the event being judged
  std::string probe_buf_;     // normalised path being checked for rebuildable folders
  std::vector<size_t> ends_;  // where the components of that path end
  std::string carried_path_;  // the event's path at its old place
  std::string carried_to_;    // a rename's destination at its old place
  std::string key_buf_;       // a second normalised path
};

// True when `path` lies outside every protected root and some root lies
// below it, so that renaming it carries that root away.
bool lies_above_a_root(std::string_view path, const ResolvedPolicy& policy);

}  // namespace quellmark
