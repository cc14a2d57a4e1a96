/*
 * Renders each sensor event variant as one line by visiting it with one lambda per alternative. A
 * spawn reuses the process record's form under its own name, and file and process events are
 * wrapped in the name of their kind.
 */
#include "engine/sensor/events.h"

#include <fmt/format.h>

namespace quellmark {

namespace {

// Merges the lambdas into one visitor: std::visit calls the one whose parameter matches the
// alternative held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string to_text(const ProcEvent& e) {
  return std::visit(Overloaded{
                        [](const SpawnEvent& s) {
                          // A spawn carries exactly the fields of a process record, in order.
                          const ProcessInfo p{
                              .pid = s.pid, .ppid = s.ppid, .pgid = s.pgid, .exe = s.exe, .args = s.args};
                          // substr drops as many leading characters as "ProcessInfo" has, 11, so
                          // "ProcessInfo { pid: 7, ... }" becomes "Spawn { pid: 7, ... }"; `fork`
                          // has no field there and so never shows.
                          return "Spawn" + to_text(p).substr(std::string_view("ProcessInfo").size());
                        },
                        [](const ExitEvent& x) { return fmt::format("Exit {{ pid: {} }}", x.pid); },
                    },
                    e);
}

std::string to_text(const SensorEvent& e) {
  return std::visit(Overloaded{
                        [](const FileEvent& f) { return "File(" + to_text(f) + ")"; },
                        [](const ProcEvent& p) { return "Proc(" + to_text(p) + ")"; },
                        [](const SensorStopped& s) {
                          std::string out = "Stopped(";
                          text_form::append_quoted(out, s.text);
                          out += ')';
                          return out;
                        },
                    },
                    e);
}

}  // namespace quellmark
