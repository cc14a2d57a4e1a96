#include "engine/recovery/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/child_process.h"
#include "base/lang.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/paths.h"
#include "engine/recovery/apfs_name.h"
#include "engine/recovery/copy_index.h"
#include "engine/recovery/files.h"
#include "engine/recovery/snapshot_copy.h"
#include "platform/file_ops.h"
#include "platform/fs_identity.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

constexpr std::string_view kApfsPrefix = "apfs:";
constexpr size_t kErrorsShown = 5;

child::Outcome run_quietly(std::vector<std::string> argv) {
  child::Command cmd{std::move(argv)};
  cmd.out = cmd.err = child::Stream::Capture;
  auto outcome = child::run(cmd);
  if (!outcome) return child::Outcome{};  // no exit status: counts as a failure
  return std::move(*outcome);
}

// A snapshot mounted read-only for this call; unmounted, and its folder
// removed, when the guard ends.
class MountedSnapshot {
 public:
  explicit MountedSnapshot(std::string dir) : dir_(std::move(dir)) {}
  MountedSnapshot(const MountedSnapshot&) = delete;
  MountedSnapshot& operator=(const MountedSnapshot&) = delete;
  ~MountedSnapshot() {
    const std::string umount = platform::program_path(platform::Program::Umount);
    if (!run_quietly({umount, dir_}).succeeded()) run_quietly({umount, "-f", dir_});
    // rmdir, never a recursive removal: should the unmount have failed, the
    // folder still shows the snapshot's files.
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Result<std::unique_ptr<MountedSnapshot>> mount_snapshot(const std::string& name) {
  const auto date = apfs_snapshot_date(name);
  if (!date) return fail("not a Quellmark snapshot");
  const std::string dir = platform::program_path(platform::Program::SnapMountBase) + *date;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Only the outermost message is printed for a snapshot that cannot be
  // used, so that message must be the system's reason itself.
  if (ec) return fail(Error::os(ec.value()));

  // Clears a mount left behind by an earlier run.
  run_quietly({platform::program_path(platform::Program::Umount), dir});
  child::Command cmd{{platform::program_path(platform::Program::MountApfs), "-o", "ro,nobrowse", "-s", name,
                      platform::program_path(platform::Program::DataVolume), dir}};
  cmd.out = cmd.err = child::Stream::Capture;
  auto outcome = child::run(cmd);
  if (!outcome) {
    ::rmdir(dir.c_str());
    return fail(std::move(outcome.error()).context("running mount_apfs"));
  }
  if (!outcome->succeeded()) {
    ::rmdir(dir.c_str());
    return fail("could not open snapshot {}: {}", name, trim(utf8_lossy(outcome->err)));
  }
  return std::make_unique<MountedSnapshot>(dir);
}

// The APFS snapshots met so far in one call: each is mounted at most once, and
// one that cannot be is reported once and then left alone.
class SnapshotMounts {
 public:
  // The mount point of the snapshot, mounting it the first time; none when it
  // cannot be used.
  const std::string* mount_point(const std::string& name) {
    auto [it, fresh] = table_.try_emplace(name);
    if (fresh) {
      auto mounted = mount_snapshot(name);
      if (mounted) {
        it->second = std::move(*mounted);
      } else {
        std::fprintf(stderr, "[snapshots] %s\n", terminal_text(mounted.error().message()).c_str());
      }
    }
    return it->second ? &it->second->dir() : nullptr;
  }

 private:
  std::map<std::string, std::unique_ptr<MountedSnapshot>> table_;
};

// A path's components joined with single slashes, so that two spellings of
// one path are one key.
std::string component_key(std::string_view path) {
  std::string key;
  for (const auto c : paths::components(path)) key = paths::join(key, c);
  return key;
}

// The file inside a snapshot, reached from `base` through `parts`; none unless
// it exists and every step before it is a real folder. A link inside a
// snapshot is content of its own, never a way to somewhere else.
std::optional<std::string> source_in(const std::string& base, std::span<const std::string_view> parts) {
  std::string at = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    at = paths::join(at, parts[i]);
    const auto st = files::lstat_of(at);
    if (!st) return std::nullopt;
    if (i + 1 < parts.size() && !S_ISDIR(st->st_mode)) return std::nullopt;
  }
  if (parts.empty() && !files::lstat_of(at)) return std::nullopt;
  return at;
}

struct Source {
  std::string path;
  struct stat st {};
};

// A place a file may come back from: a folder copy root's own folder holds,
// or an APFS snapshot.
struct Backup {
  int64_t ts_ms = 0;
  std::string root;
  std::string location;  // the copy's folder, or the snapshot's name
  bool apfs = false;
};

// Newest first: the copies of the roots in root's own folder of copies, and
// the APFS snapshots the database lists. A copy whose root cannot be told
// (unmarked, with a name two roots share) serves neither.
std::vector<Backup> backups_of(const UndoScope& scope) {
  std::vector<Backup> out;
  const CopyIndex index = CopyIndex::read(scope.copy_home);
  for (const CopyEntry& copy : index.entries()) {
    if (auto root = CopyIndex::root_among(copy, scope.roots)) out.push_back({copy.ts_ms, *root, copy.location, false});
  }
  for (const SnapshotRow& row : scope.apfs) {
    if (!row.location.starts_with(kApfsPrefix) || row.root.empty()) continue;
    out.push_back({row.ts_ms, row.root, row.location.substr(kApfsPrefix.size()), true});
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.ts_ms > b.ts_ms; });
  return out;
}

class Undo {
 public:
  Undo(const UndoScope& scope, bool dry_run, const std::optional<Owner>& owner, const std::vector<EventRow>& events)
      : scope_(scope), dry_run_(dry_run), owner_(owner), backups_(backups_of(scope)) {
    // The thread needs other ids only when it is not already the owner.
    if (owner && owner->uid != geteuid()) ids_ = platform::user_ids(owner->uid, owner->gid);
    temp_tag_ = fmt::format("{}-{:x}", getpid(), std::random_device{}());
    // Where the actor itself brought a path into being during the window: a
    // file there came after the window began, so no backup was meant to hold it.
    for (size_t i = 0; i < events.size(); ++i) {
      const EventRow& row = events[i];
      if (row.op == "create") born_.try_emplace(component_key(row.file_path()), i);
      if (row.op == "rename" && row.path_to) {
        std::string to = component_key(*row.file_path_to());
        born_.try_emplace(to, i);
        arrivals_[std::move(to)].push_back(i);
        moved_from_.try_emplace(i, row.file_path());
      }
    }
  }

  // Events are given newest first with their index in the oldest-first list.
  void on_event(const EventRow& row, size_t index) {
    if (row.op == "create") {
      ++report_.created;
    } else if (row.op == "rename") {
      if (auto to = row.file_path_to()) on_rename(row.file_path(), *to, row.ts_ms, index);
      // What was lost inside the moved folder after the move comes back
      // under its old place, once the move itself is undone.
      if (auto waiting = carried_losses_.extract(index)) {
        for (const Loss& loss : waiting.mapped()) lose(loss.path, loss.ts_ms, loss.count_missing, index);
      }
    } else if (row.op == "delete") {
      // A file the actor brought here itself (made, or moved here and
      // brought back by its rename) is no file without a backup.
      lose(row.file_path(), row.ts_ms, !born_before(row.file_path(), index), index);
    }
  }

  UndoReport take_report() { return std::move(report_); }

 private:
  // The owner's rights on this thread until the returned guard ends; nothing
  // to switch when there is no owner.
  Result<std::optional<platform::FsIdentity>> as_owner() const {
    std::optional<platform::FsIdentity> guard;
    if (!ids_) return guard;
    auto assumed = platform::FsIdentity::assume(*ids_);
    if (!assumed) return fail(std::move(assumed.error()));
    guard.emplace(std::move(*assumed));
    return guard;
  }

  void add_error(std::string_view path, std::string_view why) {
    report_.errors.push_back(fmt::format("{}: {}", utf8_lossy(path), why));
  }

  // A path from the database that no file call should be given.
  std::optional<std::string> unusable(const std::string& path) const {
    if (auto c = files::c_path(path); !c) return c.error().message();
    if (!files::is_plain_absolute(path)) return std::string("not an absolute path without \"..\"");
    return std::nullopt;
  }

  // Undo puts nothing back outside the protected folders, whatever the
  // events say: rows of the database are the user's to write.
  bool inside_roots(const std::string& path) const {
    return std::any_of(scope_.roots.begin(), scope_.roots.end(),
                       [&](const std::string& root) { return paths::starts_with(path, root); });
  }

  static bool before(const std::unordered_map<std::string, size_t>& first, const std::string& path, size_t index) {
    const auto it = first.find(component_key(path));
    return it != first.end() && it->second < index;
  }
  bool born_before(const std::string& path, size_t index) const { return before(born_, path, index); }

  // The latest move before event `index` that carried a folder holding
  // `path`, and the path's place before it; none when no move did.
  std::optional<std::pair<size_t, std::string>> carried_by(const std::string& path, size_t index) const {
    if (arrivals_.empty()) return std::nullopt;
    const auto parts = paths::components(path);
    std::optional<size_t> latest;
    size_t depth = 0;
    std::string folder;
    for (size_t n = 1; n < parts.size(); ++n) {  // the folders holding `path`, not `path` itself
      folder = paths::join(folder, parts[n - 1]);
      const auto it = arrivals_.find(folder);
      if (it == arrivals_.end()) continue;
      const auto after = std::lower_bound(it->second.begin(), it->second.end(), index);
      if (after == it->second.begin()) continue;
      if (!latest || *(after - 1) > *latest) {
        latest = *(after - 1);
        depth = n;
      }
    }
    if (!latest) return std::nullopt;
    std::string was = moved_from_.at(*latest);
    for (size_t n = depth; n < parts.size(); ++n) was = paths::join(was, parts[n]);
    return std::pair(*latest, std::move(was));
  }

  // A path gone by event `index`. Inside a folder an earlier move carried
  // off, it waits for that move to be undone and is then looked for at its
  // old place (a folder moved out of the protected area and deleted there):
  // restored first, it would stand in the way of the move's reversal.
  void lose(const std::string& path, int64_t ts_ms, bool count_missing, size_t index) {
    if (auto carried = carried_by(path, index)) {
      const bool counts = count_missing && !born_before(carried->second, carried->first);
      carried_losses_[carried->first].push_back(Loss{std::move(carried->second), ts_ms, counts});
      return;
    }
    on_lost(path, ts_ms, count_missing);
  }

  // Whether `path` is there now as the actor left it: a path this run put
  // back from a backup is the file from before the window, not the actor's.
  bool left_by_actor(const std::string& path) const {
    return files::exists_nofollow(path) && !restored_here_.contains(component_key(path)) &&
           !inside_restored_folder(path);
  }

  void on_rename(const std::string& from, const std::string& to, int64_t ts_ms, size_t index) {
    // A file moved in from elsewhere stays, like a file the actor made.
    if (!inside_roots(from) || files::exists_nofollow(from)) return;
    if (!left_by_actor(to)) {
      // Moved away and gone since (moved out of the folder and deleted there,
      // or deleted under its new name): the old path comes back from a backup
      // like a deletion. A path the actor itself made earlier in the window is
      // followed further back by its own events.
      lose(from, ts_ms, !born_before(from, index), index);
      return;
    }
    for (const auto* p : {&from, &to}) {
      if (auto why = unusable(*p)) {
        report_.errors.push_back(fmt::format("{} -> {}: {}", utf8_lossy(to), utf8_lossy(from), *why));
        return;
      }
    }
    if (dry_run_) {
      ++report_.reversed;
    } else {
      auto guard = as_owner();
      Result<void> moved = guard ? Result<void>{} : fail(std::move(guard.error()));
      if (moved) {
        (void)create_dir_all_owned(files::parent_of(from), owner_);
        moved = files::rename_noreplace(to, from);
      }
      if (!moved) {
        report_.errors.push_back(
            fmt::format("{} -> {}: {}", utf8_lossy(to), utf8_lossy(from), moved.error().alternate()));
        return;
      }
      ++report_.reversed;
    }
    // The rename may have replaced a file (an atomic save): that file comes
    // back too. When no backup holds the name, nothing was replaced.
    on_lost(to, ts_ms, false, dry_run_);
  }

  // A path gone at `ts_ms` is brought back from the newest backup that holds
  // it; without one it counts as having no snapshot only when `count_missing`.
  // `known_gone` stands for a dry run's rename that a real run would reverse.
  void on_lost(const std::string& path, int64_t ts_ms, bool count_missing, bool known_gone = false) {
    if (!inside_roots(path)) return;
    if (!handled_.insert(component_key(path)).second) return;
    if (auto why = unusable(path)) {
      add_error(path, *why);
      return;
    }
    // A path that does not count leaves the verdict on it to an older event
    // of the same path, if any.
    if (inside_restored_folder(path) || (!known_gone && files::exists_nofollow(path))) {
      if (count_missing) {
        ++report_.in_place;
      } else {
        handled_.erase(component_key(path));
      }
      return;
    }
    const auto source = find_source(path, ts_ms);
    if (!source) {
      if (count_missing) {
        ++report_.no_snapshot;
      } else {
        handled_.erase(component_key(path));
      }
      return;
    }
    const mode_t type = source->st.st_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
      // Copying a named pipe would mean waiting for a writer.
      add_error(path, "not a file, folder or link");
      return;
    }
    if (type == S_IFDIR) restored_folders_.push_back(path);
    if (dry_run_) {
      restored_here_.insert(component_key(path));
      ++report_.restored;
      return;
    }
    restore(path, *source);
  }

  bool inside_restored_folder(const std::string& path) const {
    for (const auto& folder : restored_folders_) {
      if (paths::starts_with(path, folder)) return true;
    }
    return false;
  }

  std::optional<Source> find_source(const std::string& path, int64_t ts_ms) {
    const auto path_parts = paths::components(path);
    for (const Backup& backup : backups_) {
      if (backup.ts_ms > ts_ms || !paths::starts_with(path, backup.root)) continue;
      std::optional<std::string> found;
      if (backup.apfs) {
        const std::string* mount = mounts_.mount_point(backup.location);
        if (!mount) continue;
        found = source_in(*mount, std::span(path_parts).subspan(1));
      } else {
        const size_t depth = paths::components(backup.root).size();
        found = source_in(backup.location, std::span(path_parts).subspan(depth));
      }
      if (!found) continue;
      const auto st = files::lstat_of(*found);
      if (!st) continue;
      return Source{std::move(*found), *st};
    }
    return std::nullopt;
  }

  // A name beside `path` that nothing uses; the restored file waits there
  // until it can be put in place without replacing anything.
  std::string temp_name_beside(const std::string& path) {
    std::string name;
    do {
      name = fmt::format(".quellmark-restore-{}-{}", temp_tag_, ++temp_count_);
    } while (files::exists_nofollow(paths::join(files::parent_of(path), name)));
    return name;
  }

  // The copy made at `temp` in the open folder `dest_dir`: read with root's
  // rights from the backup (which only root may enter), written with the
  // owner's. Never a link to the backup's file: a later copy or the user
  // would then change both. A second name of a file restored earlier in
  // this run becomes a hard link to it again.
  enum class Copied { Whole, Partly, OutOfRoom };
  Result<Copied> copy_to(const Source& source, int dest_dir, const std::string& temp) {
    const InodeKey key{source.st.st_dev, source.st.st_ino};
    if (S_ISREG(source.st.st_mode)) {
      if (const auto first = restored_inodes_.find(key); first != restored_inodes_.end()) {
        auto guard = as_owner();
        if (guard && ::linkat(AT_FDCWD, first->second.c_str(), dest_dir, temp.c_str(), 0) == 0) return Copied::Whole;
      }
    }
    const std::string source_parent = files::parent_of(source.path);
    auto parent = files::c_path(source_parent);
    if (!parent) return fail(std::move(parent.error()));
    UniqueFd from(::open(*parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from) return fail(Error::last_os());
    platform::TreeCopy how;
    how.create_as = ids_ ? &*ids_ : nullptr;
    how.room = [this](int to_dir, uint64_t bytes) { return room_.room_for(to_dir, bytes); };
    how.room_used = [this](uint64_t bytes) { room_.used(bytes); };
    auto copied = platform::copy_tree(from.get(), std::string(files::last_component(source.path)), dest_dir, temp, how);
    if (!copied) return fail(std::move(copied.error()));
    if (copied->out_of_room) return Copied::OutOfRoom;
    return copied->complete ? Copied::Whole : Copied::Partly;
  }

  void discard(const std::string& temp) {
    if (auto guard = as_owner(); guard) (void)files::remove_tree(temp);
  }

  void restore(const std::string& path, const Source& source) {
    const std::string parent = files::parent_of(path);
    UniqueFd dest_dir;
    {
      auto guard = as_owner();
      Result<void> made = guard ? create_dir_all_owned(parent, owner_) : Result<void>(fail(std::move(guard.error())));
      if (made) {
        auto c = files::c_path(parent);
        dest_dir.reset(c ? ::open(*c, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        if (!dest_dir) made = fail(Error::last_os());
      }
      if (!made) {
        add_error(path, made.error().alternate());
        return;
      }
    }
    const std::string temp_name = temp_name_beside(path);
    const std::string temp = paths::join(parent, temp_name);
    auto copied = copy_to(source, dest_dir.get(), temp_name);
    if (!copied || *copied == Copied::OutOfRoom) {
      if (files::exists_nofollow(temp)) discard(temp);
      if (!copied) {
        add_error(path, copied.error().alternate());
      } else {
        // Tried again once there is room: handled_ must not hold it.
        handled_.erase(component_key(path));
        report_.waiting_for_space.push_back(utf8_lossy(path));
      }
      return;
    }
    const std::string incomplete =
        tr_format("incomplete copy of {}", "copia incompleta di {}", utf8_lossy(source.path));
    Result<void> placed;
    {
      auto guard = as_owner();
      placed = guard ? files::rename_noreplace(temp, path) : Result<void>(fail(std::move(guard.error())));
    }
    if (!placed) {
      discard(temp);
      // Something took the place while the copy ran: what is there stays.
      if (placed.error().os_code() == EEXIST) {
        ++report_.in_place;
      } else {
        add_error(path, placed.error().alternate());
      }
      return;
    }
    restored_here_.insert(component_key(path));
    if (S_ISREG(source.st.st_mode)) restored_inodes_.try_emplace(InodeKey{source.st.st_dev, source.st.st_ino}, path);
    // An incomplete copy still stands in the place: part of the files is
    // better than none, and the error says it is not whole.
    if (*copied == Copied::Whole) {
      ++report_.restored;
    } else {
      add_error(path, incomplete);
    }
  }

  struct InodeKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const InodeKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };

  const UndoScope& scope_;
  const bool dry_run_;
  const std::optional<Owner>& owner_;
  std::optional<UserIds> ids_;
  std::vector<Backup> backups_;
  RootReserve own_reserve_;
  RootReserve& room_ = scope_.reserve ? *scope_.reserve : own_reserve_;
  SnapshotMounts mounts_;
  std::unordered_set<std::string> handled_;
  std::unordered_set<std::string> restored_here_;
  struct Loss {
    std::string path;  // where it was before the move
    int64_t ts_ms;
    bool count_missing;
  };
  std::unordered_map<std::string, size_t> born_;                   // first creation or arrival, by path
  std::unordered_map<std::string, std::vector<size_t>> arrivals_;  // every arrival by rename, oldest first
  std::unordered_map<size_t, std::string> moved_from_;             // a rename's old path, by event index
  std::unordered_map<size_t, std::vector<Loss>> carried_losses_;   // by the index of the move they wait for
  std::map<InodeKey, std::string> restored_inodes_;
  std::vector<std::string> restored_folders_;
  std::string temp_tag_;
  uint64_t temp_count_ = 0;
  UndoReport report_;
};

void append_line(std::string& out, const char* label, uint64_t value) {
  out += fmt::format("  {:<25}{}\n", fmt::format("{}:", label), value);
}

}  // namespace

std::string to_text(const UndoReport& report) {
  std::string out;
  append_line(out, tr("events examined", "eventi esaminati"), report.examined);
  append_line(out, tr("restored", "ripristinati"), report.restored);
  append_line(out, tr("moves reversed", "spostamenti annullati"), report.reversed);
  append_line(out, tr("already in place", "già presenti"), report.in_place);
  append_line(out, tr("no snapshot", "senza istantanea"), report.no_snapshot);
  append_line(out, tr("files it created (kept)", "file creati (lasciati)"), report.created);
  if (report.left_out > 0) {
    append_line(out, tr("left out (other actor)", "esclusi (altro autore)"), report.left_out);
  }
  const auto listed = [&out](const char* label, const std::vector<std::string>& items) {
    if (items.empty()) return;
    append_line(out, label, items.size());
    for (size_t i = 0; i < items.size() && i < kErrorsShown; ++i) {
      out += fmt::format("    - {}\n", terminal_text(items[i]));
    }
  };
  listed(tr("waiting for disk space", "in attesa di spazio"), report.waiting_for_space);
  listed(tr("errors", "errori"), report.errors);
  return out;
}

TripStatus undone_status(const UndoReport& report) {
  return report.fully_undone() ? TripStatus::Undone : TripStatus::PartlyUndone;
}

UndoReport undo_events(const UndoScope& scope, const TripEvents& trip, bool dry_run,
                       const std::optional<Owner>& owner) {
  // Mounts are released when `undo` ends.
  Undo undo(scope, dry_run, owner, trip.events);
  for (size_t i = trip.events.size(); i-- > 0;) undo.on_event(trip.events[i], i);
  UndoReport report = undo.take_report();
  report.examined = trip.events.size();
  report.left_out = trip.left_out;
  return report;
}

Result<TripEvents> events_from_timeline(Store& store, const TripRow& trip) {
  auto events = store.events_for_actor_since(trip.actor_pid, trip.first_event_ms);
  if (!events) return fail(std::move(events.error()));
  auto left_out = store.events_of_its_processes_elsewhere(trip.actor_pid, trip.first_event_ms);
  if (!left_out) return fail(std::move(left_out.error()));
  return TripEvents{std::move(*events), *left_out};
}

TripEvents events_of_record(const TripRecord& record, Store* timeline) {
  TripEvents out{record.rows(), record.left_out};
  if (!timeline || (!record.missing_until_ms && !record.missing_from_ms)) return out;
  auto rows = timeline->events_for_actor_since(record.actor_pid, record.first_event_ms);
  if (!rows) return out;
  // The edges are taken whole, at the risk of an event twice: undo meets
  // a path's second deletion or move as done already.
  std::vector<EventRow> before;
  for (EventRow& row : *rows) {
    if (record.missing_until_ms && row.ts_ms <= *record.missing_until_ms) before.push_back(row);
    if (record.missing_from_ms && row.ts_ms >= *record.missing_from_ms) out.events.push_back(std::move(row));
  }
  out.events.insert(out.events.begin(), std::make_move_iterator(before.begin()), std::make_move_iterator(before.end()));
  return out;
}

std::vector<SnapshotRow> apfs_rows(Store& store) {
  auto rows = store.list_snapshots();
  if (!rows) return {};
  std::erase_if(*rows, [](const SnapshotRow& row) { return !row.location.starts_with(kApfsPrefix); });
  return std::move(*rows);
}

Result<UndoReport> undo_trip(Store& store, UndoScope scope, int64_t trip_id, bool dry_run,
                             const std::optional<Owner>& owner) {
  auto trip = store.trip_by_id(trip_id);
  if (!trip) return fail(std::move(trip.error()));
  if (!*trip) return fail(tr_format("trip {} not found", "intervento {} non trovato", trip_id));
  auto events = events_from_timeline(store, **trip);
  if (!events) return fail(std::move(events.error()));
  scope.apfs = apfs_rows(store);

  UndoReport report = undo_events(scope, *events, dry_run, owner);
  if (!dry_run) {
    if (auto set = store.set_trip_status(trip_id, undone_status(report)); !set) return fail(std::move(set.error()));
  }
  return report;
}

Result<UndoReport> undo_until_room(const std::function<Result<UndoReport>()>& attempt, const RoomRetry& retry,
                                   const std::function<void(const UndoReport&)>& progress) {
  auto first = attempt();
  if (!first) return first;
  UndoReport total = std::move(*first);
  for (unsigned tries = 1; !total.waiting_for_space.empty() && tries < retry.attempts; ++tries) {
    if (progress) progress(total);
    if (retry.wait) {
      retry.wait(retry.every);
    } else {
      std::this_thread::sleep_for(retry.every);
    }
    auto next = attempt();
    if (!next) return next;
    // What earlier tries put back is in place now; only this try's work is new.
    const uint64_t earlier = total.restored;
    next->restored += earlier;
    next->reversed += total.reversed;
    next->in_place = next->in_place > earlier ? next->in_place - earlier : 0;
    total = std::move(*next);
  }
  return total;
}

}  // namespace quellmark
