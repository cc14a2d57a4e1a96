// Loading config.toml: where it is looked for, its errors in both languages,
// the ownership check of a root engine, and the protected folders that exist.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/session/config_load.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using testing::TempDir;

TEST(LoadConfig, DefaultPlaceGivenPathAndContent) {
  TempDir tmp;
  // Nothing at the default place: the defaults.
  auto p = load_config(std::nullopt, tmp.path());
  ASSERT_TRUE(p.has_value()) << p.error().full();
  EXPECT_EQ(*p, Policy::defaults());

  // A given path that does not exist is an error even though defaults exist.
  const std::string missing = tmp / "missing.toml";
  auto m = load_config(missing, tmp.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "configuration not found: " + missing);

  tmp.write("config.toml", "mode = \"observe\"\n");
  auto d = load_config(std::nullopt, tmp.path());
  ASSERT_TRUE(d.has_value()) << d.error().full();
  EXPECT_EQ(d->mode, Mode::Observe);

  const std::string other = tmp.write("other.toml", "[thresholds]\nmax_deletes = 7\n");
  auto o = load_config(other, tmp.path());
  ASSERT_TRUE(o.has_value()) << o.error().full();
  EXPECT_EQ(o->mode, Mode::Protect);  // the default place is not read when a path is given
  EXPECT_EQ(o->thresholds.max_deletes, 7u);
}

TEST(LoadConfig, UnreadableOrInvalidFiles) {
  TempDir tmp;
  tmp.write("config.toml", "[thresholds]\nmax_delete = 5\n");
  auto bad = load_config(std::nullopt, tmp.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid configuration: " + (tmp / "config.toml"));
  const auto causes = bad.error().causes();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_TRUE(causes[0].starts_with("TOML parse error at line 2, column 1\n")) << causes[0];
  EXPECT_NE(causes[0].find("unknown field `max_delete`"), std::string::npos);

  const std::string binary = tmp.write("binary.toml", "mode = \"\xff\"\n");
  auto b = load_config(binary, tmp.path());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(b.error().causes().empty());

  // A folder where the file should be: the OS error alone.
  ASSERT_EQ(::mkdir((tmp / "dir.toml").c_str(), 0755), 0);
  auto f = load_config(tmp / "dir.toml", tmp.path());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().os_code(), EISDIR) << f.error().full();

  // A FIFO planted as the configuration is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((tmp / "fifo.toml").c_str(), 0644), 0);
  auto fifo = load_config(tmp / "fifo.toml", tmp.path());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "configuration is not a regular file: " + (tmp / "fifo.toml"));
}

TEST(LoadConfig, MessagesInItalian) {
  testing::expect_in_language(Lang::It, []() -> std::string {
    TempDir tmp;
    const std::string missing = tmp / "missing.toml";
    auto m = load_config(missing, tmp.path());
    if (m || m.error().message() != "configurazione non trovata: " + missing) return "not found message";
    tmp.write("config.toml", "mode = 1\n");
    auto bad = load_config(std::nullopt, tmp.path());
    if (bad || bad.error().message() != "configurazione non valida: " + (tmp / "config.toml")) {
      return "invalid message";
    }
    return "";
  });
  testing::expect_in_language(Lang::En, []() -> std::string {
    TempDir tmp;
    auto m = load_config(tmp / "x.toml", tmp.path());
    return !m && m.error().message() == "configuration not found: " + (tmp / "x.toml") ? "" : "not found message";
  });
}

// A root engine working for a user reads only what that user could have
// written or read, with the user's own rights, and never quotes a line of
// anything else.
TEST(LoadConfig, OwnerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  TempDir tmp;
  // The user may enter the test's folder, as a user's data folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const Owner user{54321, 54321};
  const std::string secret_line = "root:$6$secret-hash:19000:0:99999:7:::";

  struct Case {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {"users.toml", user.uid, user.gid, 0600, true},
      {"users-0000.toml", user.uid, user.gid, 0000, false},  // read with the user's rights, who may not
      {"root-world.toml", 0, 0, 0644, true},
      {"root-group.toml", 0, user.gid, 0640, true},
      {"root-private.toml", 0, 0, 0600, false},
      {"root-other-group.toml", 0, 0, 0640, false},
      {"others.toml", 12345, 12345, 0644, false},
  };
  for (const auto& c : cases) {
    // Content that fails to parse: an accepted file's error may quote it, a
    // refused file's must not.
    const std::string file = tmp.write(c.name, secret_line + "\n");
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto p = load_config(file, tmp.path(), user);
    ASSERT_FALSE(p.has_value()) << c.name;
    const std::string text = p.error().full();
    if (c.accepted) {
      EXPECT_EQ(p.error().message(), "invalid configuration: " + file) << text;
    } else {
      EXPECT_EQ(text.find("secret-hash"), std::string::npos) << c.name << ": " << text;
      EXPECT_TRUE(p.error().causes().empty()) << text;
    }
  }

  // A link the user planted at a file in a folder closed to the user: the
  // file itself is readable by everyone and belongs to root, but the user
  // could never have opened it, so neither does the engine.
  ASSERT_EQ(::mkdir((tmp / "root-only").c_str(), 0700), 0);
  const std::string hidden = tmp.write("root-only/secrets.env", "API_TOKEN=hunter2\n");
  ASSERT_EQ(::chmod(hidden.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(hidden.c_str(), (tmp / "planted.toml").c_str()), 0);
  auto planted = load_config(tmp / "planted.toml", tmp.path(), user);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().os_code(), EACCES) << planted.error().full();
  EXPECT_EQ(planted.error().full().find("hunter2"), std::string::npos) << planted.error().full();

  // A valid file of the user, reached through a symbolic link, is read.
  const std::string good = tmp.write("good.toml", "mode = \"observe\"\n");
  ASSERT_EQ(::chown(good.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::symlink(good.c_str(), (tmp / "link.toml").c_str()), 0);
  auto ok = load_config(tmp / "link.toml", tmp.path(), user);
  ASSERT_TRUE(ok.has_value()) << ok.error().full();
  EXPECT_EQ(ok->mode, Mode::Observe);

  // Without an owner nothing is checked.
  auto any = load_config(tmp / "others.toml", tmp.path());
  ASSERT_FALSE(any.has_value());
  EXPECT_EQ(any.error().message(), "invalid configuration: " + (tmp / "others.toml"));
}

// A link that leads nowhere is named in an error, at the default place too:
// quietly protecting with the defaults would hide a broken configuration.
TEST(LoadConfig, ABrokenLinkIsNamedNeverTheDefaults) {
  TempDir tmp;
  const std::string link = tmp / "config.toml";
  ASSERT_EQ(::symlink((tmp / "gone.toml").c_str(), link.c_str()), 0);
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>(link)}) {
    SCOPED_TRACE(given.value_or("default place"));
    auto p = load_config(given, tmp.path());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "configuration is a broken link: " + link);
  }
  testing::expect_in_language(Lang::It, []() -> std::string {
    TempDir tmp;
    const std::string link = tmp / "config.toml";
    if (::symlink((tmp / "gone.toml").c_str(), link.c_str()) != 0) return "symlink";
    auto p = load_config(std::nullopt, tmp.path());
    if (p || p.error().message() != "la configurazione è un collegamento interrotto: " + link) return "message";
    return "";
  });
}

// The file is the agent's to write: it is read up to 1 MiB and refused
// beyond, by its size before anything is read (a sparse file of 2 GB costs
// nothing to make).
TEST(LoadConfig, AtMostOneMebibyte) {
  TempDir tmp;
  const std::string comment = "# " + std::string(kMaxConfigBytes - 3, 'x') + "\n";
  ASSERT_EQ(comment.size(), kMaxConfigBytes);
  const std::string full = tmp.write("full.toml", comment);
  EXPECT_TRUE(load_config(full, tmp.path()).has_value());

  for (const off_t size : {static_cast<off_t>(kMaxConfigBytes + 1), off_t{2} << 30}) {
    SCOPED_TRACE(size);
    const std::string big = tmp.write("big.toml", "");
    ASSERT_EQ(::truncate(big.c_str(), size), 0);
    auto p = load_config(big, tmp.path());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "configuration is larger than 1 MiB: " + big);
  }
}

// The last working configuration lives in root's own folder, and only a
// file there that root wrote, with no one else allowed to change it, counts.
TEST(LastWorkingConfig, KeptByRootAloneAndReadBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other users";
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  EXPECT_EQ(last_working_config(home), std::nullopt);

  ASSERT_TRUE(keep_working_config(home, "mode = \"observe\"\n"));
  EXPECT_EQ(last_working_config(home), "mode = \"observe\"\n");
  const std::string kept = home + "/last-working-config.toml";
  struct stat st {};
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(keep_working_config(home, "[thresholds]\nmax_deletes = 9\n"));
  EXPECT_EQ(last_working_config(home), "[thresholds]\nmax_deletes = 9\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), std::filesystem::directory_iterator()), 1);

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::string elsewhere = tmp.write("elsewhere.toml", "mode = \"observe\"\n");
  const Case cases[] = {
      {"a file of another user", [&] { ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0); }},
      {"a file others may change", [&] { ASSERT_EQ(::chmod(kept.c_str(), 0666), 0); }},
      {"a link",
       [&] {
         ASSERT_EQ(::unlink(kept.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), kept.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(kept.c_str()), 0);
    ASSERT_TRUE(keep_working_config(home, "mode = \"protect\"\n"));
    c.spoil();
    EXPECT_EQ(last_working_config(home), std::nullopt);
  }
  // Kept anew over what is there, a link included, never through it.
  ASSERT_TRUE(keep_working_config(home, "mode = \"protect\"\n"));
  EXPECT_EQ(last_working_config(home), "mode = \"protect\"\n");
  EXPECT_EQ(TempDir::read(elsewhere), "mode = \"observe\"\n");
}

TEST(ExistingRoots, RealFoldersOnceInOrder) {
  TempDir tmp;
  const std::string base = existing_roots({tmp.path()}).at(0);
  ASSERT_EQ(::mkdir((base + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((base + "/a").c_str(), (base + "/link-a").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/none").c_str(), (base + "/dangling").c_str()), 0);
  tmp.write("file", "x");
  ASSERT_EQ(::symlink((base + "/file").c_str(), (base + "/link-file").c_str()), 0);

  const std::vector<std::string> roots = existing_roots({
      base + "/b",
      base + "/link-a",
      base + "/missing",
      base + "/file",
      base + "/a/",
      base + "/dangling",
      base + "/link-file",
      "",
      base + "/a/../b",
  });
  EXPECT_EQ(roots, (std::vector<std::string>{base + "/b", base + "/a"}));
}

// For a user, each folder is resolved and opened with that user's rights:
// one the user may not read and list, or another user's, is refused with
// the reason, whatever link leads to it, while a link to the user's own
// folder is followed as before. What is not there is not refused, only
// left out.
TEST(ProtectedFolders, RefuseWhatTheUserCouldNotReadOrDoesNotOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  constexpr uint32_t kNobody = 65534;
  const Owner user{kNobody, kNobody};
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string base = existing_roots({tmp.path()}).at(0);
  const auto folder = [&](const std::string& name, uint32_t owner, mode_t mode) {
    const std::string path = base + "/" + name;
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string mine = folder("mine", kNobody, 0755);
  const std::string secret = folder("secret", 0, 0700);
  const std::string roots_open = folder("roots-open", 0, 0755);
  const std::string closed = folder("closed", kNobody, 0300);
  const std::string hidden_parent = folder("hidden", 0, 0700);
  const std::string hidden = folder("hidden/mine-too", kNobody, 0755);
  ASSERT_EQ(::symlink(secret.c_str(), (base + "/link-secret").c_str()), 0);
  ASSERT_EQ(::symlink(mine.c_str(), (base + "/link-mine").c_str()), 0);
  // A link above the protected folder, to a folder only root may enter.
  ASSERT_EQ(::symlink(hidden_parent.c_str(), (base + "/link-hidden").c_str()), 0);

  const std::string cannot_read = "you may not read and list it";
  const ProtectedFolders got = protected_folders(
      {
          mine,
          base + "/link-secret",
          roots_open,
          closed,
          base + "/link-hidden/mine-too",
          base + "/link-mine",
          base + "/missing",
      },
      user);
  EXPECT_EQ(got.roots, std::vector<std::string>{mine});
  EXPECT_EQ(got.refused, (std::vector<RefusedFolder>{
                             {base + "/link-secret", cannot_read},
                             {roots_open, "it belongs to another user"},
                             {closed, cannot_read},
                             {base + "/link-hidden/mine-too", cannot_read},
                         }));

  // The engine's own folders, for the engine's own user: nothing refused.
  const ProtectedFolders own = protected_folders({secret, roots_open, hidden}, std::nullopt);
  EXPECT_EQ(own.roots, (std::vector<std::string>{secret, roots_open, hidden}));
  EXPECT_TRUE(own.refused.empty());
}

}  // namespace
}  // namespace quellmark
