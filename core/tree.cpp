#include "core/tree.h"

#include <algorithm>
#include <array>

#include "base/saturate.h"
#include "base/words.h"
#include "core/policy.h"

namespace quellmark {

namespace {

// Walks stop here: deep enough for any real chain, short enough that a
// corrupted or hostile parent chain cannot stall the runtime thread.
constexpr size_t kMaxAncestry = 64;
constexpr int kMaxParentSteps = 64;
constexpr size_t kMaxRecoverableEntries = 8;
// An exited process stays known this long, for its late file events.
constexpr uint64_t kExitGraceMs = 60'000;
// Images a process ran before its current one, kept for resolve: enough for
// an agent that execs a shell that execs the deleter.
constexpr size_t kMaxFormerImages = 8;

const ProcNode kUnknownNode{};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Interpreters run the agent as a script, so only their command line tells
// which program they are; version-named executables (say "2.1.17") are how
// some agents install themselves.
bool wants_command_line(std::string_view exe) {
  static constexpr std::array<std::string_view, 8> kInterpreters = {"node",   "nodejs", "bun",  "deno",
                                                                    "python", "ruby",   "perl", "java"};
  const std::string name = policy::to_lower(policy::basename(exe));
  if (name.empty()) return false;
  if (is_ascii_digit(name[0])) return true;
  for (std::string_view interp : kInterpreters) {
    if (name == interp) return true;
    if (name.size() > interp.size() && name.starts_with(interp)) {
      const char next = name[interp.size()];
      if (next == '.' || is_ascii_digit(next)) return true;
    }
  }
  return false;
}

// The agent `candidate` runs as: equal to a name, or the name followed by
// "-", "." or "_" (claude-code, claude.js, codex_cli; not claudex).
const std::string* agent_for(std::string_view candidate, std::span<const std::string> agents) {
  const std::string lowered = policy::to_lower(candidate);
  for (const std::string& agent : agents) {
    if (lowered == agent) return &agent;
    if (lowered.size() > agent.size() && std::string_view(lowered).starts_with(agent)) {
      const char next = lowered[agent.size()];
      if (next == '-' || next == '.' || next == '_') return &agent;
    }
  }
  return nullptr;
}

bool is_boundary(std::string_view exe, const ResolvedPolicy& policy) {
  const std::string_view name = policy::basename(exe);
  return std::ranges::any_of(policy.boundaries, [&](const std::string& b) { return policy::equals_lowered(name, b); });
}

}  // namespace

std::optional<std::string> match_agent(const ProcNode& node, std::span<const std::string> agents) {
  if (const std::string* a = agent_for(policy::basename(node.exe), agents)) return *a;

  // An app bundle on the way names the program even when its binary is
  // called something generic (Cursor.app/Contents/MacOS/Electron).
  std::string_view rest = node.exe;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.size() >= 4 && segment.ends_with(".app")) {
      if (const std::string* a = agent_for(segment.substr(0, segment.size() - 4), agents)) return *a;
    }
  }

  // The words of a command line name the program only for an interpreter,
  // which runs the agent as its script. Any other program's words are its
  // operands: an `rm` given a file called claude-x is no agent, and taking
  // it for one would give every such `rm` a counting window of its own.
  if (node.args && wants_command_line(node.exe)) {
    std::string_view line = *node.args;
    std::string_view token;
    while (words::next(line, token)) {
      const size_t first = token.find_first_not_of("'\"");
      if (first == std::string_view::npos) continue;
      token = token.substr(first, token.find_last_not_of("'\"") - first + 1);
      if (token.starts_with('-')) continue;  // an option, never the program
      if (const std::string* a = agent_for(policy::basename(token), agents)) return *a;
    }
  }
  return std::nullopt;
}

ProcessTree::ProcessTree(uint32_t own_pid, std::optional<uint32_t> own_pgid) : own_pgid_(own_pgid), own_pid_(own_pid) {}

template <typename Exe, typename Args>
void ProcessTree::merge(uint32_t pid, Exe&& exe, Args&& args, std::optional<uint32_t> ppid,
                        std::optional<uint32_t> pgid) {
  bool changed = gone_.erase(pid) > 0;
  auto [it, inserted] = nodes_.try_emplace(pid);
  ProcNode& known = it->second;
  bool edited = false;
  if (ppid && known.ppid != ppid) {
    if (known.ppid) unlink_child(*known.ppid, pid);
    children_[*ppid].push_back(pid);
    known.ppid = ppid;
    parent_ended_.erase(pid);
    edited = true;
  }
  if (pgid && known.pgid != pgid) {
    known.pgid = pgid;
    edited = true;
  }
  if (!exe.empty() && known.exe != exe) {
    // An exec: what the process ran before still tells whose work it does,
    // unless that was only the copy of its parent's image a fork gave it.
    if (!inserted && !known.exe.empty() && !inherited(known, known.exe)) {
      std::vector<ProcNode>& images = former_[pid];
      const bool listed = std::ranges::any_of(images, [&](const ProcNode& f) { return f.exe == known.exe; });
      if (!listed && images.size() < kMaxFormerImages) {
        images.push_back(ProcNode{.exe = known.exe, .args = known.args, .ppid = std::nullopt, .pgid = std::nullopt});
      }
    }
    known.exe = std::forward<Exe>(exe);
    edited = true;
  }
  if (args && known.args != args) {
    known.args = std::forward<Args>(args);
    edited = true;
  }
  if (changed || (edited && !inserted)) ++epoch_;
}

bool ProcessTree::inherited(const ProcNode& node, const std::string& image) const {
  if (!node.ppid) return false;
  if (const ProcNode* parent = find(*node.ppid); parent && parent->exe == image) return true;
  const auto it = former_.find(*node.ppid);
  return it != former_.end() && std::ranges::any_of(it->second, [&](const ProcNode& f) { return f.exe == image; });
}

void ProcessTree::unlink_child(uint32_t parent, uint32_t child) {
  auto it = children_.find(parent);
  if (it == children_.end()) return;
  std::vector<uint32_t>& kids = it->second;
  if (auto at = std::ranges::find(kids, child); at != kids.end()) {
    *at = kids.back();
    kids.pop_back();
  }
  if (kids.empty()) children_.erase(it);
}

void ProcessTree::forget(uint32_t pid) {
  // Its children keep naming it as their parent (the kernel gave them to a
  // reaper, which no event reports), so the tree remembers instead that the
  // pid no longer stands for their parent.
  if (const auto kids = children_.find(pid); kids != children_.end()) {
    parent_ended_.insert(kids->second.begin(), kids->second.end());
  }
  parent_ended_.erase(pid);
  if (auto it = nodes_.find(pid); it != nodes_.end()) {
    if (it->second.ppid) unlink_child(*it->second.ppid, pid);
    nodes_.erase(it);
  }
  argv_fetched_.erase(pid);
  pinned_.erase(pid);
  remembered_.erase(pid);
  former_.erase(pid);
  exited_at_.erase(pid);
  ++epoch_;
}

void ProcessTree::start_new_life(uint32_t pid) {
  if (exited_at_.contains(pid)) forget(pid);
}

void ProcessTree::note_process(const ProcessInfo& p) { merge(p.pid, p.exe, p.args, p.ppid, p.pgid); }

void ProcessTree::upsert(uint32_t pid, ProcNode node) {
  start_new_life(pid);
  learn(pid, std::move(node));
}

void ProcessTree::learn(uint32_t pid, ProcNode node) {
  merge(pid, std::move(node.exe), std::move(node.args), node.ppid, node.pgid);
}

void ProcessTree::mark_exited(uint32_t pid, uint64_t now_ms) {
  exits_.emplace_back(now_ms, pid);
  exited_at_[pid] = now_ms;
  while (!exits_.empty()) {
    const auto [at, old] = exits_.front();
    if (sat_sub(now_ms, at) < kExitGraceMs) break;
    exits_.pop_front();
    // Only the pid's latest exit forgets it; after an earlier one it lived
    // again, as a new process or the same one's late report.
    if (const auto it = exited_at_.find(old); it != exited_at_.end() && it->second == at) forget(old);
  }
}

void ProcessTree::walk(uint32_t pid, ProcSource& source, std::vector<Step>& out) {
  out.clear();
  uint32_t current = pid;
  while (true) {
    const bool seen = std::ranges::any_of(out, [&](const Step& s) { return s.pid == current; });
    if (seen) break;  // a parent loop

    const ProcNode* node = nullptr;
    auto it = nodes_.find(current);
    if (it != nodes_.end() && (current <= 1 || it->second.ppid)) {
      node = &it->second;
    } else if (gone_.contains(current)) {
      if (it != nodes_.end()) node = &it->second;
    } else if (std::optional<ProcNode> found = source.lookup(current)) {
      learn(current, std::move(*found));
      node = &nodes_.find(current)->second;
    } else {
      gone_.insert(current);
      ++epoch_;
      if (it != nodes_.end()) node = &it->second;
    }
    if (node == nullptr) {
      out.push_back({current, &kUnknownNode});
      break;
    }

    out.push_back({current, node});
    if (!node->ppid || *node->ppid == current || *node->ppid == 0 || out.size() == kMaxAncestry) break;
    current = *node->ppid;
  }
}

std::vector<ProcessTree::Entry> ProcessTree::ancestry(uint32_t pid, ProcSource& source) {
  walk(pid, source, scratch_);
  std::vector<Entry> result;
  result.reserve(scratch_.size());
  for (const Step& s : scratch_) result.emplace_back(s.pid, *s.node);
  return result;
}

std::vector<uint32_t> ProcessTree::descendants(uint32_t pid) const {
  std::vector<uint32_t> result;
  if (pid <= 1) return result;
  // Level by level, as deep as a walk up from a descendant would go.
  std::unordered_set<uint32_t> seen{pid};
  std::vector<uint32_t> level{pid}, next;
  for (int depth = 0; depth < kMaxParentSteps && !level.empty(); ++depth) {
    next.clear();
    for (uint32_t parent : level) {
      auto it = children_.find(parent);
      if (it == children_.end()) continue;
      for (uint32_t child : it->second) {
        if (seen.insert(child).second) {
          result.push_back(child);
          next.push_back(child);
        }
      }
    }
    level.swap(next);
  }
  std::ranges::sort(result);
  return result;
}

std::optional<std::string> ProcessTree::args_of(uint32_t pid, ProcSource& source) {
  if (auto it = nodes_.find(pid); it != nodes_.end() && it->second.args) return it->second.args;
  if (!argv_fetched_.insert(pid).second) return std::nullopt;
  ++epoch_;
  std::optional<ProcNode> found = source.lookup(pid);
  if (!found || !found->args) return std::nullopt;
  learn(pid, ProcNode{.exe = {}, .args = found->args, .ppid = std::nullopt, .pgid = std::nullopt});
  return std::move(found->args);
}

bool ProcessTree::is_recoverable(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source,
                                 SystemPrograms& programs) {
  const ProcNode* own = find(pid);
  const std::string& exe = own ? own->exe : kUnknownNode.exe;
  if (!policy.wants_args(exe)) return false;
  const std::string name = policy::to_lower(policy::basename(exe));

  std::vector<Step> steps;
  walk(pid, source, steps);
  for (size_t i = 0; i < steps.size() && i < kMaxRecoverableEntries; ++i) {
    const Step& s = steps[i];
    if (!policy::equals_lowered(policy::basename(s.node->exe), name)) break;
    if (!programs.contains(s.node->exe)) break;
    ProcessInfo info{
        .pid = s.pid, .ppid = std::nullopt, .pgid = std::nullopt, .exe = s.node->exe, .args = s.node->args};
    if (!info.args) info.args = args_of(s.pid, source);
    if (policy.is_recoverable(info)) return true;
  }
  return false;
}

std::optional<std::string> ProcessTree::pin_agent(uint32_t pid, std::string label) {
  start_new_life(pid);
  ++epoch_;
  auto it = pinned_.find(pid);
  if (it == pinned_.end()) {
    pinned_.emplace(pid, std::move(label));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(label));
}

ProcessTree::Attribution ProcessTree::attribute(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source,
                                                SystemPrograms& programs) {
  if (remembered_for_ != &policy) {
    remembered_.clear();
    remembered_for_ = &policy;
  }
  if (auto it = remembered_.find(pid); it != remembered_.end() && it->second.epoch == epoch_) {
    return {it->second.actor, it->second.recoverable};
  }
  const bool recoverable = is_recoverable(pid, policy, source, programs);
  Actor actor = resolve(pid, policy, source);
  // Kept with the epoch after both: what they learned on the way is part of
  // the state the next identical question finds.
  Remembered& r = remembered_[pid];
  r = Remembered{.epoch = epoch_, .recoverable = recoverable, .actor = std::move(actor)};
  return {r.actor, r.recoverable};
}

Actor ProcessTree::resolve(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source) {
  std::vector<Step>& a = scratch_;
  walk(pid, source, a);

  const auto chain_to = [&](size_t last) {
    std::vector<uint32_t> chain;
    chain.reserve(last + 1);
    for (size_t i = 0; i <= last; ++i) chain.push_back(a[i].pid);
    return chain;
  };

  // The engine's own work (the sensor, snapshot copies) is never counted. A
  // descendant that left the engine's process group is judged like any other
  // process, but only among the processes below the engine; the sensor keeps
  // a group of its own, and is the engine's all the same.
  const auto own = [&] {
    return Actor{
        .exe = {}, .label = "quellmark", .chain = chain_to(a.size() - 1), .pid = own_pid_, .kind = ActorKind::Own};
  };
  if (sensor_pid_ && std::ranges::any_of(a, [&](const Step& s) { return s.pid == *sensor_pid_; })) return own();
  auto engine = std::ranges::find_if(a, [&](const Step& s) { return s.pid == own_pid_; });
  if (engine != a.end()) {
    const bool in_own_group = std::all_of(
        a.begin(), engine, [&](const Step& s) { return !s.node->pgid || (own_pgid_ && *s.node->pgid == *own_pgid_); });
    if (in_own_group) return own();
    a.erase(engine, a.end());
  }

  for (Step& s : a) {
    if (s.node->args || !wants_command_line(s.node->exe)) continue;
    if (!argv_fetched_.insert(s.pid).second) continue;
    ++epoch_;
    std::optional<ProcNode> found = source.lookup(s.pid);
    if (!found || !found->args) continue;
    learn(s.pid, ProcNode{.exe = {}, .args = std::move(found->args), .ppid = std::nullopt, .pgid = std::nullopt});
    s.node = &nodes_.find(s.pid)->second;
  }

  for (size_t i = 0; i < a.size(); ++i) {
    std::optional<AgentImage> agent = agent_of(a[i], policy);
    if (!agent) continue;
    // A subshell, a worker forked without exec or one that runs the agent's
    // own program again does the agent's work: counted apart, each would
    // stay below the limits while together they destroy the tree. The run
    // ends at a parent that merely has the pid of the one that ended.
    size_t actor = i;
    while (actor + 1 < a.size() && !parent_ended_.contains(a[actor].pid) &&
           runs_as(a[actor + 1], agent->label, agent->image->exe, policy)) {
      ++actor;
    }
    return Actor{.exe = agent->image->exe,
                 .label = std::move(agent->label),
                 .chain = chain_to(actor),
                 .pid = a[actor].pid,
                 .kind = ActorKind::Agent};
  }

  // No agent: the program the user started from a terminal or a login
  // session, i.e. the child of the first boundary on the way up.
  size_t actor = a.size() - 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].pid == 1 || is_boundary(a[i].node->exe, policy)) {
      actor = i == 0 ? 0 : i - 1;
      break;
    }
  }
  const std::string& exe = a[actor].node->exe;
  const std::string_view name = policy::basename(exe);
  return Actor{.exe = exe,
               .label = name.empty() ? "?" : std::string(name),
               .chain = chain_to(actor),
               .pid = a[actor].pid,
               .kind = ActorKind::Process};
}

std::optional<ProcessTree::AgentImage> ProcessTree::agent_of(const Step& s, const ResolvedPolicy& policy) const {
  if (const auto pin = pinned_.find(s.pid); pin != pinned_.end()) return AgentImage{pin->second, s.node};
  if (std::optional<std::string> label = match_agent(*s.node, policy.agents)) {
    return AgentImage{std::move(*label), s.node};
  }
  if (const auto former = former_.find(s.pid); former != former_.end()) {
    for (const ProcNode& f : former->second) {
      if (std::optional<std::string> label = match_agent(f, policy.agents)) return AgentImage{std::move(*label), &f};
    }
  }
  return std::nullopt;
}

bool ProcessTree::runs_as(const Step& s, std::string_view label, std::string_view exe,
                          const ResolvedPolicy& policy) const {
  if (exe.empty()) return false;  // two unknown programs are not known to be one
  if (const auto pin = pinned_.find(s.pid); pin != pinned_.end()) return pin->second == label && s.node->exe == exe;
  const auto as_agent = [&](const ProcNode& image) {
    if (image.exe != exe) return false;
    const std::optional<std::string> named = match_agent(image, policy.agents);
    return named && *named == label;
  };
  if (as_agent(*s.node)) return true;
  const auto former = former_.find(s.pid);
  return former != former_.end() && std::ranges::any_of(former->second, as_agent);
}

const ProcNode* ProcessTree::find(uint32_t pid) const {
  auto it = nodes_.find(pid);
  return it == nodes_.end() ? nullptr : &it->second;
}

}  // namespace quellmark
