#include "platform/linux/eslogger/process_cache.h"

#include <utility>

namespace quellmark::linux_sensor {

namespace {

using std::chrono::seconds;

constexpr Clock::duration kReread = seconds(1);
constexpr Clock::duration kKeepExited = seconds(30);
constexpr Clock::duration kKeepIdle = seconds(60);
constexpr Clock::duration kSweepEvery = seconds(5);

// /proc's "exe" link is a path; a bare name is the kernel's short task name,
// a fallback for processes whose link cannot be read.
bool is_path(std::string_view exe) { return exe.starts_with('/'); }

// What /proc says wins; what it lacks (a task being reaped has no parent
// or group, a zombie no executable link) leaves the known values alone.
void merge(ProcessFacts& f, const platform::ProcessRecord& node) {
  if (node.ppid) f.ppid = node.ppid;
  if (node.pgid) f.pgid = node.pgid;
  if (is_path(node.exe) || (f.exe.empty() && !node.exe.empty())) f.exe = node.exe;
}

}  // namespace

bool is_elf_interpreter(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "ld.so" || (name.starts_with("ld-") && name.find(".so") != std::string_view::npos);
}

void ProcessCache::refresh(uint32_t pid, Entry& e, Clock::time_point now) {
  e.read_at = now;
  if (const std::optional<platform::ProcessRecord> node = proc_.lookup(pid)) merge(e.facts, *node);
}

const ProcessFacts& ProcessCache::facts(uint32_t pid, Clock::time_point now) {
  const auto [it, inserted] = entries_.try_emplace(pid);
  Entry& e = it->second;
  if (inserted || (!e.exited_at && now - e.read_at >= kReread)) refresh(pid, e, now);
  return e.facts;
}

const ProcessFacts* ProcessCache::peek(uint32_t pid) const {
  const auto it = entries_.find(pid);
  return it == entries_.end() ? nullptr : &it->second.facts;
}

const ProcessFacts& ProcessCache::forked(uint32_t parent, uint32_t child, Clock::time_point now) {
  const ProcessFacts from = facts(parent, now);
  Entry& e = entries_[child];  // a reused pid starts over
  e = Entry{};
  e.facts = ProcessFacts{.ppid = parent, .pgid = from.pgid, .exe = from.exe};
  e.read_at = now;
  // The child may already have moved to a group of its own; its parent at
  // the fork stays the one that forked it.
  if (const std::optional<platform::ProcessRecord> node = proc_.lookup(child); node && node->pgid) e.facts.pgid = node->pgid;
  return e.facts;
}

std::optional<ProcessCache::Image> ProcessCache::executed(uint32_t pid, Clock::time_point now, bool last_chance) {
  const std::optional<platform::ProcessRecord> node = proc_.lookup(pid);
  const auto seen = exec_paths_.find(pid);
  const bool from_proc = node && is_path(node->exe);
  if (!from_proc && seen == exec_paths_.end() && !last_chance) return std::nullopt;

  Entry& e = entries_[pid];
  e.read_at = now;
  e.facts.exe.clear();  // the old image's name must not outlive it
  if (node) merge(e.facts, *node);
  if (!from_proc && seen != exec_paths_.end()) e.facts.exe = seen->second.path;
  if (seen != exec_paths_.end()) exec_paths_.erase(seen);
  return Image{e.facts, node ? node->args : std::nullopt};
}

const ProcessFacts& ProcessCache::exited(uint32_t pid, Clock::time_point now) {
  Entry& e = entries_[pid];
  e.exited_at = now;
  exec_paths_.erase(pid);
  return e.facts;
}

void ProcessCache::opened_for_exec(uint32_t pid, std::string path, Clock::time_point now) {
  if (const auto it = entries_.find(pid); it != entries_.end()) it->second.facts.exe = path;
  exec_paths_[pid] = ExecPath{std::move(path), now};
}

void ProcessCache::sweep(Clock::time_point now) {
  if (now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.exited_at ? now - *e.exited_at >= kKeepExited : now - e.read_at >= kKeepIdle;
  });
  std::erase_if(exec_paths_, [&](const auto& kv) { return now - kv.second.at >= kKeepIdle; });
}

}  // namespace quellmark::linux_sensor
