// The trip engine: for each attributed file event, whether it matters and
// whether it completes a trip (too many deletions, or too many renames out of
// the protected area, by one actor within a sliding window). It also keeps
// what is known about rebuildable folders (virtual environments, caches),
// whose contents are never counted.
#pragma once

#include <cstdint>
#include <deque>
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

// The counting state of one actor. Times are the events' ts_ms.
struct Window {
  CountedChanges deletes;           // counted
  CountedChanges renames;           // by source path
  std::deque<std::string> samples;  // latest paths, oldest first, at most 12
  uint64_t first_ms = 0;  // first event that reached the window; set once
  uint64_t last_ms = 0;
  // What its own events in the window tell about paths; past this many
  // paths, no more are remembered and their deletion counts.
  OriginTable origins{16'384};
};

enum class TripReason : uint8_t { MassDelete, MassRename };

// "mass_delete" or "mass_rename": the words of the trips table and the wire.
std::string_view reason_text(TripReason r);

struct Trip {
  Actor actor;
  ProcessInfo process;  // the offender: the process that made the tripping change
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
  Outcome on_file_event_from(const FileEvent& ev, const Actor& actor, const ResolvedPolicy& policy,
                             bool recoverable);

  // The actor is no longer tripped and must reach a full limit again to trip.
  void release(uint32_t pid);

  // Marks an actor whose trip was only observed, to be re-armed by
  // release_quiet once it has rested.
  void mark_quiet(uint32_t pid);

  // Releases the quiet actors none of whose events reached their window in
  // the last `quiet_secs`.
  void release_quiet(uint64_t now_ms, uint64_t quiet_secs);

  // Drops windows idle for 10 minutes (never a tripped actor's) and stale
  // marker probes.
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

  // Path sets keyed by a normalised spelling (components joined by "/"), so
  // that lookups compare by components; transparent so that a prefix of a
  // path can be looked up without copying it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct PathEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  // Where an actor's files went when it moved them out of the protected
  // area: until the window that saw the move ends, that actor's events there
  // are judged as if they happened at `old_place`.
  struct CarriedPlace {
    std::string old_place;
    uint32_t actor = 0;
    uint64_t until_ms = 0;
  };

  void forget_counted_below(std::string_view folder);
  // The old place of `path` when it lies in a place `actor` (any actor when
  // none) carried files to that is still watched at `ts`, written to `out`.
  bool carried_from(std::string_view path, std::optional<uint32_t> actor, uint64_t ts, std::string& out);
  void carry(std::string_view new_place, std::string_view old_place, uint32_t actor, uint64_t ts,
             const ResolvedPolicy& policy);
  // How many counted changes a move out of the protected area stands for:
  // the moved entry and, for a folder, what is in it that deleting it would
  // have counted, read at the new place within a fixed budget.
  uint64_t weight_of_move(std::string_view from, std::string_view to, const ResolvedPolicy& policy);
  static void note_moved(Window& w, std::string_view from_key, std::string_view to_key, uint64_t ts);
  // True when the file with `origin` is the actor's own work from within
  // its window: made by it, or moved aside by it while it made a new file in
  // the old place (an editor's backup on save).
  static bool made_by_actor(Window& w, const PathOrigin& origin);

  FileProbe* files_;
  SystemPrograms programs_;  // trusted and git only where the user cannot have put them
  std::unordered_map<uint32_t, Window> windows_;
  std::unordered_set<uint32_t> tripped_;
  std::unordered_set<uint32_t> quiet_;
  std::unordered_map<std::string, MarkerProbe, PathHash, PathEq> marker_cache_;
  std::unordered_set<std::string, PathHash, PathEq> rebuildable_;
  std::unordered_map<std::string, CarriedPlace, PathHash, PathEq> carried_;  // by new place

  // Reused on every event: a deletion storm should not allocate for these.
  std::string scratch_;      // normalised path of the event being judged
  std::string probe_buf_;    // normalised path being checked for rebuildable folders
  std::vector<size_t> ends_;  // where the components of that path end
  std::string carried_path_;  // the event's path at its old place
  std::string carried_to_;    // a rename's destination at its old place
  std::string key_buf_;       // a second normalised path
};

}  // namespace quellmark
