// The engine's command line: the grammar of its twelve subcommands and the
// record a successful parse yields. Parsing never ends the process by itself:
// help, version and argument errors come back as an exit request, so the
// entry point decides when to print and exit and tests can look at the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/version.h"

namespace CLI {
class App;
class Formatter;
}  // namespace CLI

namespace quellmark {

inline constexpr const char* kProgramName = "quellmark";

struct Watch {
  std::optional<std::string> config;
  bool observe = false;
  bool no_snapshots = false;
  bool verbose = false;
  bool operator==(const Watch&) const = default;
};

struct Bench {
  uint64_t files = 5000;
  uint32_t threshold = 200;
  std::string method = "rm";
  bool keep = false;
  bool verbose = false;
  bool operator==(const Bench&) const = default;
};

struct Trips {
  uint64_t limit = 20;
  bool operator==(const Trips&) const = default;
};

struct Timeline {
  uint64_t limit = 50;
  std::optional<int64_t> trip;
  bool operator==(const Timeline&) const = default;
};

struct Undo {
  int64_t trip = 0;
  bool dry_run = false;
  bool operator==(const Undo&) const = default;
};

struct Resume {
  uint32_t pid = 0;
  bool operator==(const Resume&) const = default;
};

struct Kill {
  uint32_t pid = 0;
  bool operator==(const Kill&) const = default;
};

struct Snapshot {
  std::optional<std::string> config;
  bool operator==(const Snapshot&) const = default;
};

struct Init {
  bool force = false;
  bool operator==(const Init&) const = default;
};

struct DebugParse {
  std::string file;
  bool operator==(const DebugParse&) const = default;
};

struct Daemon {
  std::optional<std::string> socket;
  bool operator==(const Daemon&) const = default;
};

struct FakeAgent {
  std::string dir;
  std::string method;
  bool operator==(const FakeAgent&) const = default;
};

using CliCommand =
    std::variant<Watch, Bench, Trips, Timeline, Undo, Resume, Kill, Snapshot, Init, DebugParse, Daemon, FakeAgent>;

// The result of a successful parse.
struct Cli {
  std::optional<std::string> lang;  // the raw value of --lang, interpreted by the entry point
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// What the process should do instead of running a command: print `out` on
// standard output and `err` on standard error, then exit with `status`
// (0 after help or version, 2 after an argument error).
struct ExitRequest {
  int status = 0;
  std::string out;
  std::string err;
};

// The command-line definition with the storage its options write into. It is
// built once, used for one parse and dropped; only the `Cli` record survives.
class CliDefinition {
 public:
  // The top-level command: name, version, description, settings, --lang, and
  // the subcommands from define_subcommands.
  CliDefinition();
  ~CliDefinition();
  CliDefinition(const CliDefinition&) = delete;
  CliDefinition& operator=(const CliDefinition&) = delete;

  // Parses the arguments that follow the program path.
  std::variant<Cli, ExitRequest> parse(const std::vector<std::string>& args);

  // One subcommand: its parser node, the --lang it accepts after its name and
  // how to take its record out once parsing is done.
  struct Subcommand;

 private:
  friend void define_subcommands(CliDefinition& def);

  ExitRequest help_request() const;
  ExitRequest error_request(const std::string& message) const;

  std::unique_ptr<CLI::App> app_;
  std::shared_ptr<CLI::Formatter> formatter_;
  std::optional<std::string> top_lang_;
  std::vector<std::unique_ptr<Subcommand>> subcommands_;
  CLI::App* help_command_ = nullptr;
  std::string help_topic_;
};

// Adds the twelve subcommands, in the order of the help listing, and the
// `help` subcommand after them.
void define_subcommands(CliDefinition& def);

// Builds the definition and parses `args` (argv[1..]) against it.
std::variant<Cli, ExitRequest> parse_cli(const std::vector<std::string>& args);

}  // namespace quellmark
