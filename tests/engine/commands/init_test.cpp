/*
 * Tests for run_init, which writes the default policy as TOML to config.toml in a data folder,
 * creating folders that are missing. It refuses when the file already exists unless forced. Given
 * an owner, it replaces any link at the file instead of writing through it, and hands the folder
 * and file it makes to that owner. Each case runs in every language through expect_in_language,
 * where the lambda returns an empty string for success and a description for failure.
 */
#include "engine/commands/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/policy.h"
#include "tests/support/in_language.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using quellmark::testing::expect_in_language;
using quellmark::testing::TempDir;

TEST(Init, WritesDefaultsRefusesASecondTimeAndForceOverwrites) {
  struct Case {
    Lang lang;
    const char* written;
    const char* exists;
  };
  const Case cases[] = {
      {Lang::En, "Configuration written to {}\n", "{} already exists (use --force to overwrite it)"},
      {Lang::It, "Configurazione scritta in {}\n", "{} esiste già (usa --force per sovrascriverla)"},
  };
  for (const Case& c : cases) {
    expect_in_language(c.lang, [&c]() -> std::string {
      TempDir dir;
      // The data folder sits under a missing parent, so run_init must create both levels.
      std::string data = dir / "missing/data";
      std::string config = data + "/config.toml";
      std::string defaults = Policy::defaults().to_toml();
      if (defaults.empty()) return "no default TOML";

      ::testing::internal::CaptureStdout();
      auto first = run_init(data, std::nullopt, false);
      std::string out = ::testing::internal::GetCapturedStdout();
      if (!first) return "first init: " + first.error().full();
      // The message has its {} filled with the config path.
      if (out != fmt::format(fmt::runtime(c.written), config)) return "printed: " + out;
      if (TempDir::read(config) != defaults) return "not the defaults";

      // Different content is planted so the refused second call can be shown to leave it alone.
      dir.write("missing/data/config.toml", "mode = \"observe\"\n");
      auto second = run_init(data, std::nullopt, false);
      if (second) return "second init succeeded";
      if (second.error().message() != fmt::format(fmt::runtime(c.exists), config)) {
        return "second init: " + second.error().full();
      }
      if (TempDir::read(config) != "mode = \"observe\"\n") return "second init changed the file";

      ::testing::internal::CaptureStdout();
      // With force, the planted file is overwritten with the defaults again.
      auto forced = run_init(data, std::nullopt, true);
      ::testing::internal::GetCapturedStdout();
      if (!forced) return "forced init: " + forced.error().full();
      if (TempDir::read(config) != defaults) return "force did not write the defaults";
      return {};
    });
  }
}

// Working for an owner, the engine runs as root in a folder the watched agent
// can write: a symbolic or hard link planted at config.toml must be replaced,
// never written through.
TEST(Init, ForAnOwnerReplacesALinkPlantedAtTheFile) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir dir;
    std::string victim = dir.write("victim", "precious\n");
    std::string data = dir / "data";
    std::filesystem::create_directories(data);
    std::string config = data + "/config.toml";
    // A hard or symbolic link to the victim is planted at the config path.
    int linked = hard ? ::link(victim.c_str(), config.c_str()) : ::symlink(victim.c_str(), config.c_str());
    ASSERT_EQ(linked, 0);

    // The owner is the current user, so this case needs no root.
    Owner owner{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
    ::testing::internal::CaptureStdout();
    auto result = run_init(data, owner, /*force=*/true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().full();

    EXPECT_EQ(TempDir::read(victim), "precious\n");
    // symlink_status does not follow links, so this confirms a regular file now stands at the
    // path.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(config)));
    EXPECT_EQ(TempDir::read(config), Policy::defaults().to_toml());
    // Nothing of the write is left behind beside the file.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data)) ++entries;
    // Only config.toml remains in the folder, so no temporary file of the write is left.
    EXPECT_EQ(entries, 1u);
  }
}

TEST(Init, HandsTheFolderAndTheFileToTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  std::string data = dir / "home/.quellmark";
  std::filesystem::create_directories(dir / "home");
  const Owner owner{54321, 54322};
  // A user's home is their own: the data folder is made there with their rights.
  ASSERT_EQ(::chown((dir / "home").c_str(), owner.uid, owner.gid), 0);
  ::chmod(dir.path().c_str(), 0755);
  ::testing::internal::CaptureStdout();
  auto result = run_init(data, owner, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result) << result.error().full();

  for (const std::string& path : {data, data + "/config.toml"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Both the new folder and the file carry the owner's uid and gid.
    EXPECT_EQ(st.st_uid, owner.uid) << path;
    EXPECT_EQ(st.st_gid, owner.gid) << path;
  }
  struct stat above {};
  ASSERT_EQ(::stat(dir.path().c_str(), &above), 0);
  // The folder above, which existed before, still belongs to root.
  EXPECT_EQ(above.st_uid, 0u) << "a folder that existed keeps its owner";
}

}  // namespace
}  // namespace quellmark
