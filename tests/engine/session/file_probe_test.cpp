// The core's questions about files answered by the real file system: real
// paths of every length, marker files that must be regular (and never block
// the engine when they are not), and folder listings that never follow a
// link or lead onto another file system.
#include "engine/session/file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/policy.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark {
namespace {

using testing::TempDir;

// Returns the canonical path of `path` through realpath with a null buffer, which allocates the
// result that the unique_ptr hands back to free, or an empty string on failure. Expected paths are
// built from this rather than from the temp folder's name, so they match what real_path reports
// even if that folder's own path runs through a link.
std::string real(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// Covers absolute and relative links, trailing and doubled slashes, "." and "..", all resolving to
// the canonical folder. A missing target, a dangling link, the empty string and a path with an
// embedded NUL all yield nullopt.
TEST(SystemFileProbe, RealPathsOfLinksAndMissingFolders) {
  TempDir tmp;
  const std::string home = real(tmp.path());
  ASSERT_EQ(::mkdir((home + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((home + "/real").c_str(), (home + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("real", (home + "/relative-link").c_str()), 0);
  ASSERT_EQ(::symlink((home + "/none").c_str(), (home + "/dangling").c_str()), 0);

  struct Case {
    std::string path;
    std::optional<std::string> real;
  };
  // Traced example: home/real/../link steps into real, back up to home, then through link to
  // home/real. The last row is built with an explicit length of 6, so the NUL stays inside the
  // string; the probe must reject it rather than resolve the shorter path before it.
  const Case cases[] = {
      {home + "/link", home + "/real"},
      {home + "/link/", home + "/real"},
      {home + "/relative-link", home + "/real"},
      {home + "//real/./", home + "/real"},
      {home + "/real/../link", home + "/real"},
      {home + "/", home},
      {home + "/missing", std::nullopt},
      {home + "/dangling", std::nullopt},
      {"", std::nullopt},
      {home + std::string("/re\0al", 6), std::nullopt},
  };
  SystemFileProbe files;
  // Streams the input path into any failure message so that the failing row is named.
  for (const Case& c : cases) EXPECT_EQ(files.real_path(c.path), c.real) << c.path;
}

// Folders can be nested deeper than the system's path limit; their real
// path is still found, one component at a time.
TEST(SystemFileProbe, ListsAFolderWithoutFollowingLinksOrLeavingItsFileSystem) {
  // Lays out one entry of each kind: a real subfolder, a regular file, a symbolic link to the
  // subfolder and a FIFO.
  TempDir tmp;
  const std::string home = real(tmp.path());
  ASSERT_EQ(::mkdir((home + "/sub").c_str(), 0755), 0);
  tmp.write("file.txt", "f");
  ASSERT_EQ(::symlink((home + "/sub").c_str(), (home + "/link-to-sub").c_str()), 0);
  ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
  SystemFileProbe probe;

  auto entries = probe.list_folder(home, 100);
  ASSERT_TRUE(entries);
  std::map<std::string, bool> listed;
  // Only the real directory counts as a folder. The link is listed, but it is not followed, so it
  // is reported as a non-folder, and the FIFO is too.
  for (const auto& e : *entries) listed[e.name] = e.is_folder;
  EXPECT_EQ(listed,
            (std::map<std::string, bool>{{"fifo", false}, {"file.txt", false}, {"link-to-sub", false}, {"sub", true}}));
  // The second argument caps the entries returned: with 2, only two of the four come back, and
  // which two is left open.
  EXPECT_EQ(probe.list_folder(home, 2)->size(), 2u);
  // A link to a folder, a regular file, a FIFO and a missing path all give an empty optional
  // rather than a listing.
  EXPECT_FALSE(probe.list_folder(home + "/link-to-sub", 100)) << "a link to a folder is not listed";
  EXPECT_FALSE(probe.list_folder(home + "/file.txt", 100));
  EXPECT_FALSE(probe.list_folder(home + "/fifo", 100));
  EXPECT_FALSE(probe.list_folder(home + "/missing", 100));

  // /proc is a file system of its own below "/": listed, never a folder to enter.
  struct stat root {
  }, proc{};
  // Runs only when /proc exists and has a different device number from "/", that is, when it is a
  // mount of its own; otherwise the check is skipped without failing.
  if (::stat("/", &root) == 0 && ::stat("/proc", &proc) == 0 && root.st_dev != proc.st_dev) {
    const auto top = probe.list_folder("/", 1000);
    ASSERT_TRUE(top);
    for (const auto& e : *top) {
      if (e.name == "proc") {
        // A mount point is reported as a non-folder, so a walk through the listing never descends
        // onto another file system.
        EXPECT_FALSE(e.is_folder);
      }
    }
  }
}

// A single realpath call fails with ENAMETOOLONG for paths longer than PATH_MAX, so these
// expectations can only hold if real_path resolves the path piece by piece.
TEST(SystemFileProbe, RealPathBeyondThePathLimit) {
  SystemFileProbe files;
  TempDir tmp;
  const std::string base = real(tmp.path());
  ASSERT_EQ(::mkdir((base + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (base + "/link").c_str()), 0);

  // Built and removed through descriptors: no single call may see the whole
  // path, and the folder guard could not remove it by name.
  const std::string name(200, 'd');
  // fds[0] is the "real" folder. Each later descriptor is the next nested level, opened relative
  // to the one before it, so no call ever receives the whole path.
  std::vector<int> fds{::open((base + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The destructor also runs when an ASSERT returns early. It removes the "up" link in the deepest
  // folder, then walks back from the innermost level: it closes each descriptor and removes that
  // level by name through its parent's descriptor, since a folder must be empty before it can be
  // removed.
  struct Cleanup {
    std::vector<int>& fds;
    const std::string& name;
    ~Cleanup() {
      ::unlinkat(fds.back(), "up", 0);
      for (std::size_t i = fds.size() - 1; i > 0; --i) {
        ::close(fds[i]);
        ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
      }
      ::close(fds[0]);
    }
  } cleanup{fds, name};
  std::string chain;
  // Each step adds "/" plus 200 bytes, so 25 levels give a chain of 5025 bytes; the assertion
  // after the loop confirms this exceeds PATH_MAX.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    chain += "/" + name;
  }
  // The relative target "../../.." makes "up" in level 25 point at level 22.
  ASSERT_EQ(::symlinkat("../../..", fds.back(), "up"), 0);
  ASSERT_GT(chain.size(), static_cast<std::size_t>(PATH_MAX));

  EXPECT_EQ(files.real_path(base + "/link" + chain), base + "/real" + chain);
  // Mixes a doubled slash, ".", a ".." that leaves the deepest folder and re-enters it by name,
  // and a trailing slash; all of them must land on the same deep folder.
  EXPECT_EQ(files.real_path(base + "//link/." + chain + "/../" + name + "/"), base + "/real" + chain);
  // Drops three components of 201 bytes each: 5025 − 603 leaves 4422 bytes, i.e. 22 levels, which
  // is where the "up" link leads.
  const std::string up = chain.substr(0, chain.size() - 3 * (name.size() + 1));
  EXPECT_EQ(files.real_path(base + "/link" + chain + "/up"), base + "/real" + up);
  // A missing last component deep in the long path fails like a missing name near the top, and a
  // NUL inside a short path fails too.
  EXPECT_EQ(files.real_path(base + "/link" + chain + "/missing"), std::nullopt);
  EXPECT_EQ(files.real_path(base + "/missing"), std::nullopt);
  EXPECT_EQ(files.real_path(std::string("/tm\0p", 5)), std::nullopt);
}

// Fixture: each test gets a fresh temp folder, a probe and the default policy resolved through
// that probe, whose has_marker is under test.
class HasMarker : public ::testing::Test {
 protected:
  // Creates a subfolder of the temp folder and returns its path; a failed mkdir marks the test
  // failed without stopping it.
  std::string folder(const std::string& name) {
    const std::string f = tmp_ / name;
    EXPECT_EQ(::mkdir(f.c_str(), 0755), 0) << f;
    return f;
  }
  TempDir tmp_;
  SystemFileProbe files_;
  // This relies on files_ being declared above policy_: members are initialized in declaration
  // order, so the probe exists before resolve uses it.
  ResolvedPolicy policy_ = Policy::defaults().resolve("/h", "/h/.quellmark", files_);
};

// The cases bear out these rules. CACHEDIR.TAG counts only as a regular file whose content begins
// with the full signature; trailing lines are allowed, while 42 of its bytes or other text are
// not. pyvenv.cfg counts even when empty, or through a link to a regular file. Folders, dangling
// links and a lower-case name never count.
TEST_F(HasMarker, OnlyRegularFilesWithTheRightContentCount) {
  const std::string signature = "Signature: 8a477f597d28d172789f06886806bc55";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // given the folder
    bool expected;
  };
  // ASSERT inside a lambda returns only from the lambda, so a failed write marks the test failed
  // but the case still runs.
  const auto put = [](const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // Each case gets its own folder named after it, so one case's markers never reach another's.
  const Case cases[] = {
      {"tag-full", [&](const std::string& d) { put(d + "/CACHEDIR.TAG", signature + "\n# made by x\n"); }, true},
      {"tag-exact", [&](const std::string& d) { put(d + "/CACHEDIR.TAG", signature); }, true},
      {"tag-short", [&](const std::string& d) { put(d + "/CACHEDIR.TAG", signature.substr(0, 42)); }, false},
      {"tag-other", [&](const std::string& d) { put(d + "/CACHEDIR.TAG", "Signature: something else here, 43 b"); },
       false},
      {"tag-folder", [&](const std::string& d) { ::mkdir((d + "/CACHEDIR.TAG").c_str(), 0755); }, false},
      {"tag-lower", [&](const std::string& d) { put(d + "/cachedir.tag", signature); }, false},
      {"venv", [&](const std::string& d) { put(d + "/pyvenv.cfg", ""); }, true},
      {"venv-link",
       [&](const std::string& d) {
         // The link points at an existing regular file; the next case shows that a link leading
         // nowhere is not a marker.
         put(d + "/target.cfg", "");
         ::symlink((d + "/target.cfg").c_str(), (d + "/pyvenv.cfg").c_str());
       },
       true},
      {"venv-dangling", [&](const std::string& d) { ::symlink((d + "/none").c_str(), (d + "/pyvenv.cfg").c_str()); },
       false},
      {"venv-folder", [&](const std::string& d) { ::mkdir((d + "/pyvenv.cfg").c_str(), 0755); }, false},
      {"nothing", [](const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    const std::string dir = folder(c.name);
    c.make(dir);
    EXPECT_EQ(policy_.has_marker(dir, files_), c.expected) << c.name;
  }
  EXPECT_FALSE(policy_.has_marker(tmp_ / "missing", files_));
  // A copy with an empty marker list rejects the "venv" folder that passed above, so has_marker
  // consults only the policy's markers.
  ResolvedPolicy none = policy_;
  none.rebuildable_markers.clear();
  EXPECT_FALSE(none.has_marker(tmp_ / "venv", files_));
}

// A FIFO under a marker's name (made by the watched program, say) must never
// hang the engine: opening one for reading blocks until a writer appears.
TEST_F(HasMarker, FifoNeverBlocks) {
  const std::string dir = folder("fifo");
  const std::string tag = dir + "/CACHEDIR.TAG";
  ASSERT_EQ(::mkfifo(tag.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir + "/pyvenv.cfg").c_str(), 0644), 0);
  const std::string via_link = folder("fifo-link");
  ASSERT_EQ(::symlink(tag.c_str(), (via_link + "/CACHEDIR.TAG").c_str()), 0);

  for (const std::string& d : {dir, via_link}) {
    // has_marker runs on a thread of its own, so a blocking open can be timed out instead of
    // hanging the test run.
    auto answer = std::async(std::launch::async, [&] { return policy_.has_marker(d, files_); });
    if (answer.wait_for(testing::kPatience) != std::future_status::ready) {
      // Release the blocked reader so the test can end, then fail.
      const int fd = ::open(tag.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "has_marker blocked on a FIFO in " << d;
    }
    // get waits for the thread either way; a FIFO must never count as a marker.
    EXPECT_FALSE(answer.get()) << d;
  }
}

}  // namespace
}  // namespace quellmark
