#include "core/tree.h"

#include <functional>
#include <map>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "core/policy.h"
#include "tests/core/fake_files.h"

namespace quellmark {
namespace {

constexpr uint32_t kOwnPid = 50;
constexpr uint32_t kOwnPgid = 50;

// A process source that answers from a table and counts every question, so
// tests can see which lookups the tree spares.
class FakeSource : public ProcSource {
 public:
  std::optional<ProcNode> lookup(uint32_t pid) override {
    ++calls[pid];
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  int total() const {
    int n = 0;
    for (const auto& [pid, c] : calls) n += c;
    return n;
  }

  std::map<uint32_t, ProcNode> procs;
  std::map<uint32_t, int> calls;
};

ProcNode node(std::string exe, std::optional<uint32_t> ppid, std::optional<std::string> args = std::nullopt,
              std::optional<uint32_t> pgid = std::nullopt) {
  return ProcNode{.exe = std::move(exe), .args = std::move(args), .ppid = ppid, .pgid = pgid};
}

const ResolvedPolicy& default_policy() {
  static testing::FakeFiles no_files;
  static const ResolvedPolicy p = Policy{}.resolve("/nonexistent-home", "/nonexistent-home/.quellmark", no_files);
  return p;
}

const std::string kTerminal = "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";

// The programs below, as the engine would judge them: git where root put it
// is a system program, a copy called git in a home folder is not.
struct Programs {
  Programs() { files.root_owned = {"/usr/bin/git"}; }
  testing::FakeFiles files;
  SystemPrograms programs{files};
};

// launchd(1) -> Terminal(100) -> zsh(200): the start of most chains below.
std::map<uint32_t, ProcNode> desktop() {
  return {{1, node("/sbin/launchd", std::nullopt)}, {100, node(kTerminal, 1)}, {200, node("/bin/zsh", 100, "-zsh")}};
}

TEST(MatchAgent, Candidates) {
  struct Case {
    const char* what;
    ProcNode n;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"exact basename", node("/usr/local/bin/claude", 1), "claude"},
      {"dash suffix", node("/opt/claude-code", 1), "claude"},
      {"dot suffix", node("/opt/claude.js", 1), "claude"},
      {"underscore suffix", node("/opt/codex_cli", 1), "codex"},
      {"longer word is another program", node("/opt/claudex", 1), std::nullopt},
      {"case folded", node("/opt/Claude", 1), "claude"},
      {"list order: cursor-agent before cursor", node("/opt/cursor-agent", 1), "cursor-agent"},
      {"app bundle segment", node("/Applications/Cursor.app/Contents/MacOS/Electron Helper", 1), "cursor"},
      {"upper-case .APP is no bundle", node("/Applications/Cursor.APP/Contents/MacOS/Electron", 1), std::nullopt},
      {"script path in args", node("/usr/bin/node", 1, "node /opt/lib/bin/gemini --yolo"), "gemini"},
      {"script of a versioned interpreter", node("/usr/bin/python3.12", 1, "python3 -m aider"), "aider"},
      {"a version-named executable", node("/opt/claude/versions/2.1.17", 1, "claude --resume"), "claude"},
      {"quoted token", node("/usr/bin/node", 1, "node 'codex'"), "codex"},
      {"double-quoted token", node("/usr/bin/ruby", 1, "ruby \"/x/aider\""), "aider"},
      {"option is never a candidate", node("/usr/bin/node", 1, "node --claude"), std::nullopt},
      {"quotes then option", node("/usr/bin/node", 1, "node '-claude'"), std::nullopt},
      {"only quotes", node("/usr/bin/node", 1, "node '' \"\""), std::nullopt},
      {"no agent anywhere", node("/bin/rm", 1, "rm -rf build"), std::nullopt},
      {"basename wins over args", node("/opt/codex", 1, "codex claude"), "codex"},
      // The words of other programs are their operands, not their name.
      {"an agent word among rm's files", node("/bin/rm", 1, "rm -f claude-x claude-y"), std::nullopt},
      {"xargs given an agent's name", node("/usr/bin/xargs", 1, "xargs -n 150 rm -f claude-x"), std::nullopt},
      {"a shell's command text", node("/bin/sh", 1, "sh -c 'codex'"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_agent(c.n, default_policy().agents), c.label) << c.what;
  }
}

TEST(Resolve, Attribution) {
  struct Case {
    const char* what;
    std::map<uint32_t, ProcNode> spawned;  // as the sensor reported them
    std::map<uint32_t, std::string> pins;
    uint32_t event_pid;
    Actor expected;
  };
  const Case cases[] = {
      {"agent above the event's process",
       {{300, node("/usr/local/bin/claude", 200)}, {400, node("/bin/rm", 300)}},
       {},
       400,
       {"/usr/local/bin/claude", "claude", {400, 300}, 300, ActorKind::Agent}},
      {"no agent: the child of the terminal",
       {{400, node("/bin/rm", 200)}},
       {},
       400,
       {"/bin/zsh", "zsh", {400, 200}, 200, ActorKind::Process}},
      {"the event's process is a boundary", {}, {}, 100, {kTerminal, "Terminal", {100}, 100, ActorKind::Process}},
      {"the event's process is pid 1", {}, {}, 1, {"/sbin/launchd", "launchd", {1}, 1, ActorKind::Process}},
      {"a daemon just below pid 1",
       {{700, node("/usr/sbin/cron", 1)}, {701, node("/bin/rm", 700)}},
       {},
       701,
       {"/usr/sbin/cron", "cron", {701, 700}, 700, ActorKind::Process}},
      {"no boundary: the topmost known process",
       {{800, node("/usr/bin/make", std::nullopt)}, {801, node("/bin/rm", 800)}},
       {},
       801,
       {"/usr/bin/make", "make", {801, 800}, 800, ActorKind::Process}},
      {"pin wins over a name on the same entry",
       {{300, node("/usr/local/bin/claude", 200)}, {400, node("/bin/rm", 300)}},
       {{300, "my-agent"}},
       400,
       {"/usr/local/bin/claude", "my-agent", {400, 300}, 300, ActorKind::Agent}},
      {"nearer agent wins over a pin further up",
       {{300, node("/usr/local/bin/codex", 200)}, {400, node("/bin/rm", 300)}},
       {{200, "shell-agent"}},
       400,
       {"/usr/local/bin/codex", "codex", {400, 300}, 300, ActorKind::Agent}},
      {"a pin further up when nothing nearer matches",
       {{400, node("/bin/rm", 200)}},
       {{200, "shell-agent"}},
       400,
       {"/bin/zsh", "shell-agent", {400, 200}, 200, ActorKind::Agent}},
      {"the interpreter's command line names the agent",
       {{300, node("/usr/local/bin/node", 200)}, {400, node("/bin/rm", 300)}},
       {},
       400,
       {"/usr/local/bin/node", "claude", {400, 300}, 300, ActorKind::Agent}},
      {"an agent word among a deleter's arguments names no agent",
       {{400, node("/bin/rm", 200, "rm -f claude-x claude-y")}},
       {},
       400,
       {"/bin/zsh", "zsh", {400, 200}, 200, ActorKind::Process}},
      {"xargs handing agent words to rm names no agent either",
       {{300, node("/usr/bin/xargs", 200, "xargs -n 150 rm -f claude-x")},
        {400, node("/bin/rm", 300, "rm -f claude-x")}},
       {},
       400,
       {"/bin/zsh", "zsh", {400, 300, 200}, 200, ActorKind::Process}},
      {"unknown process", {}, {}, 999, {"", "?", {999}, 999, ActorKind::Process}},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.procs = desktop();
    // Only the source knows the interpreter's command line.
    source.procs[300] = node("/usr/local/bin/node", 200, "node /usr/local/bin/claude --resume");
    ProcessTree tree(kOwnPid, kOwnPgid);
    for (const auto& [pid, n] : c.spawned) tree.upsert(pid, n);
    for (const auto& [pid, label] : c.pins) tree.pin_agent(pid, label);
    EXPECT_EQ(tree.resolve(c.event_pid, default_policy(), source), c.expected) << c.what;
  }
}

// A shell runs its last command by exec'ing it, so an agent that is a shell
// script becomes the `rm` it ends with: the process that was the agent still
// does the agent's work. A forked copy of the agent that execs a deleter is
// one of the agent's children, and a new process that takes the pid after
// the agent's exit is not the agent.
TEST(Resolve, AnAgentThatExecsADeleterStaysTheAgent) {
  const std::string claude = "/tmp/t/claude";  // a copy of bash named like an agent
  // The runner (here a program run from a memfd) starts a script, which
  // starts the agent as pid 300.
  const auto start_agent = [&](ProcessTree& t) {
    t.upsert(300, node("/bin/bash", 260));                                          // fork
    t.upsert(300, node(claude, 260, "claude -c 'touch d/a; sleep 12; rm -rf d'"));  // exec
  };
  const auto sleep_a_while = [&](ProcessTree& t, uint64_t until_ms) {
    t.upsert(310, node(claude, 300));
    t.upsert(310, node("/bin/sleep", 300, "sleep 12"));
    t.mark_exited(310, until_ms);
  };
  const Actor agent{claude, "claude", {300}, 300, ActorKind::Agent};
  struct Case {
    const char* what;
    std::function<void(ProcessTree&)> run;
    uint32_t event_pid;
    Actor expected;
  };
  const Case cases[] = {
      {"the agent execs rm",
       [&](ProcessTree& t) {
         start_agent(t);
         sleep_a_while(t, 12'000);
         t.upsert(300, node("/bin/rm", 260, "rm -rf d"));
       },
       300, agent},
      {"the agent execs rm after its pid's previous owner's exit has expired",
       [&](ProcessTree& t) {
         t.upsert(300, node("/usr/lib/gcc/cc1", 250));  // pids come round within a minute
         t.mark_exited(300, 0);
         start_agent(t);  // at 50 s
         sleep_a_while(t, 62'000);
         t.mark_exited(999, 62'000);  // sweeps the exit of the pid's previous owner
         t.upsert(300, node("/bin/rm", 260, "rm -rf d"));
       },
       300, agent},
      {"the agent execs a shell that execs rm",
       [&](ProcessTree& t) {
         start_agent(t);
         t.upsert(300, node("/bin/sh", 260, "sh -c 'rm -rf d'"));
         t.upsert(300, node("/bin/rm", 260, "rm -rf d"));
       },
       300, agent},
      {"a forked copy of the agent execs rm",
       [&](ProcessTree& t) {
         start_agent(t);
         t.upsert(320, node(claude, 300));
         t.upsert(320, node("/bin/rm", 300, "rm -rf d"));
       },
       320,
       {claude, "claude", {320, 300}, 300, ActorKind::Agent}},
      {"a new process under the pid after the agent's exit",
       [&](ProcessTree& t) {
         start_agent(t);
         t.mark_exited(300, 1'000);
         t.upsert(300, node("/bin/zsh", 200));
         t.upsert(300, node("/bin/rm", 200, "rm -rf x"));
       },
       300,
       {"/bin/zsh", "zsh", {300, 200}, 200, ActorKind::Process}},
  };
  for (const Case& c : cases) {
    FakeSource source;
    ProcessTree tree(kOwnPid, kOwnPgid);
    for (const auto& [pid, n] : desktop()) tree.upsert(pid, n);
    tree.upsert(250, node("/memfd:runner (deleted)", 1));
    tree.upsert(260, node("/bin/bash", 250, "bash /dev/fd/3"));
    c.run(tree);
    EXPECT_EQ(tree.resolve(c.event_pid, default_policy(), source), c.expected) << c.what;
  }
}

// An agent's forks and workers that run the same program as the same agent
// are that agent: the actor is the outermost process of the run, so work
// spread over many processes is counted in one window. Another agent, or
// the same agent from another file, stays apart, and so does whatever now
// has the pid of a parent that ended.
TEST(Resolve, AnAgentsOwnForksAreOneActor) {
  const std::string claude = "/tmp/t/claude";  // a copy of bash named like an agent
  const std::string node_exe = "/usr/bin/node";
  // A subshell: a fork of the agent, no exec.
  const auto fork_of = [&](ProcessTree& t, uint32_t pid, uint32_t parent) { t.upsert(pid, node(claude, parent)); };
  // A command the subshell runs: forked, then exec'd.
  const auto rm_under = [&](ProcessTree& t, uint32_t pid, uint32_t parent) {
    t.upsert(pid, node(claude, parent));
    t.upsert(pid, node("/bin/rm", parent, "rm -rf d"));
  };
  struct Case {
    const char* what;
    std::function<void(ProcessTree&)> run;
    uint32_t event_pid;
    Actor expected;
  };
  const Case cases[] = {
      {"rm run by a subshell",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         rm_under(t, 320, 310);
       },
       320,
       {claude, "claude", {320, 310, 300}, 300, ActorKind::Agent}},
      {"a subshell of a subshell deleting itself",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         fork_of(t, 311, 310);
       },
       311,
       {claude, "claude", {311, 310, 300}, 300, ActorKind::Agent}},
      {"the subshell and the agent have ended but are still known",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         rm_under(t, 320, 310);
         t.mark_exited(310, 1'000);
         t.mark_exited(300, 2'000);
       },
       320,
       {claude, "claude", {320, 310, 300}, 300, ActorKind::Agent}},
      {"node workers running the agent's own script",
       [&](ProcessTree& t) {
         t.upsert(400, node(node_exe, 200, "node /usr/local/bin/claude"));
         t.upsert(410, node(node_exe, 400, "node /usr/local/bin/claude --worker 1"));
         t.upsert(420, node("/bin/rm", 410, "rm -rf d"));
       },
       420,
       {node_exe, "claude", {420, 410, 400}, 400, ActorKind::Agent}},
      {"an agent that exec'd another program still heads the forks it made before",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         t.upsert(300, node(node_exe, 200, "node /opt/server.js"));
         rm_under(t, 320, 310);
       },
       320,
       {claude, "claude", {320, 310, 300}, 300, ActorKind::Agent}},
      {"codex started by claude is codex",
       [&](ProcessTree& t) {
         t.upsert(330, node("/usr/local/bin/codex", 300));
         t.upsert(331, node("/usr/local/bin/codex", 330));
         t.upsert(340, node("/bin/rm", 331));
       },
       340,
       {"/usr/local/bin/codex", "codex", {340, 331, 330}, 330, ActorKind::Agent}},
      {"another agent's script under the same interpreter",
       [&](ProcessTree& t) {
         t.upsert(400, node(node_exe, 200, "node /usr/local/bin/claude"));
         t.upsert(430, node(node_exe, 400, "node /usr/local/bin/codex"));
         t.upsert(440, node("/bin/rm", 430));
       },
       440,
       {node_exe, "codex", {440, 430}, 430, ActorKind::Agent}},
      {"the same agent from another file",
       [&](ProcessTree& t) {
         t.upsert(350, node("/usr/local/bin/claude", 300));
         t.upsert(360, node("/bin/rm", 350));
       },
       360,
       {"/usr/local/bin/claude", "claude", {360, 350}, 350, ActorKind::Agent}},
      {"another program between them ends the run",
       [&](ProcessTree& t) {
         t.upsert(370, node("/bin/sh", 300, "sh -c claude"));
         t.upsert(371, node(claude, 370));
         rm_under(t, 380, 371);
       },
       380,
       {claude, "claude", {380, 371}, 371, ActorKind::Agent}},
      {"a fork pinned under another label",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         rm_under(t, 320, 310);
         t.pin_agent(310, "helper");
       },
       320,
       {claude, "helper", {320, 310}, 310, ActorKind::Agent}},
      {"a new process under the pid of the ended agent, while the old one is still known",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         rm_under(t, 320, 310);
         t.mark_exited(300, 1'000);
         t.upsert(300, node(claude, 200));  // another session of the same agent
       },
       320,
       {claude, "claude", {320, 310}, 310, ActorKind::Agent}},
      {"a new process under the pid of the agent forgotten after its exit",
       [&](ProcessTree& t) {
         fork_of(t, 310, 300);
         rm_under(t, 320, 310);
         t.mark_exited(300, 1'000);
         t.mark_exited(999, 61'000);
         t.upsert(300, node(claude, 200));
       },
       320,
       {claude, "claude", {320, 310}, 310, ActorKind::Agent}},
  };
  for (const Case& c : cases) {
    FakeSource source;
    ProcessTree tree(kOwnPid, kOwnPgid);
    for (const auto& [pid, n] : desktop()) tree.upsert(pid, n);
    tree.upsert(300, node(claude, 200, "claude -c 'for d in */; do (rm -rf \"$d\"; :); done'"));
    c.run(tree);
    EXPECT_EQ(tree.resolve(c.event_pid, default_policy(), source), c.expected) << c.what;
  }
}

TEST(Resolve, OwnProcesses) {
  struct Case {
    const char* what;
    std::optional<uint32_t> own_pgid;
    std::map<uint32_t, ProcNode> procs;
    uint32_t event_pid;
    Actor expected;
    std::optional<uint32_t> sensor = std::nullopt;
  };
  const std::map<uint32_t, ProcNode> base = {{1, node("/sbin/launchd", std::nullopt)},
                                             {kOwnPid, node("/usr/local/bin/quellmark-engine", 1, {}, kOwnPgid)}};
  auto with = [&](std::map<uint32_t, ProcNode> more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  const Case cases[] = {
      {"the engine itself", kOwnPgid, base, kOwnPid, {"", "quellmark", {kOwnPid, 1}, kOwnPid, ActorKind::Own}},
      {"a child in the engine's group",
       kOwnPgid,
       with({{60, node("/usr/bin/eslogger", kOwnPid, {}, kOwnPgid)}}),
       60,
       {"", "quellmark", {60, kOwnPid, 1}, kOwnPid, ActorKind::Own}},
      {"a child whose group is unknown",
       kOwnPgid,
       with({{60, node("/bin/cp", kOwnPid)}}),
       60,
       {"", "quellmark", {60, kOwnPid, 1}, kOwnPid, ActorKind::Own}},
      {"a descendant that left the group is judged below the engine only",
       kOwnPgid,
       with({{60, node("/bin/sh", kOwnPid, {}, 60)}, {70, node("/bin/rm", 60, {}, 60)}}),
       70,
       {"/bin/sh", "sh", {70, 60}, 60, ActorKind::Process}},
      {"a script that started the engine, in its group, is not the engine's own work",
       kOwnPgid,
       {{1, node("/sbin/launchd", std::nullopt)},
        {40, node("/bin/bash", 1, {}, kOwnPgid)},
        {kOwnPid, node("/usr/local/bin/quellmark-engine", 40, {}, kOwnPgid)},
        {45, node("/bin/rm", 40, {}, kOwnPgid)}},
       45,
       {"/bin/bash", "bash", {45, 40}, 40, ActorKind::Process}},
      {"engine's group unknown: a child with a group has left it",
       std::nullopt,
       with({{60, node("/bin/sh", kOwnPid, {}, 60)}}),
       60,
       {"/bin/sh", "sh", {60}, 60, ActorKind::Process}},
      // The sensor runs in a group of its own; its work is the engine's all the same.
      {"the sensor",
       kOwnPgid,
       with({{60, node("/usr/libexec/eslogger", kOwnPid, {}, 60)}}),
       60,
       {"", "quellmark", {60, kOwnPid, 1}, kOwnPid, ActorKind::Own},
       60},
      {"a child of the sensor, in a group of its own again",
       kOwnPgid,
       with({{60, node("/usr/libexec/eslogger", kOwnPid, {}, 60)}, {70, node("/bin/rm", 60, {}, 70)}}),
       70,
       {"", "quellmark", {70, 60, kOwnPid, 1}, kOwnPid, ActorKind::Own},
       60},
      {"the sensor's sibling in its group is not the sensor",
       kOwnPgid,
       with({{60, node("/usr/libexec/eslogger", kOwnPid, {}, 60)}, {61, node("/bin/rm", kOwnPid, {}, 60)}}),
       61,
       {"/bin/rm", "rm", {61}, 61, ActorKind::Process},
       60},
  };
  for (const Case& c : cases) {
    FakeSource source;
    ProcessTree tree(kOwnPid, c.own_pgid);
    if (c.sensor) tree.set_sensor(*c.sensor);
    for (const auto& [pid, n] : c.procs) tree.upsert(pid, n);
    EXPECT_EQ(tree.resolve(c.event_pid, default_policy(), source), c.expected) << c.what;
  }
}

TEST(Ancestry, WalksEndAtLoopsZeroParentsAndTheLimit) {
  FakeSource source;
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(10, node("/bin/a", 11));
  tree.upsert(11, node("/bin/b", 10));  // a parent loop
  tree.upsert(20, node("/bin/self", 20));
  tree.upsert(30, node("/bin/orphan", 0));

  auto pids = [&](uint32_t pid) {
    std::vector<uint32_t> out;
    for (const auto& [p, n] : tree.ancestry(pid, source)) out.push_back(p);
    return out;
  };
  EXPECT_EQ(pids(10), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(pids(20), (std::vector<uint32_t>{20}));
  EXPECT_EQ(pids(30), (std::vector<uint32_t>{30}));
  EXPECT_EQ(source.total(), 0);

  // A chain of 70 processes without a boundary: cut at 64, the 64th is the actor.
  for (uint32_t pid = 1000; pid < 1070; ++pid) tree.upsert(pid, node("/bin/p" + std::to_string(pid), pid + 1));
  const auto long_chain = tree.ancestry(1000, source);
  ASSERT_EQ(long_chain.size(), 64u);
  EXPECT_EQ(long_chain.back().first, 1063u);
  const Actor actor = tree.resolve(1000, default_policy(), source);
  EXPECT_EQ(actor.pid, 1063u);
  EXPECT_EQ(actor.chain.size(), 64u);
}

TEST(Ancestry, LookupsAreRationed) {
  FakeSource source;
  source.procs = desktop();
  source.procs[400] = node("/bin/rm", 200);
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(1, node("/sbin/launchd", std::nullopt));

  // The sensor reports rm without its parent: the source fills the chain.
  tree.note_process(ProcessInfo{.pid = 400, .ppid = std::nullopt, .pgid = std::nullopt, .exe = "/bin/rm", .args = {}});
  tree.resolve(400, default_policy(), source);
  const int first = source.total();
  EXPECT_EQ(source.calls[400], 1);
  EXPECT_EQ(source.calls[200], 1);
  // launchd is pid 1: never asked, even though it has no parent.
  EXPECT_EQ(source.calls.count(1), 0u);

  tree.resolve(400, default_policy(), source);
  EXPECT_EQ(source.total(), first) << "a known chain needs no lookup";

  // A pid the source cannot find is asked once, until it is seen alive.
  tree.resolve(999, default_policy(), source);
  tree.resolve(999, default_policy(), source);
  EXPECT_EQ(source.calls[999], 1);
  tree.upsert(999, node("/bin/late", std::nullopt));
  tree.resolve(999, default_policy(), source);
  EXPECT_EQ(source.calls[999], 2) << "an upsert clears the gone mark";

  // A gone pid keeps whatever the tree knew of it.
  tree.upsert(500, node("/bin/known", std::nullopt));
  const Actor known = tree.resolve(500, default_policy(), source);
  EXPECT_EQ(known.label, "known");
  EXPECT_EQ(source.calls[500], 1);
}

TEST(Resolve, InterpreterCommandLinesAreFetchedOncePerPid) {
  struct Case {
    const char* exe;
    bool fetched;
  };
  const Case cases[] = {
      {"/usr/local/bin/node", true},
      {"/usr/bin/python3.12", true},
      {"/usr/bin/python3", true},
      {"/opt/claude/versions/2.1.17", true},
      {"/usr/bin/Ruby", true},
      {"/usr/bin/pythonw", false},
      {"/usr/bin/javac", false},
      {"/bin/rm", false},
      // every interpreter by its own name, and a few near misses
      {"/usr/bin/nodejs", true},
      {"/usr/local/bin/bun", true},
      {"/usr/local/bin/deno", true},
      {"/usr/bin/python", true},
      {"/usr/bin/perl", true},
      {"/usr/bin/java", true},
      {"/usr/bin/perl5.36", true},
      {"/usr/local/bin/bunx", false},
      {"/usr/bin/nodemon", false},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.procs[300] = node(c.exe, 1, "interp /opt/tool/claude");
    ProcessTree tree(kOwnPid, kOwnPgid);
    tree.upsert(1, node("/sbin/launchd", std::nullopt));
    tree.upsert(300, node(c.exe, 1));
    const Actor first = tree.resolve(300, default_policy(), source);
    tree.resolve(300, default_policy(), source);
    EXPECT_EQ(source.calls[300], c.fetched ? 1 : 0) << c.exe;
    EXPECT_EQ(first.kind, c.fetched ? ActorKind::Agent : ActorKind::Process) << c.exe;
  }
}

TEST(ArgsOf, AskedAtMostOnce) {
  FakeSource source;
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(10, node("/bin/x", 1, "x --known"));
  EXPECT_EQ(tree.args_of(10, source), "x --known");

  source.procs[11] = node("/bin/y", 1);  // the source has no command line either
  EXPECT_EQ(tree.args_of(11, source), std::nullopt);
  EXPECT_EQ(tree.args_of(11, source), std::nullopt);

  source.procs[12] = node("/bin/z", 7, "z run");
  EXPECT_EQ(tree.args_of(12, source), "z run");
  ASSERT_NE(tree.find(12), nullptr);
  EXPECT_EQ(tree.find(12)->ppid, std::nullopt) << "only the command line is taken from the answer";
  EXPECT_EQ(source.calls, (std::map<uint32_t, int>{{11, 1}, {12, 1}}));
}

// git processes 10, 11, ... 19, each the parent of the one before, all running
// "git status" except the one `recoverable_at` steps above pid 10.
std::map<uint32_t, ProcNode> git_chain(uint32_t recoverable_at) {
  std::map<uint32_t, ProcNode> chain;
  for (uint32_t i = 0; i < 10; ++i) {
    chain[10 + i] = node("/usr/bin/git", i == 9 ? 1 : 11 + i, i == recoverable_at ? "git checkout x" : "git status");
  }
  return chain;
}

TEST(IsRecoverable, GitCommandsAndTheirSameProgramParents) {
  struct Case {
    const char* what;
    std::map<uint32_t, ProcNode> procs;  // given to the tree
    std::map<uint32_t, ProcNode> source_procs;
    bool expected;
    int lookups;
  };
  const Case cases[] = {
      {"git checkout", {{10, node("/usr/bin/git", 1, "git checkout main")}}, {}, true, 0},
      {"git with global options", {{10, node("/usr/bin/git", 1, "git -C /r -c a=b checkout x")}}, {}, true, 0},
      {"git status", {{10, node("/usr/bin/git", 1, "git status")}}, {}, false, 0},
      {"a parent git runs the command",
       {{9, node("/usr/bin/git", 1, "git stash pop")}, {10, node("/usr/bin/git", 9, "git status")}},
       {},
       true,
       0},
      {"a different program in between ends the walk",
       {{8, node("/usr/bin/git", 1, "git pull")},
        {9, node("/bin/sh", 8, "sh -c x")},
        {10, node("/usr/bin/git", 9, "git status")}},
       {},
       false,
       0},
      {"the command line is fetched when missing",
       {{10, node("/usr/bin/git", 1)}},
       {{10, node("/usr/bin/git", 1, "git rebase main")}},
       true,
       1},
      {"a program that is no recoverable command asks nothing", {{10, node("/bin/rm", 1)}}, {}, false, 0},
      // The walk looks at 8 entries: the event's process and 7 parents.
      {"the command in the 8th entry", git_chain(7), {}, true, 0},
      {"the command in the 9th entry is too far up", git_chain(8), {}, false, 0},
      {"a form that discards uncommitted work", {{10, node("/usr/bin/git", 1, "git checkout -- .")}}, {}, false, 0},
      {"stash's own reset of the working tree",
       {{9, node("/usr/bin/git", 1, "git stash")}, {10, node("/usr/bin/git", 9, "git reset --hard -q")}},
       {},
       true,
       0},
      // Only git where the user cannot have put it is git.
      {"rm copied to a home folder as git", {{10, node("/home/u/fake/git", 1, "git rm -rf src")}}, {}, false, 0},
      {"real git started by a copy called git",
       {{9, node("/home/u/fake/git", 1, "git checkout main")}, {10, node("/usr/bin/git", 9, "git clean -fdx")}},
       {},
       false,
       0},
  };
  for (const Case& c : cases) {
    FakeSource source;
    Programs programs;
    source.procs = c.source_procs;
    ProcessTree tree(kOwnPid, kOwnPgid);
    tree.upsert(1, node("/sbin/launchd", std::nullopt));
    for (const auto& [pid, n] : c.procs) tree.upsert(pid, n);
    EXPECT_EQ(tree.is_recoverable(10, default_policy(), source, programs.programs), c.expected) << c.what;
    EXPECT_EQ(source.total(), c.lookups) << c.what;
  }
}

TEST(Upsert, MergesWithoutErasing) {
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(10, node("/bin/a", 1, "a x", 10));
  tree.upsert(10, node("", std::nullopt));
  EXPECT_EQ(*tree.find(10), node("/bin/a", 1, "a x", 10));
  tree.upsert(10, node("/bin/b", 2, "b y", 11));
  EXPECT_EQ(*tree.find(10), node("/bin/b", 2, "b y", 11));
}

TEST(PinAgent, ReturnsTheReplacedLabel) {
  ProcessTree tree(kOwnPid, kOwnPgid);
  EXPECT_EQ(tree.pin_agent(10, "one"), std::nullopt);
  EXPECT_EQ(tree.pin_agent(10, "two"), "one");
}

TEST(MarkExited, ForgetsAfterSixtySeconds) {
  FakeSource source;
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(1, node("/sbin/launchd", std::nullopt));
  tree.upsert(10, node("/bin/a", 1));
  tree.pin_agent(10, "pinned");
  tree.upsert(20, node("/bin/b", 1));

  tree.mark_exited(10, 1'000);
  EXPECT_NE(tree.find(10), nullptr) << "an exited process stays known for a while";
  tree.mark_exited(20, 60'999);
  EXPECT_NE(tree.find(10), nullptr) << "59,999 ms is not yet 60 s";

  // A new process spawned under the pid before its old exit expires is not
  // forgotten with the old one, and has nothing of it: no pin.
  tree.upsert(10, node("/bin/new", 1));
  EXPECT_EQ(tree.resolve(10, default_policy(), source).kind, ActorKind::Process) << "the pin went with the old process";
  tree.mark_exited(30, 61'000);
  EXPECT_NE(tree.find(10), nullptr);
  EXPECT_NE(tree.find(20), nullptr);
  EXPECT_EQ(tree.find(10)->exe, "/bin/new");
  // A clock that went back sweeps nothing.
  tree.mark_exited(40, 0);
  EXPECT_NE(tree.find(20), nullptr);
  // A late file event of the old process after its exit is no new process.
  tree.note_process(ProcessInfo{.pid = 20, .ppid = 1, .pgid = std::nullopt, .exe = "/bin/b", .args = {}});
  tree.mark_exited(31, 120'999);
  EXPECT_EQ(tree.find(20), nullptr);
  // The new process's own exit forgets it in its turn.
  tree.mark_exited(10, 121'000);
  tree.mark_exited(32, 181'000);
  EXPECT_EQ(tree.find(10), nullptr);
}

// A pid the source could not find is not asked about again while it stays
// gone; its exit does not change that, only a sign of life does.
TEST(MarkExited, LeavesTheGoneMarkToTheNextSignOfLife) {
  struct Case {
    const char* what;
    std::function<void(ProcessTree&)> seen_again;
  };
  const Case cases[] = {
      {"a file event of the pid",
       [](ProcessTree& t) {
         t.note_process(
             ProcessInfo{.pid = 500, .ppid = std::nullopt, .pgid = std::nullopt, .exe = "/bin/new", .args = {}});
       }},
      {"a spawn of the pid", [](ProcessTree& t) { t.upsert(500, node("/bin/new", std::nullopt)); }},
  };
  for (const Case& c : cases) {
    FakeSource source;
    ProcessTree tree(kOwnPid, kOwnPgid);
    tree.resolve(500, default_policy(), source);
    tree.mark_exited(500, 1'000);
    tree.resolve(500, default_policy(), source);
    tree.mark_exited(501, 61'000);  // sweeps the exit of 500
    tree.resolve(500, default_policy(), source);
    EXPECT_EQ(source.calls[500], 1) << c.what << ": the exit kept the gone mark";

    c.seen_again(tree);
    tree.resolve(500, default_policy(), source);
    EXPECT_EQ(source.calls[500], 2) << c.what << ": the gone mark is cleared";
  }
}

TEST(Descendants, FollowsKnownParents) {
  ProcessTree tree(kOwnPid, kOwnPgid);
  tree.upsert(1, node("/sbin/launchd", std::nullopt));
  tree.upsert(10, node("/a", 1));
  tree.upsert(40, node("/d", 10));
  tree.upsert(20, node("/b", 10));
  tree.upsert(30, node("/c", 20));
  tree.upsert(60, node("/orphan", 55));  // its parent 55 is unknown to the tree
  tree.upsert(80, node("/lost", 81));    // so is 81, which may be a child of 10
  tree.upsert(70, node("/loop", 71));
  tree.upsert(71, node("/loop", 70));

  EXPECT_EQ(tree.descendants(10), (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_EQ(tree.descendants(30), std::vector<uint32_t>{});
  EXPECT_EQ(tree.descendants(55), std::vector<uint32_t>{60});
  EXPECT_EQ(tree.descendants(70), std::vector<uint32_t>{71});
  // Every process descends from these; a trip must never reach them all.
  EXPECT_EQ(tree.descendants(1), std::vector<uint32_t>{});
  EXPECT_EQ(tree.descendants(0), std::vector<uint32_t>{});
}

// The index of children against the walk up from every process that the
// tree's contract describes, over a run of spawns, re-parentings, execs and
// exits that leaves loops, orphans and deep chains behind.
TEST(Descendants, TheIndexAgreesWithAWalkUpFromEveryProcess) {
  const auto walked = [](const std::map<uint32_t, std::optional<uint32_t>>& parents, uint32_t pid) {
    std::vector<uint32_t> out;
    if (pid <= 1) return out;
    for (const auto& [candidate, unused] : parents) {
      if (candidate == pid) continue;
      uint32_t current = candidate;
      for (int step = 0; step < 64; ++step) {
        auto it = parents.find(current);
        if (it == parents.end() || !it->second) break;
        if (*it->second == pid) {
          out.push_back(candidate);
          break;
        }
        if (*it->second == current || *it->second < 2) break;
        current = *it->second;
      }
    }
    return out;
  };

  ProcessTree tree(kOwnPid, kOwnPgid);
  std::map<uint32_t, std::optional<uint32_t>> parents;  // what the tree should hold
  std::set<uint32_t> exited;                            // a spawn of these is a new process, known afresh
  uint32_t seed = 12345;
  const auto next = [&](uint32_t bound) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % bound;
  };
  uint64_t now = 1'000'000;
  for (int op = 0; op < 3000; ++op) {
    const uint32_t pid = 2 + next(120);
    switch (next(4)) {
      case 0:
      case 1: {
        const uint32_t parent = next(122);
        tree.upsert(pid, node("/bin/x", parent));
        parents[pid] = parent;
        exited.erase(pid);
        break;
      }
      case 2:
        tree.upsert(pid, node("/bin/exec'd", std::nullopt));  // no parent given: the known one stays
        if (exited.erase(pid) > 0) parents.erase(pid);
        parents.try_emplace(pid, std::nullopt);
        break;
      default:
        now += 70'000;  // every exit queued before is now old enough to forget
        tree.mark_exited(pid, now);
        exited.insert(pid);
        for (uint32_t gone = 2; gone < 122; ++gone) {
          if (!tree.find(gone)) parents.erase(gone);
        }
        break;
    }
    if (op % 50 == 0) {
      for (uint32_t probe = 0; probe < 124; ++probe) {
        ASSERT_EQ(tree.descendants(probe), walked(parents, probe)) << "after operation " << op << ", pid " << probe;
      }
    }
  }
}

// What attribute() remembers must change whenever resolve() would now answer
// otherwise, and must not ask the source again while nothing changed.
TEST(Attribute, RemembersUntilTheChainChanges) {
  struct Case {
    const char* what;
    std::function<void(ProcessTree&, FakeSource&)> change;
  };
  const Case cases[] = {
      {"nothing changed", [](ProcessTree&, FakeSource&) {}},
      {"the parent execs an agent",
       [](ProcessTree& t, FakeSource&) { t.upsert(300, node("/usr/local/bin/claude", std::nullopt)); }},
      {"the parent is pinned", [](ProcessTree& t, FakeSource&) { t.pin_agent(300, "pinned"); }},
      {"the grandparent's group changes", [](ProcessTree& t, FakeSource&) { t.upsert(200, node("", {}, {}, 77)); }},
      {"the parent moves to another parent", [](ProcessTree& t, FakeSource&) { t.upsert(300, node("", 100)); }},
      {"the parent is forgotten after its exit",
       [](ProcessTree& t, FakeSource&) {
         t.mark_exited(300, 1'000);
         t.mark_exited(999, 100'000);
       }},
      {"an unknown process on the way up is learned",
       [](ProcessTree& t, FakeSource&) { t.upsert(500, node("/usr/local/bin/codex", 200)); }},
      {"an unrelated process appears", [](ProcessTree& t, FakeSource&) { t.upsert(900, node("/bin/ls", 1)); }},
  };
  for (const Case& c : cases) {
    FakeSource source;
    Programs system;
    SystemPrograms& programs = system.programs;
    source.procs = desktop();
    ProcessTree tree(kOwnPid, kOwnPgid);
    for (const auto& [pid, n] : desktop()) tree.upsert(pid, n);
    tree.upsert(300, node("/bin/bash", 200, "bash build.sh"));
    tree.upsert(400, node("/bin/rm", 300, "rm -rf x"));
    tree.upsert(600, node("/bin/rm", 500, "rm -rf y"));  // 500 is unknown to the source: gone
    // Twice: the first round learns what it asks (500 is gone), the second
    // finds a tree that no longer changes.
    for (int round = 0; round < 2; ++round) {
      for (uint32_t pid : {400u, 600u}) (void)tree.attribute(pid, default_policy(), source, programs);
    }
    const int asked = source.total();

    c.change(tree, source);
    for (uint32_t pid : {400u, 600u}) {
      const Actor remembered = tree.attribute(pid, default_policy(), source, programs).actor;
      EXPECT_EQ(remembered, tree.resolve(pid, default_policy(), source)) << c.what << ", pid " << pid;
    }
    if (std::string_view(c.what) == "nothing changed") {
      EXPECT_EQ(source.total(), asked) << c.what;
    }
  }
}

}  // namespace
}  // namespace quellmark
