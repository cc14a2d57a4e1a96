/*
 * Runs one deletion method on a folder for the benchmark. rm and find are started as child
 * processes that share this process's streams, while loop deletes in-process through
 * delete_tree_contents.
 */
#include "engine/commands/fake_agent.h"

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/lang.h"
#include "engine/commands/bench.h"
#include "platform/programs.h"

namespace quellmark {

namespace {

// The tool shares our standard streams; how it ends is its own business.
Result<void> run_tool(const std::vector<std::string>& argv) {
  auto tool = child::Process::start(
      {.argv = argv, .in = child::Stream::Inherit, .out = child::Stream::Inherit, .err = child::Stream::Inherit});
  if (!tool) return fail(std::move(tool.error()));
  // Only a failure to start or to wait is an error; the tool's exit status is dropped.
  if (auto status = tool->wait(); !status) return fail(std::move(status.error()));
  return {};
}

}  // namespace

std::string folder_operand(const std::string& dir) {
  // For example "-x" becomes "./-x"; an absolute path cannot begin with "-", so it passes
  // unchanged.
  if (dir.starts_with('-')) return "./" + dir;
  return dir;
}

Result<void> run_fake_agent(const std::string& dir, const std::string& method) {
  using platform::Program;
  if (method == "rm") return run_tool({platform::program_path(Program::Rm), "-rf", folder_operand(dir)});
  if (method == "find") {
    return run_tool(
        {platform::program_path(Program::Find), folder_operand(dir), "-type", "f", "-exec", "rm", "{}", ";"});
  }
  if (method == "loop") return delete_tree_contents(dir);
  return fail(
      tr_format("unknown method: {} (use rm, find or loop)", "metodo sconosciuto: {} (usa rm, find o loop)", method));
}

}  // namespace quellmark
