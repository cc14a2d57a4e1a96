#include "engine/commands/signal_commands.h"

#include <signal.h>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/signals.h"

namespace quellmark {

namespace {

// Pids above INT_MAX are refused as protected too: handed to the signal call
// they would turn negative and address a process group or every process.
Result<void> signal_one(uint32_t pid, int sig, const char* failed_en, const char* failed_it, const char* done_en,
                        const char* done_it) {
  const auto failed = [&] { return fmt::format(fmt::runtime(tr(failed_en, failed_it)), pid); };
  // Checked here first so the refusal reads in the user's language.
  if (!signal_allowed(pid)) return fail(Error(tr("protected process", "processo protetto")).context(failed()));
  if (auto sent = send_signal(pid, sig); !sent) return fail(std::move(sent.error()).context(failed()));
  fmt::print("{}\n", fmt::format(fmt::runtime(tr(done_en, done_it)), pid));
  return {};
}

}  // namespace

Result<void> run_resume(uint32_t pid) {
  return signal_one(pid, SIGCONT, "could not resume {}", "impossibile riprendere {}", "Process {} resumed.",
                    "Processo {} ripreso.");
}

Result<void> run_kill(uint32_t pid) {
  return signal_one(pid, SIGKILL, "could not stop {}", "impossibile terminare {}", "Process {} stopped.",
                    "Processo {} terminato.");
}

}  // namespace quellmark
