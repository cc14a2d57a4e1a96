/*
 * Shows each trip on a terminal and asks for a decision on it. prompt_loop takes notices from the
 * loop's channel, prints the banner from trip_banner, and for an enforced trip reads answers until
 * one maps to a Choice, then sends it back as a Decide control. An observe-mode notice is only
 * shown. The loop ends when the trip channel closes or a decision can no longer be sent.
 */
#include "engine/session/prompt.h"

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/policy.h"

namespace quellmark {

namespace {

// At most four samples are shown, newest first.
constexpr size_t kShownSamples = 4;

// One line of input; nothing at end of input, on a read error or on text
// that is not UTF-8 (all of which leave the processes paused).
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c;
  // Reads byte by byte up to a newline, which is not kept; a last line without one is still
  // returned.
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  // Nothing at all before EOF, or a read error even after some text, gives nullopt.
  if (c == EOF && (line.empty() || std::ferror(in))) return std::nullopt;
  if (!is_valid_utf8(line)) return std::nullopt;
  return line;
}

// The choice of an answer; nothing when the question must be asked again.
std::optional<Choice> choice_of(const std::optional<std::string>& line) {
  // No line counts as Leave, so end of input does not make the question repeat forever.
  if (!line) return Choice::Leave;
  std::string answer(trim(*line));
  // ASCII-only lowercasing, so "R" and " r " both give Resume; anything unknown, such as "yes",
  // asks again.
  for (char& ch : answer) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (answer.empty() || answer == "p") return Choice::Leave;
  if (answer == "r") return Choice::Resume;
  if (answer == "k") return Choice::Kill;
  if (answer == "u") return Choice::Undo;
  return std::nullopt;
}

const char* reply(Choice c) {
  switch (c) {
    case Choice::Resume: return tr("Resumed.", "Ripreso.");
    case Choice::Kill: return tr("Stopped.", "Terminato.");
    case Choice::Undo: return tr("Stopped. Undoing its changes…", "Terminato. Annullamento in corso…");
    case Choice::Leave: break;
  }
  // Leave, and any value the switch does not name, get the message naming the commands for later.
  return tr("Left paused. Later: quellmark resume <pid> or quellmark undo <trip>.",
            "Lasciato in pausa. Più tardi: quellmark resume <pid> oppure quellmark undo <intervento>.");
}

// "claude (pid 4711), rm (pid 4790)"; names come from the agent's own
// processes and are shown escaped.
std::string would_pause_text(const std::vector<NamedPid>& processes) {
  if (processes.empty()) return tr("none (already ended)", "nessuno (già terminati)");
  std::string out;
  for (const NamedPid& p : processes) {
    if (!out.empty()) out += ", ";
    const std::string command = terminal_text(p.command);
    // A command that escapes to nothing is shown as "unknown".
    out += fmt::format("{} (pid {})", command.empty() ? tr("unknown", "sconosciuto") : command, p.pid);
  }
  return out;
}

}  // namespace

std::string trip_banner(const TripNotice& notice) {
  const Trip& trip = notice.trip;
  std::string out = "\n";
  out += tr_format("!! QUELLMARK · trip {}", "!! QUELLMARK · intervento {}", notice.id) + "\n";
  // Any reason other than MassDelete is described as moving or renaming.
  const char* what = trip.reason == TripReason::MassDelete
                         ? tr("is deleting files in bulk", "sta cancellando file in massa")
                         : tr("is moving or renaming files in bulk", "sta spostando o rinominando file in massa");
  // The label, the command and the paths come from the agent's own process
  // and files: shown escaped, they cannot drive root's terminal.
  out += fmt::format("   {} (pid {}) {}\n", terminal_text(trip.actor.label), trip.actor.pid, what);
  std::string command = terminal_text(policy::basename(trip.process.exe));
  if (command.empty()) command = tr("unknown", "sconosciuto");
  out += tr_format("   {} operations in {} s · command: {} (pid {})", "   {} operazioni in {} s · comando: {} (pid {})",
                   trip.count, trip.window_secs, command, trip.process.pid) +
         "\n";
  for (size_t shown = 0; shown < kShownSamples && shown < trip.samples.size(); ++shown) {
    // Indexed from the end: with 6 samples, the ones shown are 5, 4, 3 and 2.
    out += "     - " + terminal_text(trip.samples[trip.samples.size() - 1 - shown]) + "\n";
  }
  if (notice.enforced) {
    std::string pids = join_pids(notice.paused);
    // With nothing paused, "already ended" only when nothing runs either; otherwise just "none".
    if (pids.empty()) {
      pids = notice.running.empty() ? tr("none (already ended)", "nessuno (già terminati)") : tr("none", "nessuno");
    }
    out += tr_format("   Paused: {}", "   In pausa: {}", pids) + "\n";
    if (!notice.running.empty()) {
      out += tr_format("   Running again, could not be stopped: {}",
                       "   Di nuovo in esecuzione, impossibile fermarli: {}", join_pids(notice.running)) +
             "\n";
    }
  } else {
    out += tr_format("   Observe mode: no process was paused; protect mode would pause: {}",
                     "   Modalità osservazione: nessun processo è stato fermato; la modalità protezione fermerebbe: {}",
                     would_pause_text(notice.would_pause)) +
           "\n";
  }
  return out;
}

void prompt_loop(Receiver<TripNotice> trips, Sender<Control> decisions, std::FILE* in, std::FILE* out) {
  while (auto notice = trips.recv()) {
    std::fputs(trip_banner(*notice).c_str(), out);
    std::fflush(out);
    // Observe-mode trips paused nothing, so there is nothing to decide.
    if (!notice->enforced) continue;
    std::optional<Choice> choice;
    while (!choice) {
      std::fputs(tr("   [r] resume  [k] stop it  [u] stop it and undo its changes  [p] leave paused > ",
                    "   [r] riprendi  [k] termina  [u] termina e annulla le modifiche  [p] lascia in pausa > "),
                 out);
      std::fflush(out);
      choice = choice_of(read_line(in));
    }
    std::fprintf(out, "   %s\n", reply(*choice));
    std::fflush(out);
    // A failed send means the loop's receiver is gone, so prompting stops.
    if (!decisions.send(Control{Decide{notice->id, *choice}})) return;
  }
}

void prompt_loop(Receiver<TripNotice> trips, Sender<Control> decisions) {
  // Banners and questions go to stderr, answers come from stdin.
  prompt_loop(std::move(trips), std::move(decisions), stdin, stderr);
}

}  // namespace quellmark
