#include "engine/commands/signal_commands.h"

#include <signal.h>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/signals.h"
#include "platform/process_hold.h"

namespace quellmark {

namespace {

// Pids above INT_MAX are refused as protected too: handed to the signal call
// they would turn negative and address a process group or every process.
Result<void> signal_one(uint32_t pid, int sig, std::string failed, std::string_view done) {
  // Checked here first so the refusal reads in the user's language.
  if (!signal_allowed(pid)) return fail(Error(tr("protected process", "processo protetto")).context(std::move(failed)));
  if (auto sent = send_signal(pid, sig); !sent) return fail(std::move(sent.error()).context(std::move(failed)));
  fmt::print("{}\n", done);
  return {};
}

}  // namespace

Result<void> run_resume(uint32_t pid) {
  // A process the running engine holds would go on being held: said, not
  // pretended otherwise.
  if (const auto process = platform::ProcessHandle::open(pid);
      process && platform::ProcessHold::held_by_an_engine(*process)) {
    return fail(Error(tr_format("process {} is held by the Quellmark session that paused it: decide there "
                                "(its prompt or the app)",
                                "il processo {} è trattenuto dalla sessione di Quellmark che l'ha messo in pausa: "
                                "decidi lì (il suo prompt o l'app)",
                                pid))
                    .context(tr_format("could not resume {}", "impossibile riprendere {}", pid)));
  }
  return signal_one(pid, SIGCONT, tr_format("could not resume {}", "impossibile riprendere {}", pid),
                    tr_format("Process {} resumed.", "Processo {} ripreso.", pid));
}

Result<void> run_kill(uint32_t pid) {
  return signal_one(pid, SIGKILL, tr_format("could not stop {}", "impossibile terminare {}", pid),
                    tr_format("Process {} stopped.", "Processo {} terminato.", pid));
}

}  // namespace quellmark
