#include "platform/linux/eslogger/process_cache.h"

#include <utility>

namespace quellmark::linux_sensor {

namespace {

using std::chrono::seconds;

constexpr Clock::duration kReread = seconds(1);
constexpr Clock::duration kKeepExited = seconds(30);
constexpr Clock::duration kKeepIdle = seconds(60);
constexpr Clock::duration kSweepEvery = seconds(5);
// An exec event follows its open within milliseconds; an open that a read
// of the process events this long after it did not confirm belongs to an
// exec that failed (a file the kernel could not run, which a shell then
// reads as a script). The time of that read counts, not the time now: a
// sensor held up writing (its reader busy) reads the exec event seconds
// after the open, at its next read.
constexpr Clock::duration kExecConfirm = seconds(1);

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

std::optional<platform::ProcessRecord> ProcessCache::lookup(uint32_t pid, std::optional<uint32_t> parent) {
  if (exiting_.contains(pid)) return std::nullopt;
  std::optional<platform::ProcessRecord> node = proc_.lookup(pid);
  // Pids come round again within seconds on a busy machine: /proc may
  // already describe a newer process under this pid, whose exit and fork
  // are not read yet. One with another parent is taken for that. (A
  // process whose parent died is taken for it too, and keeps what is known.)
  if (node && parent && node->ppid && *node->ppid != *parent) return std::nullopt;
  return node;
}

void ProcessCache::refresh(uint32_t pid, Entry& e, Clock::time_point now) {
  e.read_at = now;
  if (const std::optional<platform::ProcessRecord> node = lookup(pid, e.facts.ppid)) merge(e.facts, *node);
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

const ProcessCache::ExecOpen* ProcessCache::live_exec(uint32_t pid) const {
  const auto it = exec_opens_.find(pid);
  if (it == exec_opens_.end()) return nullptr;
  const ExecOpen& open = it->second;
  const bool may_come = open.step == step_ || last_step_at_ - open.at < kExecConfirm;
  return open.confirmed || may_come ? &open : nullptr;
}

std::string ProcessCache::image(uint32_t pid) const {
  if (const ExecOpen* open = live_exec(pid); open && !open->path.empty()) return open->path;
  const ProcessFacts* known = peek(pid);
  return known ? known->exe : std::string();
}

bool ProcessCache::exec_pending(uint32_t pid) const {
  const ExecOpen* open = live_exec(pid);
  return open && !open->confirmed;
}

const ProcessFacts& ProcessCache::forked(uint32_t parent, uint32_t child, Clock::time_point now) {
  const ProcessFacts from = facts(parent, now);
  std::string exe = image(parent);
  exec_opens_.erase(child);
  opens_owed_.erase(child);
  Entry& e = entries_[child];  // a reused pid starts over
  e = Entry{};
  e.facts = ProcessFacts{.ppid = parent, .pgid = from.pgid, .exe = std::move(exe)};
  e.read_at = now;
  // The child may already have moved to a group of its own; its parent at
  // the fork stays the one that forked it.
  if (const std::optional<platform::ProcessRecord> node = lookup(child, parent); node && node->pgid) {
    e.facts.pgid = node->pgid;
  }
  return e.facts;
}

std::optional<ProcessCache::Image> ProcessCache::executed(uint32_t pid, Clock::time_point now, bool paired,
                                                          bool last_chance) {
  const ProcessFacts* known = peek(pid);
  const std::optional<platform::ProcessRecord> node = lookup(pid, known ? known->ppid : std::nullopt);
  const auto open = exec_opens_.find(pid);
  const bool named = paired && open != exec_opens_.end() && !open->second.path.empty();
  const bool from_proc = node && is_path(node->exe);
  if (!named && !from_proc && !last_chance) return std::nullopt;

  Entry& e = entries_[pid];
  e.read_at = now;
  e.facts.exe.clear();  // the old image's name must not outlive it
  if (node) merge(e.facts, *node);
  if (paired && open != exec_opens_.end()) {
    open->second.confirmed = true;
    // /proc may already show a later exec; the open is this one's.
    if (named) e.facts.exe = open->second.path;
  } else {
    ++opens_owed_[pid];
    // The last open seen names an older image, unless it names this one.
    if (open != exec_opens_.end() && open->second.path != e.facts.exe) exec_opens_.erase(open);
  }
  return Image{e.facts, node ? node->args : std::nullopt};
}

const ProcessFacts& ProcessCache::exited(uint32_t pid, Clock::time_point now) {
  exiting_.erase(pid);
  Entry& e = entries_[pid];
  e.exited_at = now;
  return e.facts;
}

void ProcessCache::opened_for_exec(uint32_t pid, std::string path, Clock::time_point now) {
  bool confirmed = false;
  if (const auto owed = opens_owed_.find(pid); owed != opens_owed_.end()) {
    confirmed = true;
    if (--owed->second == 0) opens_owed_.erase(owed);
  }
  exec_opens_[pid] = ExecOpen{std::move(path), now, step_, confirmed};
}

void ProcessCache::sweep(Clock::time_point now) {
  if (now - last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.exited_at ? now - *e.exited_at >= kKeepExited : now - e.read_at >= kKeepIdle;
  });
  // Once the open is swept, the image it named is the one fork, exec and
  // /proc recorded.
  std::erase_if(exec_opens_, [&](const auto& kv) { return now - kv.second.at >= kKeepIdle; });
  std::erase_if(opens_owed_, [&](const auto& kv) { return !entries_.contains(kv.first); });
}

}  // namespace quellmark::linux_sensor
