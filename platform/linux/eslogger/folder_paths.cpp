#include "platform/linux/eslogger/folder_paths.h"

#include <algorithm>
#include <utility>

namespace quellmark::linux_sensor {

namespace {

// Past this many folders the cache makes room; folders the kernel still
// knows come back through it, so only memory is at stake.
constexpr size_t kMaxFolders = size_t{1} << 20;
// The protected roots' share of it (entering a folder costs some 30
// microseconds, so a full share takes seconds at start), and the part of a
// folder moved in from outside them that is entered with it: that walk
// holds up every event behind the move, on the way to a pause.
constexpr size_t kMaxIndexed = kMaxFolders / 4;
constexpr size_t kMaxMovedIn = 64;

// `path` is `root` or lies below it, compared as paths the kernel wrote.
bool inside(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

FolderPaths::FolderPaths(FolderLookup& kernel, Sink sink) : kernel_(kernel), sink_(std::move(sink)) {}

void FolderPaths::submit(FileRecord record, Clock::time_point now) { attempt(std::move(record), now); }

std::optional<std::string> FolderPaths::folder(const std::string& handle) {
  if (const auto it = paths_.find(handle); it != paths_.end()) return it->second;
  std::optional<std::string> path = kernel_.folder_path(handle);
  if (path) remember(handle, *path);
  return path;
}

size_t FolderPaths::index_root(const std::string& root) {
  const std::optional<std::string> handle = kernel_.folder_handle(root);
  if (!handle) return 0;
  // The kernel's path, as events will name it: links in `root` resolved.
  const std::optional<std::string> path = kernel_.folder_path(*handle);
  if (!path) return 0;
  roots_.push_back(*path);
  remember(*handle, *path);
  size_t entered = 0;
  for (const auto& [h, p] : paths_) entered += protected_path(p) ? 1 : 0;
  const size_t room = entered < kMaxIndexed ? kMaxIndexed - entered : 0;
  return 1 + kernel_.folders_below(*handle, *path, room, [this](std::string h, std::string p) { remember(h, p); });
}

bool FolderPaths::protected_path(const std::string& path) const {
  for (const std::string& root : roots_) {
    if (inside(path, root)) return true;
  }
  return false;
}

void FolderPaths::attempt(FileRecord record, Clock::time_point now) {
  // Once events wait for a folder, later ones in it wait behind them, so
  // the order of the folder's events survives.
  const auto path_of = [&](const std::string& handle) {
    return parked_.contains(handle) ? std::nullopt : folder(handle);
  };
  const std::optional<std::string> at = path_of(record.at.dir);
  if (!at) {
    const std::string handle = record.at.dir;  // the record moves into the list
    return park(handle, std::move(record), now);
  }
  std::optional<std::string> to;
  if (record.kind == FileKind::Rename) {
    to = path_of(record.to.dir);
    if (!to) {
      const std::string handle = record.to.dir;
      return park(handle, std::move(record), now);
    }
  }
  complete(record, *at, to.value_or(std::string()), now);
}

void FolderPaths::complete(const FileRecord& record, const std::string& at_dir, const std::string& to_dir,
                           Clock::time_point now) {
  if (record.is_dir && !record.self.empty()) {
    switch (record.kind) {
      case FileKind::Create: {
        const std::string path = join_path(at_dir, record.at.name);
        release(record.self, path, now);
        remember(record.self, path);
        break;
      }
      case FileKind::Rename: {
        // What waits for the folder happened before it moved.
        const std::string from = join_path(at_dir, record.at.name);
        const std::string to = join_path(to_dir, record.to.name);
        release(record.self, from, now);
        move_subtree(from, to);
        remember(record.self, to);
        if (protected_path(to) && !protected_path(from)) {
          kernel_.folders_below(record.self, to, kMaxMovedIn, [this](std::string h, std::string p) { remember(h, p); });
        }
        break;
      }
      case FileKind::Delete:
        // The folder's contents went first: their events go out before its own.
        release(record.self, join_path(at_dir, record.at.name), now);
        forget(record.self);
        break;
      case FileKind::Exec: break;
    }
  }
  sink_(record, at_dir, to_dir);
}

void FolderPaths::park(const std::string& handle, FileRecord record, Clock::time_point now) {
  ++parked_total_;
  std::vector<Parked>& list = parked_[handle];
  if (list.empty()) park_order_.emplace_back(now, handle);
  list.push_back(Parked{std::move(record), now});
}

void FolderPaths::release(const std::string& handle, const std::string& path, Clock::time_point now) {
  const auto it = parked_.find(handle);
  if (it == parked_.end()) return;
  std::vector<Parked> waiting = std::move(it->second);
  parked_.erase(it);
  if (protected_path(path)) protected_parked_ += waiting.size();
  remember(handle, path);
  for (Parked& p : waiting) attempt(std::move(p.record), now);
}

void FolderPaths::make_room() {
  if (!roots_.empty()) {
    std::erase_if(paths_, [&](const auto& kv) { return !protected_path(kv.second); });
    std::erase_if(handles_, [&](const auto& kv) { return !protected_path(kv.first); });
  }
  // What is left must leave room for long, or every new folder would scan it.
  if (paths_.size() >= kMaxFolders / 2) {
    paths_.clear();
    handles_.clear();
  }
}

void FolderPaths::remember(const std::string& handle, const std::string& path) {
  if (paths_.size() >= kMaxFolders) make_room();
  const auto [it, inserted] = paths_.try_emplace(handle, path);
  if (!inserted) {
    if (it->second == path) return;
    if (const auto old = handles_.find(it->second); old != handles_.end() && old->second == handle) {
      handles_.erase(old);
    }
    it->second = path;
  }
  // One path holds one folder at a time: an older holder is out of date.
  const auto [h, fresh] = handles_.try_emplace(path, handle);
  if (!fresh && h->second != handle) {
    paths_.erase(h->second);
    h->second = handle;
  }
}

void FolderPaths::forget(const std::string& handle) {
  const auto it = paths_.find(handle);
  if (it == paths_.end()) return;
  if (const auto h = handles_.find(it->second); h != handles_.end() && h->second == handle) handles_.erase(h);
  paths_.erase(it);
}

void FolderPaths::move_subtree(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::vector<std::pair<std::string, std::string>> moved;  // (old path, handle)
  if (const auto exact = handles_.find(from); exact != handles_.end()) {
    moved.emplace_back(exact->first, exact->second);
    handles_.erase(exact);
  }
  // '0' is the byte after '/': the range holds exactly the paths below `from`.
  const auto first = handles_.lower_bound(from + "/");
  const auto last = handles_.lower_bound(from + "0");
  for (auto it = first; it != last; ++it) moved.emplace_back(it->first, it->second);
  handles_.erase(first, last);
  for (auto& [old_path, handle] : moved) {
    paths_.erase(handle);
    remember(handle, to + old_path.substr(from.size()));
  }
}

size_t FolderPaths::expire(Clock::time_point now) {
  size_t lost = 0;
  while (!park_order_.empty()) {
    const auto& [since, handle] = park_order_.front();
    if (std::max(since, caught_up_since_) + kParkLimit > now) break;
    // The entry may name a list already released (and perhaps started anew).
    if (const auto it = parked_.find(handle);
        it != parked_.end() && !it->second.empty() && it->second.front().since <= since) {
      lost += it->second.size();
      parked_.erase(it);
    }
    park_order_.pop_front();
  }
  return lost;
}

std::optional<Clock::time_point> FolderPaths::next_deadline() const {
  if (park_order_.empty()) return std::nullopt;
  return std::max(park_order_.front().first, caught_up_since_) + kParkLimit;
}

size_t FolderPaths::waiting() const {
  size_t n = 0;
  for (const auto& [handle, list] : parked_) n += list.size();
  return n;
}

}  // namespace quellmark::linux_sensor
