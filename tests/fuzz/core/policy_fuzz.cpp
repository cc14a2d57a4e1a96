// config.toml is written by the user, and so by any agent running as the
// user: reading it must never crash the root engine, what `init` would write
// for the policy read must read back the same, and the resolved form must
// answer the questions of every file event.
#include "core/file_probe.h"
#include "core/policy.h"
#include "tests/fuzz/check.h"

namespace {

using namespace quellmark;

// A home folder that does not exist, so that "~" entries keep their
// spelling whatever the machine holds.
constexpr std::string_view kHome = "/nonexistent-home/ann";
constexpr std::string_view kDataDir = "/nonexistent-home/ann/.quellmark";

// A file system where nothing exists: the configuration's own entries are
// what is fuzzed, not the machine's folders.
class NoFiles : public FileProbe {
 public:
  std::optional<std::string> real_path(const std::string&) override { return std::nullopt; }
  bool is_regular_file(const std::string&) override { return false; }
  std::optional<std::string> read_head(const std::string&, std::size_t) override { return std::nullopt; }
  std::optional<std::vector<FolderEntry>> list_folder(const std::string&, std::size_t) override { return std::nullopt; }
  bool only_root_can_change(const std::string&) override { return false; }
};

ResolvedPolicy resolve(const Policy& policy) {
  NoFiles files;
  return policy.resolve(kHome, kDataDir, files);
}

// The questions a file event asks, about paths made from the policy's own
// entries so that the answers can come out either way.
void ask(const ResolvedPolicy& resolved, const Policy& config) {
  std::vector<std::string> paths{"/", "", "relative/x", std::string(kHome) + "/src/a.rs"};
  for (const std::string& root : resolved.protected_) {
    paths.push_back(root + "/src/main.rs");
    for (const std::string& name : config.scope.ignore_dir_names) paths.push_back(root + "/" + name + "/x");
  }
  for (const std::string& ignored : resolved.ignore_paths) paths.push_back(ignored + "/x");
  for (const std::string& path : paths) {
    const bool in_scope = resolved.in_scope(path);
    fuzz::check(!in_scope || resolved.root_of(path) != nullptr, "a path in scope has a root");
    (void)resolved.is_git_internal("/usr/bin/git", path);
  }
  for (const auto* names : {&config.actors.agents, &config.actors.trusted, &config.actors.recoverable_commands}) {
    for (const std::string& name : *names) {
      (void)resolved.is_trusted("/usr/bin/" + name);
      (void)resolved.wants_args(name);
      ProcessInfo process{.pid = 2, .ppid = 1, .pgid = 2, .exe = "/usr/bin/" + name, .args = name + " -C x " + name};
      (void)resolved.is_recoverable(process);
      // git given the configured words, read as git reads its options
      ProcessInfo git{.pid = 2, .ppid = 1, .pgid = 2, .exe = "/usr/bin/git", .args = "git " + name};
      (void)resolved.is_recoverable(git);
      (void)policy::subcommand(name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Result<Policy> policy = Policy::from_toml(fuzz::text_of(data, size));
  if (!policy) {
    fuzz::check(policy.error().message().starts_with("TOML parse error"), "every reading error says where");
    return 0;
  }
  const std::string written = policy->to_toml();
  if (!written.empty()) {
    const Result<Policy> again = Policy::from_toml(written);
    fuzz::check(again.has_value(), "what init writes reads back");
    fuzz::check(*again == *policy, "what init writes reads back as the same policy");
  }
  ask(resolve(*policy), *policy);
  return 0;
}
