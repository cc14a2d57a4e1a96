// `watch` run end to end through the built engine, as root. A stand-in
// eslogger first on PATH replays what the test writes into a FIFO; the lines
// name real helper processes (copies of sleep called "claude" and "rm", each
// in a process group of its own), so the session really stops, resumes and
// kills them, and undo really brings files back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/policy.h"
#include "engine/recovery/copy_index.h"
#include "engine/store/store.h"
#include "platform/root_owned.h"
#include "tests/support/child.h"
#include "tests/support/eslogger_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quellmark {
namespace {

namespace fs = std::filesystem;
namespace lines = testing::eslogger_lines;
using lines::Proc;
using testing::Child;
using testing::eventually;
using testing::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The folders of one session: a home holding the protected project, the data
// folder with its config.toml, and the stand-in sensor in bin/.
struct Layout {
  explicit Layout(const TempDir& dir, bool data_in_project = false)
      : home(dir / "home"),
        project(dir / "home/proj"),
        data(data_in_project ? project + "/.quellmark" : dir / "data"),
        bin(dir / "bin"),
        feed(dir / "feed"),
        sensor_pid(dir / "sensor.pid"),
        agents(dir / "agents"),
        store(dir / "store") {
    fs::create_directories(project);
    fs::create_directories(data);
    fs::create_directories(bin);
    fs::create_directories(agents);
    if (mkfifo(feed.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // The sensor tells the test who it is, then passes on whatever the test
    // writes into the FIFO until the test closes it.
    install_sensor(fmt::format("echo \"$$ $PPID\" > '{}'\nexec cat '{}'\n", sensor_pid, feed));
    for (const char* name : {"claude", "rm"}) fs::copy_file("/bin/sleep", agents + "/" + name);
  }

  void install_sensor(const std::string& script) const {
    const std::string path = bin + "/eslogger";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    chmod(path.c_str(), 0755);
  }

  void write_config(const std::string& toml) const { std::ofstream(data + "/config.toml") << toml; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
            {"HOME", home},
            {"QUELLMARK_DATA_DIR", data},
            {"QUELLMARK_LANG", "en"},
            {"QUELLMARK_TEST_SNAPSHOT_STORE", store},
            {"SUDO_USER", sudo_user}};
  }

  // For the engine's one-shot commands.
  testing::RunOptions run_options() const {
    testing::RunOptions o;
    o.env = env();
    o.timeout_secs = 20;
    return o;
  }

  std::string home, project, data, bin, feed, sensor_pid, agents;
  std::string store;  // root's folder copies
  // The user `sudo` ran the engine for; none: the engine works for root.
  std::optional<std::string> sudo_user;
};

constexpr uint32_t kNobody = 65534;

// A layout for the user "nobody", who owns the project and the data folder,
// in a folder nobody may enter.
void for_nobody(const TempDir& dir, Layout& layout) {
  ::chmod(dir.path().c_str(), 0755);
  layout.sudo_user = "nobody";
  for (const std::string& folder : {layout.project, layout.data}) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
}

// The newest whole copy in the layout's folder of copies for `uid`, once
// there is one.
std::optional<CopyEntry> whole_copy(const Layout& layout, uint32_t uid) {
  std::optional<CopyEntry> found;
  (void)eventually("a whole copy in root's folder", [&] {
    for (const CopyEntry& copy : CopyIndex::read(layout.store + "/" + std::to_string(uid)).entries()) {
      if (copy.complete) found = copy;
    }
    return found.has_value();
  });
  return found;
}

std::string config_text(const std::vector<std::string>& protected_roots, uint32_t max_deletes = 5,
                        uint64_t window_secs = 10, uint32_t max_renames = 7) {
  std::string roots;
  for (const auto& r : protected_roots) roots += (roots.empty() ? "" : ", ") + nlohmann::json(r).dump();
  return fmt::format(
      "[thresholds]\nwindow_secs = {}\nmax_deletes = {}\nmax_renames = {}\n\n[scope]\nprotected = [{}]\n", window_secs,
      max_deletes, max_renames, roots);
}

// One `watch` run of the built engine in a process group of its own, its
// standard error going to a file the test reads while it runs.
class Session {
 public:
  Session(const Layout& layout, std::vector<std::string> args, bool with_input = true)
      : layout_(layout), err_path_(layout.sensor_pid + ".stderr") {
    signal(SIGPIPE, SIG_IGN);  // writes to a sensor that has already gone
    int in[2] = {-1, -1};
    if (with_input && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : layout.env()) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> env_store, argv_store{QUELLMARK_ENGINE_PATH};
    for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, QUELLMARK_ENGINE_PATH, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (with_input) {
      ::close(in[0]);
      input_ = in[1];
    }
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~Session() {
    if (input_ >= 0) ::close(input_);
    if (feed_ >= 0) ::close(feed_);
    // A sensor still waiting for its FIFO to open sees a writer come and go
    // and ends at once.
    const int poke = ::open(layout_.feed.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (poke >= 0) ::close(poke);
    if (!status_ && pid_ > 1) {
      ::kill(-pid_, SIGKILL);  // the engine and its sensor share this group
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string err() const { return read_file(err_path_); }

  ::testing::AssertionResult wait_for(const std::string& text) const {
    return eventually("the session to say \"" + text + "\"", [&] { return err().find(text) != std::string::npos; });
  }

  // The stand-in sensor, once it has started: its pid, and its parent (the
  // engine). The engine starts it in a process group of its own.
  Proc sensor() {
    if (!sensor_) {
      if (!eventually("the sensor to start", [&] { return read_file(layout_.sensor_pid).ends_with("\n"); })) {
        throw std::runtime_error("the sensor never started:\n" + err());
      }
      std::istringstream in(read_file(layout_.sensor_pid));
      Proc p;
      in >> p.pid >> p.ppid;
      p.pgid = p.pid;
      p.exe = layout_.bin + "/eslogger";
      sensor_ = p;
    }
    return *sensor_;
  }

  void feed(const std::vector<std::string>& lines) {
    if (feed_ < 0) {
      sensor();
      // No reader yet gives ENXIO: the sensor is between its exec and its open.
      (void)eventually("the sensor to open its FIFO",
                       [&] { return (feed_ = ::open(layout_.feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
      if (feed_ < 0) throw std::runtime_error("the sensor never opened its FIFO");
      fcntl(feed_, F_SETFL, 0);
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    (void)!::write(feed_, text.data(), text.size());
  }

  // The sensor's output ends, as when eslogger itself ends.
  void end_feed() {
    feed({});
    ::close(feed_);
    feed_ = -1;
  }

  void answer(const std::string& line) { (void)!::write(input_, (line + "\n").data(), line.size() + 1); }

  // True once the engine catches `sig` (its stop handler is in place).
  ::testing::AssertionResult catches(int sig) const {
    return eventually(fmt::format("the session to catch signal {}", sig), [&] {
      std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
      for (std::string l; std::getline(status, l);) {
        if (l.starts_with("SigCgt:")) return ((std::stoull(l.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
      }
      return false;
    });
  }

  void send(int sig) const { ::kill(pid_, sig); }

  // The exit status, or nullopt when the engine does not end.
  std::optional<int> wait_exit() {
    (void)eventually("the session to end", [&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return status_.has_value();
    });
    return status_;
  }

 private:
  const Layout& layout_;
  std::string err_path_;
  pid_t pid_ = -1;
  int input_ = -1;
  int feed_ = -1;
  std::optional<Proc> sensor_;
  std::optional<int> status_;
};

// The row of trip `id`. The notice goes out before the row is written (the
// database is not on the way to the pause), so a row not there yet is
// waited for a little.
TripRow trip_row(const Layout& layout, int64_t id) {
  TripRow found;
  (void)eventually("the row of the trip", [&] {
    auto store = Store::open_existing(layout.data);
    if (!store) throw std::runtime_error(store.error().full());
    auto row = store->trip_by_id(id);
    if (!row || !*row) return false;
    found = **row;
    return true;
  });
  return found;
}

size_t trip_count(const Layout& layout) {
  auto store = Store::open_existing(layout.data);
  if (!store) return 0;
  auto rows = store->recent_trips(100);
  return rows ? rows->size() : 0;
}

size_t stored_events(const Layout& layout) {
  auto store = Store::open_existing(layout.data);
  if (!store) return 0;
  auto rows = store->latest_events(1000);
  return rows ? rows->size() : 0;
}

// An agent and the rm it started, both real processes, and the lines that
// tell the session about them.
class Agent {
 public:
  explicit Agent(const Layout& layout)
      : claude_({layout.agents + "/claude", "60"}), rm_({layout.agents + "/rm", "60"}) {
    const auto me = static_cast<uint32_t>(getpid());
    claude = {static_cast<uint32_t>(claude_.pid()), me, static_cast<uint32_t>(claude_.pid()),
              layout.agents + "/claude"};
    // Started by the test, but shown to the session as the agent's child.
    rm = {static_cast<uint32_t>(rm_.pid()), claude.pid, static_cast<uint32_t>(rm_.pid()), layout.agents + "/rm"};
  }

  std::vector<std::string> start_lines() const {
    const Proc test{claude.ppid, 1, claude.ppid, "/bin/sh"};
    return {lines::fork(test, claude), lines::exec(claude, {"claude", "--yes"}), lines::fork(claude, rm),
            lines::exec(rm, {"rm", "-rf", "proj"})};
  }

  char claude_state() const { return claude_.state(); }
  char rm_state() const { return rm_.state(); }
  bool both(char state) const { return claude_.wait_state(state) && rm_.wait_state(state); }
  // Held by the session: SIGCONT cannot lift it.
  bool both_held() const { return claude_.wait_state('t') && rm_.wait_state('t'); }
  std::string pids() const { return fmt::format("{}, {}", claude.pid, rm.pid); }

  Proc claude, rm;

 private:
  Child claude_, rm_;
};

// `n` files in `folder`, named f0, f1, ...
std::vector<std::string> make_files(const std::string& folder, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(folder + "/f" + std::to_string(i));
    std::ofstream(out.back()) << "content " << i;
  }
  return out;
}

std::vector<std::string> deletions(const Proc& by, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(lines::unlink(by, p));
  return out;
}

std::string stopped_line(int events, int recorded) {
  return fmt::format("\nQuellmark stopped. Events received: {}, recorded: {}.\n", events, recorded);
}

// The banner of the first trip of an agent that had `files` deleted, up to
// and including the question.
std::string trip_banner(const Agent& agent, const std::vector<std::string>& files) {
  std::string samples;
  for (size_t i = 0; i < 4; ++i) samples += "     - " + files[files.size() - 1 - i] + "\n";
  return fmt::format(
      "\n!! QUELLMARK · trip 1\n   claude (pid {}) is deleting files in bulk\n"
      "   {} operations in 10 s · command: rm (pid {})\n{}   Paused: {}\n"
      "   [r] resume  [k] stop it  [u] stop it and undo its changes  [p] leave paused > ",
      agent.claude.pid, files.size(), agent.rm.pid, samples, agent.pids());
}

// The time the scan took is measured, not fixed: "in 0.0 s" becomes "in ? s".
std::string without_scan_time(const std::string& text) {
  return std::regex_replace(text, std::regex(R"((scanned|esaminate) in [0-9]+\.[0-9] s\n)"), "$1 in ? s\n");
}

TEST(WatchSession, BannerThenACleanStopOnCtrlC) {
  struct Case {
    const char* lang;
    std::string (*banner)(const Layout&, const std::string& real_project, const std::string& other);
    const char* stopped;
  };
  const Case cases[] = {
      {"en",
       [](const Layout& l, const std::string& project, const std::string& other) {
         return fmt::format(
             "Quellmark · protect mode\nLimits: 5 deletions or 7 moves in 10 s, per author\n"
             "Protected: {}\nProtected: {}\nTimeline: {}/quellmark.db\n"
             "Rebuildable folders recognised (Python environments, caches): 1 of 5 folders scanned in ? s\n"
             "Sensor: eslogger · press Ctrl+C to quit\n\n",
             project, other, l.data);
       },
       "\nQuellmark stopped. Events received: 0, recorded: 0.\n"},
      {"it",
       [](const Layout& l, const std::string& project, const std::string& other) {
         return fmt::format(
             "Quellmark · modalità protezione\nSoglie: 5 cancellazioni o 7 spostamenti in 10 s, per autore\n"
             "Protetta: {}\nProtetta: {}\nTimeline: {}/quellmark.db\n"
             "Cartelle rigenerabili riconosciute (ambienti Python, cache): 1 su 5 cartelle esaminate in ? s\n"
             "Sensore: eslogger · premi Ctrl+C per uscire\n\n",
             project, other, l.data);
       },
       "\nQuellmark fermo. Eventi ricevuti: 0, registrati: 0.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    TempDir dir;
    Layout layout(dir);
    // Scanned: proj, src, src/deep, other and the missing entry. The link to
    // proj is the same root; env is rebuildable and not entered; .git and
    // node_modules are never entered.
    for (const char* d : {"src/deep", "env/lib", ".git/objects", "node_modules/x"}) {
      fs::create_directories(layout.project + "/" + d);
    }
    std::ofstream(layout.project + "/env/pyvenv.cfg") << "home = /usr/bin\n";
    const std::string other = dir / "other";
    fs::create_directories(other);
    fs::create_directory_symlink(layout.project, dir / "link");
    layout.write_config(config_text({layout.project, dir / "link", dir / "missing", other}));

    Session session(layout, {"watch", "--no-snapshots", "--lang", c.lang});
    ASSERT_TRUE(session.catches(SIGINT)) << session.err();
    session.send(SIGINT);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
    EXPECT_EQ(without_scan_time(session.err()),
              c.banner(layout, fs::canonical(layout.project), fs::canonical(other)) + c.stopped);
  }
}

TEST(WatchSession, EveryStopSignalEndsCleanlyWithTheCounts) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    Layout layout(dir);
    layout.write_config(config_text({layout.project}));
    Agent agent(layout);
    Session session(layout, {"watch", "--no-snapshots"});
    // Below the limit: recorded, and no trip.
    auto files = make_files(layout.project, 3);
    session.feed(agent.start_lines());
    session.feed(deletions(agent.rm, files));
    session.feed({"not a line eslogger writes"});
    // Stored means the loop has seen them; the timeline is written within 300 ms.
    ASSERT_TRUE(eventually("the three events stored", [&] { return stored_events(layout) == 3; })) << session.err();
    ASSERT_TRUE(session.catches(sig));
    session.send(sig);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
    EXPECT_TRUE(session.err().ends_with(stopped_line(3, 3))) << session.err();
    EXPECT_EQ(agent.claude_state(), 'S');
  }
}

TEST(WatchSession, MassDeletionPausesAndEachAnswerActs) {
  struct Case {
    const char* answer;
    const char* reply;
    char state_after;
    const char* status;
  };
  const Case cases[] = {
      {"r", "   Resumed.\n", 'S', "resumed"},
      {" K ", "   Stopped.\n", 'Z', "stopped"},
      {"u", "   Stopped. Undoing its changes…\n", 'Z', "undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    Layout layout(dir);
    layout.write_config(config_text({layout.project}));
    const auto files = make_files(layout.project, 6);
    // A copy of the folder from before the deletions, for undo.
    auto snapshot = testing::run_engine({"snapshot"}, layout.run_options());
    ASSERT_EQ(snapshot.status, 0) << snapshot.err;

    Agent agent(layout);
    Session session(layout, {"watch"});
    session.feed(agent.start_lines());
    const std::vector<std::string> deleted(files.begin(), files.begin() + 5);
    for (const auto& f : deleted) fs::remove(f);
    session.feed(deletions(agent.rm, deleted));

    ASSERT_TRUE(session.wait_for(trip_banner(agent, deleted))) << session.err();
    EXPECT_TRUE(agent.both_held());
    const TripRow row = trip_row(layout, 1);
    EXPECT_EQ(row.status, TripStatus::Paused);
    EXPECT_TRUE(row.enforced);
    EXPECT_EQ(row.actor_pid, agent.claude.pid);
    EXPECT_EQ(row.actor_label, "claude");
    EXPECT_EQ(row.offender_pid, agent.rm.pid);
    EXPECT_EQ(row.offender_exe, agent.rm.exe);
    EXPECT_EQ(row.reason, "mass_delete");
    EXPECT_EQ(row.count, 5u);

    session.answer("what");  // not an answer: asked again
    session.answer(c.answer);
    ASSERT_TRUE(session.wait_for(std::string("> ") + c.reply)) << session.err();
    EXPECT_TRUE(agent.both(c.state_after)) << agent.claude_state() << agent.rm_state();
    if (std::string(c.status) == "undone") {
      ASSERT_TRUE(
          session.wait_for("Undo of trip 1 complete:\n  events examined:         5\n"
                           "  restored:                5\n"))
          << session.err();
      for (size_t i = 0; i < deleted.size(); ++i) EXPECT_EQ(read_file(deleted[i]), "content " + std::to_string(i));
    }
    EXPECT_TRUE(eventually(std::string("the trip's status ") + c.status, [&] {
      return trip_status_word(trip_row(layout, 1).status) == c.status;
    })) << trip_status_word(trip_row(layout, 1).status);

    session.send(SIGINT);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
    EXPECT_TRUE(session.err().ends_with(stopped_line(5, 5))) << session.err();
  }
}

// A data folder the user's session cannot use (the agent can break it) is
// said to be so, in both languages, and the session protects all the same,
// with its timeline in root's folder for the user: a trip fires, and undo
// brings the files back.
TEST(WatchSession, AnUnusableDataFolderIsSaidAndTheSessionStillProtects) {
  struct Case {
    const char* name;
    const char* lang;
    std::function<void(TempDir&, Layout&)> make;
    std::function<std::string(const Layout&)> banner;
  };
  const auto not_a_folder = [](const Layout& l) {
    return fmt::format(
        "Your data folder cannot be used: {} is not a folder (a symbolic link?): refusing to use it. Quellmark goes "
        "on protecting, and keeps the timeline in {}/65534 until it can be used.\n",
        l.data, l.store);
  };
  const Case cases[] = {
      {"a link", "en",
       [](TempDir& dir, Layout& l) {
         fs::create_directories(dir / "elsewhere");
         ASSERT_EQ(::chown((dir / "elsewhere").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(dir / "elsewhere", l.data);
       },
       not_a_folder},
      {"a file", "it", [](TempDir& dir, Layout&) { dir.write("data", "x"); },
       [](const Layout& l) {
         return fmt::format(
             "La cartella dei dati non si può usare: {} non è una cartella (un collegamento simbolico?): non la uso. "
             "Quellmark continua a proteggere e tiene la cronologia in {}/65534 finché non si potrà usare.\n",
             l.data, l.store);
       }},
      {"unreadable", "en",
       [](TempDir&, Layout& l) {
         ASSERT_EQ(::mkdir(l.data.c_str(), 0), 0);
         ASSERT_EQ(::chown(l.data.c_str(), kNobody, kNobody), 0);
       },
       [](const Layout& l) {
         return fmt::format(
             "Your data folder cannot be used: {} cannot be read or written by its user: refusing to use it. "
             "Quellmark goes on protecting, and keeps the timeline in {}/65534 until it can be used.\n",
             l.data, l.store);
       }},
      {"missing where the user may not make it", "en",
       [](TempDir& dir, Layout& l) {
         ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
         l.data = dir / "closed/data";
       },
       [](const Layout& l) {
         return fmt::format(
             "Your data folder cannot be used: creating {}: Permission denied (os error 13). Quellmark goes on "
             "protecting, and keeps the timeline in {}/65534 until it can be used.\n",
             l.data, l.store);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Layout layout(dir);
    for_nobody(dir, layout);
    fs::remove(layout.data);
    c.make(dir, layout);
    // Named on the command line: the data folder cannot hold it.
    const std::string config = dir.write("config.toml", config_text({layout.project}));
    const auto files = make_files(layout.project, 6);
    Agent agent(layout);
    Session session(layout, {"watch", "--config", config, "--lang", c.lang});
    ASSERT_TRUE(session.wait_for(c.banner(layout))) << session.err();
    ASSERT_TRUE(session.wait_for(fmt::format("Timeline: {}/65534/quellmark.db\n", layout.store))) << session.err();
    ASSERT_TRUE(whole_copy(layout, kNobody)) << session.err();

    session.feed(agent.start_lines());
    const std::vector<std::string> deleted(files.begin(), files.begin() + 5);
    for (const auto& f : deleted) fs::remove(f);
    session.feed(deletions(agent.rm, deleted));
    ASSERT_TRUE(session.wait_for("!! QUELLMARK")) << session.err();
    EXPECT_TRUE(agent.both_held());
    session.answer("u");
    ASSERT_TRUE(eventually("the files back", [&] {
      return std::all_of(deleted.begin(), deleted.end(), [](const std::string& f) { return fs::exists(f); });
    })) << session.err();
    for (size_t i = 0; i < deleted.size(); ++i) EXPECT_EQ(read_file(deleted[i]), "content " + std::to_string(i));
    EXPECT_TRUE(eventually("the trip undone in root's timeline", [&] {
      auto store = Store::open_existing(layout.store + "/65534");
      if (!store) return false;
      auto row = store->trip_by_id(1);
      return row && *row && (*row)->status == TripStatus::Undone;
    })) << session.err();
    session.send(SIGINT);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
  }
}

// For a user, a protected folder the user may not read (reached through a
// link) or that is another user's is not protected, and the banner says
// why in both languages; the copy of the user's own folder leaves out the
// file only root may read.
TEST(WatchSession, FoldersTheUserMayNotReadAreNotProtectedNorCopied) {
  for (const char* lang : {"en", "it"}) {
    SCOPED_TRACE(lang);
    TempDir dir;
    Layout layout(dir);
    for_nobody(dir, layout);
    const std::string secret = dir / "secret";
    dir.write("secret/key", "root's key");
    ::chmod(secret.c_str(), 0700);
    const std::string link = dir / "link";
    fs::create_directory_symlink(secret, link);
    const std::string others = dir / "others";
    dir.write("others/notes.txt", "root's, open to all");
    dir.write("home/proj/mine.txt", "mine");
    ::chmod(dir.write("home/proj/theirs.txt", "root's alone").c_str(), 0600);
    layout.write_config(config_text({layout.project, link, others}));

    Session session(layout, {"watch", "--lang", lang});
    const bool en = std::string(lang) == "en";
    ASSERT_TRUE(session.wait_for(fmt::format("{} {}\n{} {} ({})\n{} {} ({})\nTimeline: ",
                                             en ? "Protected:" : "Protetta:", fs::canonical(layout.project).string(),
                                             en ? "Not protected:" : "Non protetta:", link,
                                             en ? "you may not read and list it" : "non hai il permesso di leggerla",
                                             en ? "Not protected:" : "Non protetta:", others,
                                             en ? "it belongs to another user" : "appartiene a un altro utente")))
        << session.err();
    const std::optional<CopyEntry> copy = whole_copy(layout, kNobody);
    ASSERT_TRUE(copy) << session.err();
    EXPECT_EQ(read_file(copy->location + "/mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(copy->location + "/theirs.txt"));
    for (const CopyEntry& each : CopyIndex::read(layout.store + "/65534").entries()) {
      EXPECT_EQ(each.root, fs::canonical(layout.project).string()) << each.location;
    }
    session.send(SIGINT);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
  }
}

// A folder moved out in one rename and deleted at its new place, outside
// every protected folder: the deletions there count as deletions of the
// protected files, the trip comes, and undo brings the folder back.
TEST(WatchSession, AFolderMovedOutAndDeletedThereTripsAndUndoBringsItBack) {
  TempDir dir;
  Layout layout(dir);
  // The move alone stays far below its limit: the deletions must trip.
  layout.write_config(config_text({layout.project}, 20, 10, 1000));
  fs::create_directories(layout.project + "/src");
  const auto files = make_files(layout.project + "/src", 30);
  auto snapshot = testing::run_engine({"snapshot"}, layout.run_options());
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;

  Agent agent(layout);
  Session session(layout, {"watch"});
  session.feed(agent.start_lines());
  const std::string away = dir / "away/src";
  fs::create_directories(dir / "away");
  fs::rename(layout.project + "/src", away);
  session.feed({lines::rename(agent.rm, layout.project + "/src", away)});
  std::vector<std::string> there;
  for (size_t i = 0; i < files.size(); ++i) there.push_back(away + "/f" + std::to_string(i));
  there.push_back(away);
  fs::remove_all(away);
  session.feed(deletions(agent.rm, there));

  ASSERT_TRUE(session.wait_for("leave paused > ")) << session.err();
  EXPECT_NE(session.err().find("   20 operations in 10 s · command: rm"), std::string::npos) << session.err();
  EXPECT_NE(session.err().find("     - " + files[19] + "\n"), std::string::npos) << "samples name the protected files";
  const TripRow row = trip_row(layout, 1);
  EXPECT_EQ(row.reason, "mass_delete");
  EXPECT_EQ(row.count, 20u);
  EXPECT_TRUE(agent.both_held());

  session.answer("u");
  ASSERT_TRUE(session.wait_for("Undo of trip 1 complete:\n")) << session.err();
  ASSERT_TRUE(session.wait_for("  no snapshot:             0\n")) << session.err();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), "content " + std::to_string(i)) << i;
  EXPECT_TRUE(eventually("the trip undone", [&] { return trip_row(layout, 1).status == TripStatus::Undone; }));
  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_TRUE(session.err().ends_with(stopped_line(32, 32))) << session.err();
  EXPECT_EQ(trip_count(layout), 1u);
}

// An editor makes and deletes its own scratch files by the hundred: those
// deletions are recorded, never counted. A file from before still counts,
// also when the same program deletes it after making others.
TEST(WatchSession, FilesTheAgentMadeAndDeletedAreNotCounted) {
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}));
  const auto before = make_files(layout.project, 5);
  Agent agent(layout);
  Session session(layout, {"watch", "--no-snapshots"});
  session.feed(agent.start_lines());
  std::vector<std::string> scratch;
  for (int i = 0; i < 30; ++i) {
    const std::string swap = layout.project + "/.f" + std::to_string(i) + ".swp";
    scratch.push_back(lines::create(agent.rm, swap));
    scratch.push_back(lines::unlink(agent.rm, swap));
  }
  session.feed(scratch);
  session.feed(deletions(agent.rm, {before.begin(), before.begin() + 4}));
  ASSERT_TRUE(eventually("the 64 events stored", [&] { return stored_events(layout) == 64; })) << session.err();
  EXPECT_EQ(trip_count(layout), 0u);
  EXPECT_EQ(session.err().find("!! QUELLMARK"), std::string::npos) << session.err();

  session.feed(deletions(agent.rm, {before.back()}));
  ASSERT_TRUE(session.wait_for("leave paused > ")) << session.err();
  EXPECT_EQ(trip_row(layout, 1).count, 5u);
  session.answer("r");
  ASSERT_TRUE(agent.both('S'));
  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_TRUE(session.err().ends_with(stopped_line(65, 65))) << session.err();
}

TEST(WatchSession, ObserveModePausesNobody) {
  TempDir dir;
  Layout layout(dir);
  // `mode = "protect"` in the file: the flag wins.
  layout.write_config("mode = \"protect\"\n" + config_text({layout.project}, 5, 1));
  const auto files = make_files(layout.project, 5);
  Agent agent(layout);
  Session session(layout, {"watch", "--observe", "--no-snapshots"});
  ASSERT_TRUE(session.wait_for("Quellmark · observe mode\n")) << session.err();
  session.feed(agent.start_lines());
  session.feed(deletions(agent.rm, files));
  ASSERT_TRUE(session.wait_for("!! QUELLMARK · trip 1\n")) << session.err();
  // It names what protect mode would have paused: the agent and its rm.
  ASSERT_TRUE(session.wait_for(
      fmt::format("   Observe mode: no process was paused; protect mode would pause: claude (pid {}), rm (pid {})\n",
                  agent.claude.pid, agent.rm.pid)))
      << session.err();
  EXPECT_EQ(trip_row(layout, 1).status, TripStatus::Observed);
  EXPECT_FALSE(trip_row(layout, 1).enforced);
  EXPECT_EQ(agent.claude_state(), 'S');
  EXPECT_EQ(agent.rm_state(), 'S');
  EXPECT_EQ(session.err().find("[r] resume"), std::string::npos);

  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_TRUE(session.err().ends_with(stopped_line(5, 5))) << session.err();
}

// The engine's own work is never counted: its own deletions, the sensor's
// (which runs in a group of its own, so only its pid tells it apart), and
// anything in the data folder.
TEST(WatchSession, OwnProcessGroupAndDataFolderAreIgnored) {
  TempDir dir;
  Layout layout(dir, /*data_in_project=*/true);
  layout.write_config(config_text({layout.project}));
  Agent agent(layout);
  Session session(layout, {"watch", "--no-snapshots"});
  const Proc sensor = session.sensor();
  ASSERT_EQ(sensor.ppid, static_cast<uint32_t>(session.pid()));
  const Proc engine{static_cast<uint32_t>(session.pid()), static_cast<uint32_t>(getpid()),
                    static_cast<uint32_t>(session.pid()), QUELLMARK_ENGINE_PATH};

  std::vector<std::string> noise;
  for (int i = 0; i < 8; ++i) {
    noise.push_back(lines::unlink(sensor, layout.project + "/by-sensor" + std::to_string(i)));
    noise.push_back(lines::unlink(engine, layout.project + "/by-engine" + std::to_string(i)));
    noise.push_back(lines::unlink(agent.rm, layout.data + "/snapshots-cp/x" + std::to_string(i)));
  }
  session.feed(agent.start_lines());
  session.feed(noise);
  // Had any of those counted, this burst would trip early or show them.
  const auto files = make_files(layout.project, 5);
  session.feed(deletions(agent.rm, files));
  ASSERT_TRUE(session.wait_for(trip_banner(agent, files))) << session.err();
  session.answer("r");
  ASSERT_TRUE(agent.both('S'));

  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_TRUE(session.err().ends_with(stopped_line(29, 5))) << session.err();
  EXPECT_EQ(trip_count(layout), 1u);
}

TEST(WatchSession, SensorThatEndsAtOnceEndsTheSessionWithItsErrorText) {
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}));
  layout.install_sensor("echo '  eslogger: not permitted: needs Full Disk Access  ' >&2\nexit 1\n");
  auto run = testing::run_engine({"watch", "--no-snapshots"}, layout.run_options());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(stopped_line(0, 0) +
                                "Error: eslogger ended. eslogger: not permitted: needs Full Disk Access\n"))
      << run.err;
}

TEST(WatchSession, SensorEndAfterATripStillNamesThePausedProcesses) {
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}));
  Agent agent(layout);
  Session session(layout, {"watch", "--no-snapshots"}, /*with_input=*/false);
  session.feed(agent.start_lines());
  session.feed(deletions(agent.rm, make_files(layout.project, 5)));
  ASSERT_TRUE(eventually("the trip paused", [&] { return trip_row(layout, 1).status == TripStatus::Paused; }))
      << session.err();
  session.end_feed();
  ASSERT_EQ(session.wait_exit(), 1) << session.err();
  EXPECT_TRUE(session.err().ends_with(
      stopped_line(5, 5) +
      fmt::format("Warning: these processes are still paused: {}. To resume them: sudo quellmark resume <pid>\n",
                  agent.pids()) +
      "Error: eslogger ended. \n"))
      << session.err();
  EXPECT_EQ(agent.claude_state(), 'T');
}

TEST(WatchSession, ClosedInputLeavesTheTripPausedAndTheEndNamesThePids) {
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}));
  Agent agent(layout);
  Session session(layout, {"watch", "--no-snapshots"}, /*with_input=*/false);
  session.feed(agent.start_lines());
  session.feed(deletions(agent.rm, make_files(layout.project, 5)));
  ASSERT_TRUE(
      session.wait_for("leave paused >    Left paused. Later: quellmark resume <pid> or quellmark undo <trip>.\n"))
      << session.err();

  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_TRUE(session.err().ends_with(
      stopped_line(5, 5) +
      fmt::format("Warning: these processes are still paused: {}. To resume them: sudo quellmark resume <pid>\n",
                  agent.pids())))
      << session.err();
  EXPECT_EQ(trip_row(layout, 1).status, TripStatus::Paused);
  EXPECT_TRUE(agent.both('T'));

  // What the warning advises works.
  for (uint32_t pid : {agent.claude.pid, agent.rm.pid}) {
    auto resumed = testing::run_engine({"resume", std::to_string(pid)}, layout.run_options());
    EXPECT_EQ(resumed.status, 0) << resumed.err;
  }
  EXPECT_TRUE(agent.both('S'));
}

// The user was told the undo is under way: ending the session 1.5 s before
// it is due waits for it and runs it, rather than dropping it.
TEST(WatchSession, UndoChosenJustBeforeTheEndRunsBeforeTheSessionEnds) {
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}));
  Agent agent(layout);
  Session session(layout, {"watch", "--no-snapshots"});
  session.feed(agent.start_lines());
  session.feed(deletions(agent.rm, make_files(layout.project, 5)));
  ASSERT_TRUE(session.wait_for("leave paused > ")) << session.err();
  session.answer("u");
  // Stopped, and the undo 1.5 s away: end the session before it runs.
  ASSERT_TRUE(eventually("the trip stopped", [&] { return trip_row(layout, 1).status == TripStatus::Stopped; }))
      << session.err();
  session.send(SIGINT);
  ASSERT_EQ(session.wait_exit(), 0) << session.err();
  EXPECT_NE(session.err().find("Undo of trip 1 complete:\n  events examined:         5\n"), std::string::npos)
      << session.err();
  EXPECT_TRUE(session.err().ends_with(stopped_line(5, 5))) << session.err();
  EXPECT_EQ(session.err().find("did not run"), std::string::npos);
  EXPECT_NE(trip_row(layout, 1).status, TripStatus::Stopped);
  EXPECT_TRUE(agent.both('Z'));
}

// A terminal's Ctrl-C goes to the whole foreground group, the sensor
// included, which may then end before the engine has seen the signal. That
// is still an ordinary stop. Repeated, because the order of the two is luck.
TEST(WatchSession, CtrlCAtTheTerminalReachesTheSensorTooAndStillEndsCleanly) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    Layout layout(dir);
    layout.write_config(config_text({layout.project}));
    Session session(layout, {"watch", "--no-snapshots"});
    session.feed({});
    ASSERT_TRUE(session.catches(SIGINT)) << session.err();
    ::kill(-session.pid(), SIGINT);
    ASSERT_EQ(session.wait_exit(), 0) << session.err();
    EXPECT_TRUE(session.err().ends_with(stopped_line(0, 0))) << session.err();
  }
}

// With the real sensor: the session watches what real programs do to real
// files, in observe mode (the programs run to their end; every trip is
// recorded). Needs root and the built sensor.
class RealSensorSession {
 public:
  explicit RealSensorSession(const Layout& layout) {
    layout.install_sensor(fmt::format("exec '{}' \"$@\"\n", kRealSensor));
    session_.emplace(layout, std::vector<std::string>{"watch", "--observe", "--no-snapshots", "-v"}, false);
    // Printed once the sensor's marks are in place.
    if (!session_->wait_for("index of the protected folders")) {
      throw std::runtime_error("the sensor never got ready:\n" + session_->err());
    }
  }
  ~RealSensorSession() {
    session_->send(SIGINT);
    session_->wait_exit();
  }

  static bool available() { return ::geteuid() == 0 && fs::exists(kRealSensor); }
  std::string err() const { return session_->err(); }

 private:
  static inline const std::string kRealSensor = std::string(QUELLMARK_BINARY_DIR) + "/platform/linux/eslogger/eslogger";
  std::optional<Session> session_;
};

// The stored events with `op` made under the actor `label`.
size_t stored(const Layout& layout, const std::string& op, const std::string& label) {
  auto store = Store::open_existing(layout.data);
  if (!store) return 0;
  auto rows = store->latest_events(100'000);
  if (!rows) return 0;
  return static_cast<size_t>(
      std::ranges::count_if(*rows, [&](const EventRow& r) { return r.op == op && r.actor_label == label; }));
}

std::vector<TripRow> trips(const Layout& layout) {
  auto store = Store::open_existing(layout.data);
  if (!store) return {};
  auto rows = store->recent_trips(100);
  if (!rows) return {};
  std::vector<TripRow> out(rows->rbegin(), rows->rend());  // oldest first
  return out;
}

// A copy of bash named like an agent, in `folder`, that runs `script` and
// waits for it. A shell execs the last command of its script, so the agent's
// own process becomes that command.
testing::RunResult run_agent(const std::string& folder, const std::string& script) {
  const std::string agent = folder + "/claude";
  if (!fs::exists(agent)) fs::copy_file("/bin/bash", agent);
  return testing::run_binary(agent, {"-c", script});
}

// A git repository "repo" in the project, files f1 to f`n` committed on
// main, then `more` run in it.
std::string make_repo(const Layout& layout, int n, const std::string& more) {
  const std::string repo = layout.project + "/repo";
  const auto made =
      testing::run_binary("/bin/bash", {"-ec", fmt::format("mkdir -p '{0}' && cd '{0}' && git init -q -b main"
                                                           " && git config user.name t && git config user.email t@t"
                                                           " && for i in $(seq {1}); do echo one $i > f$i; done"
                                                           " && git add -A && git commit -qm one && {2}",
                                                           repo, n, more)});
  if (made.status != 0) throw std::runtime_error("the repository could not be made:\n" + made.err);
  return repo;
}

// git gives back a branch's files, not uncommitted changes: a branch switch
// over 300 files is no trip, `git reset --hard` over 300 modified files is.
TEST(WatchSessionRealSensor, GitDiscardingUncommittedWorkTripsABranchSwitchDoesNot) {
  if (!RealSensorSession::available()) GTEST_SKIP() << "needs root and the built sensor";
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}, 100));
  const std::string repo = make_repo(layout, 300,
                                     "git checkout -qb other && for i in $(seq 300); do echo two $i > f$i; done"
                                     " && git commit -qam two && git checkout -q main");

  RealSensorSession session(layout);
  const auto switched = run_agent(dir.path(), "cd '" + repo + "' && git checkout -q other");
  ASSERT_EQ(switched.status, 0) << switched.err;
  // git replaces each file it rewrites: 300 deletions, all seen and none counted.
  ASSERT_TRUE(eventually("300 deletions stored", [&] { return stored(layout, "delete", "claude") >= 300; }))
      << stored(layout, "delete", "claude") << "\n"
      << session.err();
  EXPECT_EQ(trip_count(layout), 0u) << session.err();

  for (int i = 1; i <= 300; ++i) std::ofstream(repo + "/f" + std::to_string(i)) << "uncommitted " << i;
  const auto reset = run_agent(dir.path(), "cd '" + repo + "' && git reset -q --hard");
  ASSERT_EQ(reset.status, 0) << reset.err;
  ASSERT_TRUE(eventually("one trip", [&] { return trip_count(layout) == 1; })) << session.err();
  const TripRow trip = trips(layout).front();
  EXPECT_EQ(trip.actor_label, "claude");
  EXPECT_EQ(trip.reason, "mass_delete");
  EXPECT_EQ(policy::basename(trip.offender_exe), "git");
}

// Names exempt only programs the user cannot have written: rm copied under
// a trusted name or as git, into a folder the user owns, counts like rm. The
// same copy in a folder only root may change is exempt.
TEST(WatchSessionRealSensor, ProgramsTheUserCouldHaveWrittenAreNotExemptByTheirNames) {
  if (!RealSensorSession::available()) GTEST_SKIP() << "needs root and the built sensor";
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}, 100));
  const std::string roots = dir / "roots-bin";  // root's, like the temporary folder above it
  const std::string users = dir / "users-bin";  // a user's, as their ~/bin
  for (const std::string& bin : {roots, users}) {
    fs::create_directories(bin + "/fake");
    fs::copy_file("/bin/rm", bin + "/mdworker");
    fs::copy_file("/bin/rm", bin + "/fake/git");
  }
  for (const std::string& p : {users, users + "/fake", users + "/mdworker", users + "/fake/git"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(platform::root_owned_file(roots + "/mdworker")) << "the temporary folder must be root's alone";
  struct Run {
    std::string what, command, folder;
  };
  const std::vector<Run> runs = {
      {"root's mdworker", roots + "/mdworker -rf", "a"},
      {"the user's mdworker", users + "/mdworker -rf", "b"},
      {"the user's git", users + "/fake/git rm -rf", "c"},
  };
  for (const Run& r : runs) {
    fs::create_directories(layout.project + "/" + r.folder);
    make_files(layout.project + "/" + r.folder, 150);
  }

  RealSensorSession session(layout);
  // One agent each: their windows are their own. Root's copy goes first, so
  // had it counted, its trip would be the first.
  for (const Run& r : runs) {
    const std::string agent_dir = dir / ("agent-" + r.folder);
    fs::create_directories(agent_dir);
    run_agent(agent_dir, r.command + " '" + layout.project + "/" + r.folder + "'");
    EXPECT_FALSE(fs::exists(layout.project + "/" + r.folder)) << r.what;
  }
  ASSERT_TRUE(eventually("two trips", [&] { return trip_count(layout) == 2; })) << session.err();
  const std::vector<TripRow> rows = trips(layout);
  EXPECT_EQ(rows[0].offender_exe, users + "/mdworker");
  EXPECT_EQ(rows[1].offender_exe, users + "/fake/git");
  for (const TripRow& t : rows) EXPECT_EQ(t.actor_label, "claude");
}

// An agent that is a shell script becomes the `rm` its script ends with (the
// shell execs its last command): the deletions are still the agent's.
TEST(WatchSessionRealSensor, AnAgentThatExecsRmIsStillTheActor) {
  if (!RealSensorSession::available()) GTEST_SKIP() << "needs root and the built sensor";
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}, 100));
  fs::create_directories(layout.project + "/d");
  make_files(layout.project + "/d", 150);

  RealSensorSession session(layout);
  const auto agent =
      run_agent(dir.path(), "ls '" + layout.project + "/d' > /dev/null; rm -rf '" + layout.project + "/d'");
  ASSERT_EQ(agent.status, 0) << agent.err;
  ASSERT_TRUE(eventually("one trip", [&] { return trip_count(layout) == 1; })) << session.err();
  const TripRow trip = trips(layout).front();
  EXPECT_EQ(trip.actor_label, "claude");
  EXPECT_EQ(policy::basename(trip.actor_exe), "claude");
  EXPECT_EQ(trip.offender_pid, trip.actor_pid) << "the agent's own process, now rm";
  EXPECT_EQ(policy::basename(trip.offender_exe), "rm");
}

// An agent that deletes through its own subshells, a few files each, is one
// actor: counted apart, no subshell would ever reach the limit.
TEST(WatchSessionRealSensor, AnAgentsSubshellsAreTheAgent) {
  if (!RealSensorSession::available()) GTEST_SKIP() << "needs root and the built sensor";
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}, 100));
  constexpr int kFolders = 60;
  constexpr int kFilesEach = 4;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = layout.project + "/d" + std::to_string(i);
    fs::create_directories(folder);
    make_files(folder, kFilesEach);
  }
  const std::string pid_file = dir / "agent.pid";

  RealSensorSession session(layout);
  // `:` after rm keeps each subshell from exec'ing rm: rm runs below a fork
  // of the agent, as in an agent's loop over folders.
  const auto agent = run_agent(dir.path(), "echo $$ > '" + pid_file + "'; cd '" + layout.project +
                                               "' && for d in */; do (rm -rf \"$d\"; :); done");
  ASSERT_EQ(agent.status, 0) << agent.err;
  ASSERT_TRUE(fs::is_empty(layout.project));
  const size_t files = kFolders * kFilesEach;
  ASSERT_TRUE(eventually("every deletion stored", [&] { return stored(layout, "delete", "claude") >= files; }))
      << stored(layout, "delete", "claude") << "\n"
      << session.err();
  ASSERT_TRUE(eventually("a trip", [&] { return trip_count(layout) > 0; })) << session.err();
  EXPECT_EQ(trip_count(layout), 1u) << session.err();
  const TripRow trip = trips(layout).front();
  EXPECT_EQ(trip.actor_label, "claude");
  EXPECT_EQ(trip.actor_pid, std::stoll(read_file(pid_file))) << "the agent's own process, above its subshells";
  EXPECT_EQ(policy::basename(trip.offender_exe), "rm");
  EXPECT_NE(trip.offender_pid, trip.actor_pid);
}

// A stash of tracked changes keeps them in the stash and is no trip; one that
// takes untracked files with it removes them from the tree, and a later
// `stash drop` loses them, so their deletions count.
TEST(WatchSessionRealSensor, GitStashOfUntrackedFilesTripsAPlainStashDoesNot) {
  if (!RealSensorSession::available()) GTEST_SKIP() << "needs root and the built sensor";
  TempDir dir;
  Layout layout(dir);
  layout.write_config(config_text({layout.project}, 100));
  const std::string repo = make_repo(layout, 150, "for i in $(seq 150); do echo two $i > f$i; done");
  const std::string stash = "cd '" + repo + "' && git stash -q";

  RealSensorSession session(layout);
  const auto plain = run_agent(dir.path(), stash);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_TRUE(eventually("150 deletions stored", [&] { return stored(layout, "delete", "claude") >= 150; }))
      << stored(layout, "delete", "claude") << "\n"
      << session.err();
  EXPECT_EQ(trip_count(layout), 0u) << session.err();

  for (int i = 1; i <= 150; ++i) std::ofstream(repo + "/new" + std::to_string(i)) << "untracked " << i;
  const auto untracked = run_agent(dir.path(), stash + " -u");
  ASSERT_EQ(untracked.status, 0) << untracked.err;
  EXPECT_FALSE(fs::exists(repo + "/new1"));
  ASSERT_TRUE(eventually("one trip", [&] { return trip_count(layout) == 1; })) << session.err();
  const TripRow trip = trips(layout).front();
  EXPECT_EQ(trip.actor_label, "claude");
  EXPECT_EQ(trip.reason, "mass_delete");
  EXPECT_EQ(policy::basename(trip.offender_exe), "git");
}

}  // namespace
}  // namespace quellmark
