#include "engine/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "core/policy.h"
#include "engine/commands/bench.h"
#include "engine/commands/debug_parse.h"
#include "engine/commands/fake_agent.h"
#include "engine/commands/init.h"
#include "engine/commands/listing.h"
#include "engine/commands/signal_commands.h"
#include "engine/commands/snapshot.h"
#include "engine/commands/undo.h"
#include "engine/service/daemon.h"
#include "engine/session/watch.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

// `base` joined with a relative `name`: an empty base leaves the name alone,
// so an empty HOME gives a data folder relative to the working folder rather
// than one at the root.
std::string join(const std::string& base, const char* name) {
  if (base.empty()) return name;
  if (base.ends_with('/')) return base + name;
  return base + "/" + name;
}

[[noreturn]] void exit_with(const ExitRequest& req) {
  std::fwrite(req.out.data(), 1, req.out.size(), stdout);
  std::fwrite(req.err.data(), 1, req.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(req.status);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

ServeContext serve_user(uint32_t euid, const EnvLookup& env) {
  ServeContext ctx;
  std::optional<UserHome> sudo_user;
  if (euid == 0) {
    if (auto name = env("SUDO_USER"); name && is_valid_utf8(*name) && *name != "root") {
      sudo_user = user_by_name(*name);
    }
  }
  if (sudo_user) {
    ctx.user = std::move(*sudo_user);
  } else {
    ctx.user.home = env("HOME").value_or("/");
  }
  ctx.data_dir = env("QUELLMARK_DATA_DIR").value_or(join(ctx.user.home, ".quellmark"));
  return ctx;
}

Result<void> dispatch(const Cli& cli, const ServeContext& ctx) {
  // Working as root for a user, the data folder is the user's (and the
  // agent's) to write: a planted link must not redirect the database.
  const LinkPolicy links = links_for(ctx.user.owner);
  return std::visit(
      [&](const auto& cmd) -> Result<void> {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, Watch>) {
          const auto host = terminal_host();
          return watch_session(ctx.user, ctx.data_dir, cmd.config,
                               WatchFlags{cmd.observe, cmd.no_snapshots, cmd.verbose}, *host);
        } else if constexpr (std::is_same_v<T, Bench>) {
          return run_bench(cmd.files, cmd.threshold, cmd.method, cmd.keep, cmd.verbose);
        } else if constexpr (std::is_same_v<T, Trips>) {
          return run_trips(ctx.data_dir, cmd.limit, links);
        } else if constexpr (std::is_same_v<T, Timeline>) {
          return run_timeline(ctx.data_dir, cmd.limit, cmd.trip, links);
        } else if constexpr (std::is_same_v<T, Undo>) {
          return run_undo(ctx.user, ctx.data_dir, cmd.trip, cmd.dry_run);
        } else if constexpr (std::is_same_v<T, Resume>) {
          return run_resume(cmd.pid);
        } else if constexpr (std::is_same_v<T, Kill>) {
          return run_kill(cmd.pid);
        } else if constexpr (std::is_same_v<T, Snapshot>) {
          return run_snapshot(ctx.user, ctx.data_dir, cmd.config);
        } else if constexpr (std::is_same_v<T, Init>) {
          return run_init(ctx.data_dir, ctx.user.owner, cmd.force);
        } else if constexpr (std::is_same_v<T, DebugParse>) {
          return run_debug_parse(cmd.file);
        } else if constexpr (std::is_same_v<T, Daemon>) {
          return run_daemon(cmd.socket);
        } else {
          static_assert(std::is_same_v<T, FakeAgent>);
          return run_fake_agent(cmd.dir, cmd.method);
        }
      },
      cli.command);
}

Result<void> cli_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_cli(args);
  if (auto* req = std::get_if<ExitRequest>(&parsed)) exit_with(*req);
  const Cli& cli = std::get<Cli>(parsed);

  // Before any thread starts and before any text in two languages is made.
  set_current_lang(cli.lang ? lang_from_text(*cli.lang) : detect_lang());
  // Before any configuration is read or written: this system's terminals.
  add_default_boundaries(platform::system_boundaries());

  const ServeContext ctx = serve_user(static_cast<uint32_t>(::geteuid()), process_env);
  return dispatch(cli, ctx);
}

}  // namespace quellmark
