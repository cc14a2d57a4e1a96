// The detection core's memory of the processes on the machine, and the place
// where every file event gets its responsible party, the Actor.
//
// The tree is fed with the sensor's spawns and exits and with the process of
// every file event. What it has not seen it asks of a ProcSource; since every
// such question may start child processes, the tree rations them: a pid is
// asked about its parent only while its node lacks one, never again after a
// failed lookup until it is seen alive, and its command line at most once.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/event.h"
#include "core/system_programs.h"

namespace quellmark {

struct ResolvedPolicy;

// One process as the tree knows it; also the answer of ProcSource::lookup.
struct ProcNode {
  std::string exe;                  // executable path; empty when unknown
  std::optional<std::string> args;  // whole command line, words separated by blanks
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;

  bool operator==(const ProcNode&) const = default;
};

// Where the tree learns about processes it has not seen. Called synchronously
// on the runtime thread; an absent answer means the process does not exist.
// Implementations must not call back into the tree.
class ProcSource {
 public:
  virtual ~ProcSource() = default;
  virtual std::optional<ProcNode> lookup(uint32_t pid) = 0;
};

enum class ActorKind : uint8_t {
  Agent,    // a pinned label or a configured agent name on the way up
  Process,  // no agent: the process below a boundary, or the topmost known
  Own,      // the engine itself or a process it started in its own group
};

// Who is responsible for one file event.
struct Actor {
  std::string exe;              // empty for Own and for unknown processes
  std::string label;            // shown to the user, stored as actor_label
  std::vector<uint32_t> chain;  // the event's process first, up to the actor
  uint32_t pid = 0;
  ActorKind kind = ActorKind::Process;

  bool operator==(const Actor&) const = default;
};

// The configured agent name that `node` runs as, judged by its executable's
// name, the ".app" folders on its path and, for an interpreter or a
// version-named executable, the words of its command line. `agents` are
// lower-case; the first candidate that matches any name wins, and the
// configured name (not the candidate) is returned.
std::optional<std::string> match_agent(const ProcNode& node, std::span<const std::string> agents);

class ProcessTree {
 public:
  // One visited process of an ancestry walk: its pid and a copy of its node.
  using Entry = std::pair<uint32_t, ProcNode>;

  ProcessTree(uint32_t own_pid, std::optional<uint32_t> own_pgid);

  // The engine's sensor runs in a process group of its own, so the group
  // does not tell its work from another program's: from now on `pid` and
  // every process below it are the engine's own.
  void set_sensor(uint32_t pid) {
    sensor_pid_ = pid;
    ++epoch_;
  }

  // Records the process of a file event (a merge of what it carries; the
  // event may come after the process's exit).
  void note_process(const ProcessInfo& p);

  // A spawn of `pid` (a fork or an exec) as the sensor reported it. `node`
  // is merged into what is known: present values replace known ones,
  // missing or empty ones never erase them, and an agent that execs another
  // program stays the agent (its earlier images are kept for resolve). A
  // spawn after the pid's exit is a new process under a reused pid: it
  // starts with nothing of the old one. A pid seen alive is no longer
  // considered gone.
  void upsert(uint32_t pid, ProcNode node);

  // Queues the exit and, once it is 60 s old, forgets the process, so late
  // file events of a process that just ended are still attributed. A new
  // process spawned under the pid meanwhile is not forgotten with it: pids
  // come round within a minute on a busy machine.
  void mark_exited(uint32_t pid, uint64_t now_ms);

  // The processes from `pid` upwards, `pid` first; never empty, at most 64
  // entries, ends at a loop, at a missing or zero parent, or at an unknown
  // process (which appears as a bare entry).
  std::vector<Entry> ancestry(uint32_t pid, ProcSource& source);

  // The known processes below `pid`, ascending. Looks only at the tree,
  // through an index of children kept as parents become known, so a pause
  // costs the size of the family, not of the machine. Empty for pid 0 and 1:
  // every process descends from those, and a trip whose actor is one of them
  // must never reach the whole machine.
  std::vector<uint32_t> descendants(uint32_t pid) const;

  // The command line of `pid`, asking the source at most once per pid.
  std::optional<std::string> args_of(uint32_t pid, ProcSource& source);

  // True when the change was made by a configured recoverable command (say a
  // git checkout), run by `pid` or by a parent running the same program,
  // every one of them from an executable in `programs`: a copy of `rm`
  // called git is not git, nor is a real git run by one.
  bool is_recoverable(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source, SystemPrograms& programs);

  // From now on `pid` is an agent with `label`; returns the label it
  // replaced. The one who pins knows the living process: a pid pinned after
  // its exit is a new process, as after a spawn.
  std::optional<std::string> pin_agent(uint32_t pid, std::string label);

  // The responsible party of an event made by `pid`: the nearest agent on
  // the way up, else the program started below a boundary. An agent's forks
  // and workers that run the same program as the same agent (a subshell of
  // a shell, a worker forked without exec, a worker that execs the agent's
  // own binary and script) are that agent, whose outermost process of the
  // run is the actor, so its work is counted in one window however it is
  // spread over processes. Another agent started by an agent stays apart.
  Actor resolve(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source);

  // is_recoverable and resolve for a file event of `pid`, in that order,
  // remembered per pid until the tree changes in a way that can change the
  // answer: a process on the way up execs, exits, is learned or pinned. A
  // deletion storm is made by one process, so each of its events costs a
  // lookup instead of a walk and a match of every agent name. The actor
  // stays valid until the tree next changes. `policy` must not change
  // between calls (a different one empties what is remembered), nor
  // `programs`, whose answers the remembered verdicts rely on.
  struct Attribution {
    const Actor& actor;
    bool recoverable;
  };
  Attribution attribute(uint32_t pid, const ResolvedPolicy& policy, ProcSource& source, SystemPrograms& programs);

  uint32_t own_pid() const { return own_pid_; }
  std::optional<uint32_t> own_pgid() const { return own_pgid_; }
  // What the tree knows of `pid`, or null; valid until the tree next changes.
  const ProcNode* find(uint32_t pid) const;

 private:
  // A visited process without a copy of its node; `node` points into `nodes_`
  // (references into an unordered_map survive insertions) or at a shared
  // empty node for an unknown process.
  struct Step {
    uint32_t pid;
    const ProcNode* node;
  };
  void walk(uint32_t pid, ProcSource& source, std::vector<Step>& out);

  // The agent the process of `s` runs as, with the image that names it: its
  // pin, else its program, else a program it ran before an exec.
  struct AgentImage {
    std::string label;
    const ProcNode* image;
  };
  std::optional<AgentImage> agent_of(const Step& s, const ResolvedPolicy& policy) const;
  // Whether the process of `s` runs as the agent `label` from `exe`, now or
  // before an exec (a pin names the program it runs now).
  bool runs_as(const Step& s, std::string_view label, std::string_view exe, const ResolvedPolicy& policy) const;

  // Every change of `nodes_` goes through here: present values replace known
  // ones, the children index follows the parent, and the epoch moves when an
  // answer already given may change.
  template <typename Exe, typename Args>
  void merge(uint32_t pid, Exe&& exe, Args&& args, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid);
  void forget(uint32_t pid);
  // When `pid` has exited, a sign of its life from now on is a new process.
  void start_new_life(uint32_t pid);
  void unlink_child(uint32_t parent, uint32_t child);
  // Whether `image`, run by the process of `node`, is what it was forked
  // with: its parent's program, now or before the parent's own exec.
  bool inherited(const ProcNode& node, const std::string& image) const;
  // A merge of what a lookup or an event tells about a process known alive.
  void learn(uint32_t pid, ProcNode node);

  std::unordered_map<uint32_t, ProcNode> nodes_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> children_;  // by parent pid, as the nodes say
  std::deque<std::pair<uint64_t, uint32_t>> exits_;               // (exit ms, pid), oldest first
  std::unordered_set<uint32_t> gone_;
  std::unordered_set<uint32_t> argv_fetched_;
  std::unordered_map<uint32_t, std::string> pinned_;
  // The latest exit of each pid whose exit is queued; an older queued exit
  // of a pid that lived again since forgets nothing.
  std::unordered_map<uint32_t, uint64_t> exited_at_;
  // The images (executable and command line) a process ran before it exec'd
  // the one in its node, oldest first and at most a few; a forked copy of
  // its parent's image is not one of them. An agent that execs `rm` (a
  // shell's last command) stays the agent through them.
  std::unordered_map<uint32_t, std::vector<ProcNode>> former_;
  // Processes whose parent, as their node names it, ended and was forgotten
  // since: whatever has that pid now (a process that reused it) is not their
  // parent. A new parent in the node lifts the mark.
  std::unordered_set<uint32_t> parent_ended_;
  std::optional<uint32_t> own_pgid_;
  uint32_t own_pid_ = 0;
  std::optional<uint32_t> sensor_pid_;

  // What attribute() remembers. An answer holds while `epoch_` has not moved
  // since: every walk reads only nodes, earlier images, gone marks,
  // command-line marks, ended-parent marks and pins of the pids it visits,
  // and the sensor's pid, and a change to any of those moves it. A
  // process seen for the first time does not: no walk has visited it (a
  // visited unknown pid is marked gone, and clearing the mark moves it).
  struct Remembered {
    uint64_t epoch = 0;  // never a current epoch, which starts at 1
    bool recoverable = false;
    Actor actor;
  };
  uint64_t epoch_ = 1;
  std::unordered_map<uint32_t, Remembered> remembered_;
  const ResolvedPolicy* remembered_for_ = nullptr;

  std::vector<Step> scratch_;  // reused by every walk: resolve runs per event
};

}  // namespace quellmark
