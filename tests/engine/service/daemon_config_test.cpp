// The service and what the user (and so the agent) can write: a
// configuration that cannot be used never ends the protection, the last one
// that worked is kept where only root writes and stands in for it, and the
// data folder the session opened is the only one it reads, whatever the
// folder's path is turned into.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/recovery/copy_index.h"
#include "engine/store/store.h"
#include "tests/engine/service/daemon_harness.h"
#include "tests/support/child.h"

namespace quellmark::testing {
namespace {

using nlohmann::json;

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kDaemonUser = 1;  // "daemon" on Debian

// The console user "nobody", whose data folder and protected folder are the
// fixture's.
Env as_nobody(const ServiceFixture& f) {
  const std::string console = f.tmp.write("console", "");
  ::chown(console.c_str(), kNobody, kNobody);
  ::chown(f.data.c_str(), kNobody, kNobody);
  ::chown(f.proj.c_str(), kNobody, kNobody);
  return {{"QUELLMARK_USER", std::nullopt}, {"QUELLMARK_TEST_CONSOLE", console}};
}

// Each way the agent can break the configuration leaves the session on the
// last one that worked: its folders and its limits (five deletions, where
// the defaults allow 200) protect, so a trip still fires, and the status
// says why the user's file was passed over. At the next start of the
// service the last working configuration is taken at once.
TEST(DaemonConfig, ABrokenConfigurationKeepsTheLastWorkingOneProtecting) {
  ServiceFixture f;
  const std::string config = f.data + "/config.toml";
  const std::string trigger = f.tmp / "replay";
  const std::string events = f.tmp / "events.jsonl";
  // Each session's sensor replays the deletions once the test asks for them,
  // which it does only when that session watches: a sensor of the session
  // before, slow to start on a busy machine, must not take them.
  f.eslogger(fmt::format("while [ ! -e '{0}' ]; do sleep 0.05; done; rm -f '{0}'; cat '{1}'", trigger, events));
  const Env env = as_nobody(f);
  auto daemon = f.start(env);
  json s = status_when(f.socket, [](const json& s) { return s["state"] == "watching"; });
  ASSERT_EQ(s["state"], "watching") << daemon->log();
  EXPECT_FALSE(s.contains("config_error"));
  const std::string kept = f.tmp / "store/65534/last-working-config.toml";
  ASSERT_TRUE(eventually("the working configuration kept", [&] { return std::filesystem::exists(kept); }));
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TempDir::read(kept), TempDir::read(config));

  const std::string secret_folder = f.tmp / "root-only";
  ::mkdir(secret_folder.c_str(), 0700);
  const std::string secret = f.tmp.write("root-only/settings.toml", "mode = \"observe\"\n");
  const auto replace = [&](const std::function<void()>& make) {
    std::filesystem::remove(config);
    make();
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // the start of config_error
  };
  const Case cases[] = {
      {"not TOML", [&] { f.tmp.write("data/config.toml", "[thresholds\n"); },
       "invalid configuration: " + config + ": TOML parse error"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0); },
       "configuration is not a regular file: " + config},
      {"a link to a file the user may not read", [&] { std::filesystem::create_symlink(secret, config); },
       config + ": Permission denied (os error 13)"},
      {"no folder that exists", [&] { f.config("", f.tmp / "missing"); },
       "none of the protected folders exists: check [scope] protected in the configuration"},
      {"2 GB, sparse",
       [&] {
         f.tmp.write("data/config.toml", "");
         ASSERT_EQ(::truncate(config.c_str(), 2LL << 30), 0);
       },
       "configuration is larger than 1 MiB: " + config},
  };
  int64_t trip = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace(c.make);
    const std::string exe = f.tmp / "codex";
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    Child agent({exe, "60"});
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += unlink_line(agent.pid(), exe, f.proj + "/gone" + std::to_string(i));
    f.tmp.write("events.jsonl", lines);
    const uint64_t since = s["since_ms"];
    ASSERT_EQ(reply(f.socket, R"({"cmd":"reload"})"), "{\"ok\":true,\"error\":null}\n");
    s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
    f.tmp.write("replay", "");

    s = status_when(f.socket, [](const json& s) { return s["state"] == "watching" && s["pending"].size() == 1; });
    ASSERT_EQ(s["pending"].size(), 1u) << s.dump() << daemon->log();
    EXPECT_TRUE(s.value("config_error", "").starts_with(c.error)) << s.value("config_error", "(none)");
    EXPECT_EQ(s["protected"], json::array({f.proj}));
    EXPECT_EQ(s["mode"], "protect");
    EXPECT_TRUE(agent.wait_stopped());
    trip = s["pending"][0]["id"];
    EXPECT_EQ(reply(f.socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"kill"}})", trip)),
              "{\"ok\":true,\"error\":null}\n");
    EXPECT_TRUE(agent.wait_state('Z'));
  }
  EXPECT_EQ(daemon->count("session ended"), 0u) << daemon->log();
  EXPECT_EQ(daemon->count("Quellmark is using your last working settings: "), std::size(cases));
  EXPECT_EQ(daemon->terminate(), 0);

  // A new start of the service, on the 2 GB file: refused without being
  // read, and the last working configuration protects from the start.
  auto again = f.start(env);
  s = status_when(f.socket, [](const json& s) { return s["state"] == "watching"; });
  EXPECT_EQ(s["state"], "watching") << again->log();
  EXPECT_EQ(s.value("config_error", ""), "configuration is larger than 1 MiB: " + config);
  EXPECT_EQ(s["protected"], json::array({f.proj}));

  // A file that works again is the user's own once more.
  replace([&] { f.config("mode = \"observe\""); });
  ASSERT_EQ(reply(f.socket, R"({"cmd":"reload"})"), "{\"ok\":true,\"error\":null}\n");
  s = status_when(f.socket, [](const json& s) { return s["state"] == "watching" && s["mode"] == "observe"; });
  EXPECT_EQ(s["mode"], "observe");
  EXPECT_FALSE(s.contains("config_error"));
  EXPECT_EQ(again->terminate(), 0);
}

// Swapping the user's data folder for a link to another user's, while the
// service runs, reaches nothing of the other user's: the status keeps to
// the folder the session opened, root writes nothing there, and a new
// session refuses the link.
TEST(DaemonConfig, ADataFolderSwappedForAnotherUsersReachesNoneOfIt) {
  ServiceFixture f;
  const Env env = as_nobody(f);
  const std::string others = f.tmp / "others/.quellmark";
  std::filesystem::create_directories(others);
  {
    auto store = Store::open(others + "/quellmark.db");
    ASSERT_TRUE(store);
    TripRow row;
    row.ts_ms = 1234;
    row.actor_label = "their agent";
    row.offender_exe = "/usr/bin/rm";
    row.reason = "mass_delete";
    row.status = TripStatus::Paused;
    ASSERT_TRUE(store->insert_trip(row));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.tmp / "others")) {
    ::lchown(entry.path().c_str(), kDaemonUser, kDaemonUser);
  }
  ::chown((f.tmp / "others").c_str(), kDaemonUser, kDaemonUser);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(others)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names_before = listing();
  const std::string their_db = TempDir::read(others + "/quellmark.db");

  auto daemon = f.start(env);
  json s = status_when(f.socket, [](const json& s) { return s["state"] == "watching"; });
  ASSERT_EQ(s["state"], "watching") << daemon->log();
  EXPECT_EQ(s["recent"], json::array());

  std::filesystem::rename(f.data, f.tmp / "data-moved");
  std::filesystem::create_directory_symlink(others, f.data);
  for (int i = 0; i < 3; ++i) {
    s = status_of(f.socket);
    EXPECT_EQ(s["recent"], json::array()) << s.dump();
  }
  // A new session opens the folder anew, refuses what is now a link, and
  // keeps its timeline in root's folder for the user instead.
  const uint64_t since = s["since_ms"];
  ASSERT_EQ(reply(f.socket, R"({"cmd":"reload"})"), "{\"ok\":true,\"error\":null}\n");
  s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
  EXPECT_EQ(s.value("data_folder_error", ""), f.data + " is not a folder (a symbolic link?): refusing to use it");
  EXPECT_EQ(s["recent"], json::array()) << s.dump();

  EXPECT_EQ(listing(), names_before);
  EXPECT_EQ(TempDir::read(others + "/quellmark.db"), their_db);
  EXPECT_EQ(daemon->terminate(), 0);
}

// config.toml with the fixture's protected folders, small limits and
// copies on: the copy taken at the first session's start is what undo
// brings files back from.
void config_with_copies(const ServiceFixture& f, const std::vector<std::string>& protected_dirs) {
  f.tmp.write("data/config.toml", fmt::format("[thresholds]\nmax_deletes = 5\nmax_renames = 100\nwindow_secs = 60\n"
                                              "[scope]\nprotected = {}\n",
                                              json(protected_dirs).dump()));
}

// The newest whole copy in root's folder for the user `uid`, once there is one.
std::optional<CopyEntry> whole_copy(const ServiceFixture& f, uint32_t uid) {
  std::optional<CopyEntry> found;
  (void)eventually("a whole copy in root's folder", [&] {
    for (const CopyEntry& copy : CopyIndex::read(f.tmp / ("store/" + std::to_string(uid))).entries()) {
      if (copy.complete) found = copy;
    }
    return found.has_value();
  });
  return found;
}

// Each way the data folder can be made unusable leaves the service
// protecting: the session runs on the last working configuration, keeps its
// timeline in root's folder for the user and says why; a trip still fires,
// and its undo brings the files back. Once the folder works again it holds
// the timeline anew, and nothing root kept meanwhile is put into it.
TEST(DaemonConfig, AnUnusableDataFolderNeverEndsTheProtection) {
  ServiceFixture f;
  const std::string trigger = f.tmp / "replay";
  const std::string events = f.tmp / "events.jsonl";
  f.eslogger(fmt::format("while [ ! -e '{0}' ]; do sleep 0.05; done; rm -f '{0}'; cat '{1}'", trigger, events));
  config_with_copies(f, {f.proj});
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(f.tmp.write("proj/f" + std::to_string(i), std::to_string(i)));
  const Env env = as_nobody(f);
  auto daemon = f.start(env);
  json s = status_when(f.socket, [](const json& s) { return s["state"] == "watching"; });
  ASSERT_EQ(s["state"], "watching") << daemon->log();
  EXPECT_FALSE(s.contains("data_folder_error"));
  ASSERT_TRUE(whole_copy(f, kNobody)) << daemon->log();
  const std::string root_home = f.tmp / "store/65534";
  ASSERT_TRUE(eventually("the working configuration kept",
                         [&] { return std::filesystem::exists(root_home + "/last-working-config.toml"); }));
  const std::string users_data = f.tmp / "data-aside";
  std::filesystem::rename(f.data, users_data);

  const std::string elsewhere = f.tmp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chown(elsewhere.c_str(), kNobody, kNobody);
  const std::string not_a_folder = f.data + " is not a folder (a symbolic link?): refusing to use it";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a link to another folder of the user's", [&] { std::filesystem::create_directory_symlink(elsewhere, f.data); },
       not_a_folder},
      {"a file", [&] { f.tmp.write("data", "x"); }, not_a_folder},
      {"a folder its user may not read",
       [&] {
         ASSERT_EQ(::mkdir(f.data.c_str(), 0), 0);
         ASSERT_EQ(::chown(f.data.c_str(), kNobody, kNobody), 0);
       },
       f.data + " cannot be read or written by its user: refusing to use it"},
      // The fixture's folder is root's: the user cannot make one there.
      {"missing, where the user may not make it", [] {}, "creating " + f.data + ": Permission denied (os error 13)"},
  };
  const std::string exe = f.tmp / "codex";
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(f.data);
    c.make();
    Child agent({exe, "60"});
    std::string lines;
    for (const auto& file : files) lines += unlink_line(agent.pid(), exe, file);
    f.tmp.write("events.jsonl", lines);
    const uint64_t since = s["since_ms"];
    ASSERT_EQ(reply(f.socket, R"({"cmd":"reload"})"), "{\"ok\":true,\"error\":null}\n");
    s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
    EXPECT_EQ(s.value("data_folder_error", ""), c.error) << daemon->log();
    EXPECT_EQ(s.value("config_error", ""), c.error) << "the last working configuration stands in";
    EXPECT_EQ(s["protected"], json::array({f.proj}));

    for (const auto& file : files) std::filesystem::remove(file);
    f.tmp.write("replay", "");
    s = status_when(f.socket, [](const json& s) { return s["pending"].size() == 1; });
    ASSERT_EQ(s["pending"].size(), 1u) << s.dump() << daemon->log();
    EXPECT_TRUE(agent.wait_stopped());
    const int64_t trip = s["pending"][0]["id"];
    EXPECT_EQ(reply(f.socket, fmt::format(R"({{"cmd":"decide","trip":{},"choice":"undo"}})", trip)),
              "{\"ok\":true,\"error\":null}\n");
    s = status_when(f.socket, [&](const json& s) {
      for (const json& r : s.value("recent", json::array())) {
        if (r["id"] == trip && r["status"] == "undone" && !r["restored"].is_null()) return true;
      }
      return false;
    });
    EXPECT_EQ(s["recent"][0]["not_restored"], 0) << s.dump();
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(TempDir::read(files[i]), std::to_string(i)) << files[i];
    }
    EXPECT_TRUE(agent.wait_state('Z'));
  }
  EXPECT_EQ(daemon->count("session ended"), 0u) << daemon->log();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // The data folder works again: the next session keeps its timeline there,
  // which holds none of the trips root kept meanwhile.
  std::filesystem::remove_all(f.data);
  std::filesystem::rename(users_data, f.data);
  const uint64_t since = s["since_ms"];
  ASSERT_EQ(reply(f.socket, R"({"cmd":"reload"})"), "{\"ok\":true,\"error\":null}\n");
  s = status_when(f.socket, [&](const json& s) { return s["state"] == "watching" && s["since_ms"] > since; });
  EXPECT_FALSE(s.contains("data_folder_error")) << s.dump();
  EXPECT_FALSE(s.contains("config_error")) << s.dump();
  EXPECT_EQ(s["recent"], json::array());
  auto kept = Store::open_existing(root_home, LinkPolicy::RefuseFinalLink);
  ASSERT_TRUE(kept) << kept.error().full();
  auto trips = kept->recent_trips(10);
  ASSERT_TRUE(trips);
  EXPECT_EQ(trips->size(), std::size(cases));
  EXPECT_EQ(daemon->terminate(), 0);
}

// A protected folder the user may not read (a link to a folder only root may
// enter) or that is another user's is not protected, and the status says
// why; root's copies hold nothing of either, nor the file of the user's
// folder that only root may read.
TEST(DaemonConfig, FoldersTheUserMayNotReadAreNeitherProtectedNorCopied) {
  ServiceFixture f;
  const std::string secret = f.tmp / "secret";
  f.tmp.write("secret/key", "root's key");
  ::chmod(secret.c_str(), 0700);
  const std::string link = f.tmp / "proj-link";
  std::filesystem::create_directory_symlink(secret, link);
  const std::string others = f.tmp / "others";
  f.tmp.write("others/notes.txt", "root's, open to all");
  f.tmp.write("proj/mine.txt", "mine");
  ::chmod(f.tmp.write("proj/theirs.txt", "root's alone").c_str(), 0600);
  config_with_copies(f, {f.proj, link, others});
  auto daemon = f.start(as_nobody(f));

  const json s = status_when(f.socket, [](const json& s) { return s["state"] == "watching"; });
  ASSERT_EQ(s["state"], "watching") << daemon->log();
  EXPECT_EQ(s["protected"], json::array({f.proj}));
  EXPECT_EQ(s["not_protected"], json::parse(fmt::format(R"([{{"path":"{}","why":"you may not read and list it"}},
                                                            {{"path":"{}","why":"it belongs to another user"}}])",
                                                        link, others)));
  EXPECT_TRUE(daemon->wait_log(fmt::format("Not protected: {} (you may not read and list it)\n", link)));
  EXPECT_TRUE(daemon->wait_log(fmt::format("Not protected: {} (it belongs to another user)\n", others)));

  const std::optional<CopyEntry> copy = whole_copy(f, kNobody);
  ASSERT_TRUE(copy) << daemon->log();
  EXPECT_EQ(TempDir::read(copy->location + "/mine.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(copy->location + "/theirs.txt"));
  for (const CopyEntry& each : CopyIndex::read(f.tmp / "store/65534").entries()) {
    EXPECT_EQ(each.root, f.proj) << each.location;
  }
  EXPECT_EQ(daemon->terminate(), 0);
}

}  // namespace
}  // namespace quellmark::testing
