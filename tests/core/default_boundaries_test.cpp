// A program of its own: the list of default boundaries is process-wide.
#include <gtest/gtest.h>

#include "core/policy.h"
#include "core/tree.h"
#include "tests/core/fake_files.h"

namespace quellmark {
namespace {

class NoSource : public ProcSource {
 public:
  std::optional<ProcNode> lookup(uint32_t) override { return std::nullopt; }
};

// A system's own terminals join the built-in boundaries wherever the
// defaults are used: a Policy made afterwards, `init`'s text, a
// configuration without the key; a configuration that names its own list
// keeps it. A person's rm in a desktop terminal then has the shell as its
// actor, not the terminal's server with every window of it.
TEST(DefaultBoundaries, ASystemsTerminalsJoinTheBuiltInList) {
  const std::vector<std::string> builtin = Actors().boundaries;
  ASSERT_EQ(builtin.size(), 13u);
  add_default_boundaries({"gnome-terminal-server", "konsole", "launchd"});  // launchd is known already

  std::vector<std::string> expected = builtin;
  expected.insert(expected.end(), {"gnome-terminal-server", "konsole"});
  EXPECT_EQ(Actors().boundaries, expected);
  EXPECT_EQ(Policy::defaults().actors.boundaries, expected);
  auto read = Policy::from_toml("");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->actors.boundaries, expected);
  auto own = Policy::from_toml("[actors]\nboundaries = [\"tmux\"]\n");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->actors.boundaries, std::vector<std::string>{"tmux"});
  auto again = Policy::from_toml(Policy::defaults().to_toml());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->actors.boundaries, expected);

  testing::FakeFiles files;
  const ResolvedPolicy policy = Policy::defaults().resolve("/nonexistent-home", "/nonexistent-home/.quellmark", files);
  ProcessTree tree(50, 50);
  tree.upsert(1, ProcNode{"/usr/lib/systemd/systemd", std::nullopt, std::nullopt, 1});
  tree.upsert(900, ProcNode{"/usr/lib/systemd/systemd", std::nullopt, 1, 900});
  tree.upsert(1000, ProcNode{"/usr/libexec/gnome-terminal-server", std::nullopt, 900, 1000});
  tree.upsert(1100, ProcNode{"/usr/bin/bash", std::nullopt, 1000, 1100});
  tree.upsert(1200, ProcNode{"/usr/bin/rm", std::string("rm -rf proj"), 1100, 1200});
  NoSource source;
  const Actor actor = tree.resolve(1200, policy, source);
  EXPECT_EQ(actor.pid, 1100u);
  EXPECT_EQ(actor.label, "bash");
}

}  // namespace
}  // namespace quellmark
