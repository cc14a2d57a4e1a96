/*
 * Supplies what the control socket needs when a request waits on the person's confirmation: the
 * system's asker, a copy of the state a reload is judged on, the judgement of what new settings
 * would loosen, and the words of a refusal. reload_basis copies under the state's lock,
 * judge_reload then works from that copy alone, and its loosened list feeds refusal when the
 * person declines.
 */
#include "engine/service/consent.h"

#include <fmt/format.h>

#include "base/text.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/service/settings_change.h"
#include "engine/session/config_load.h"

namespace quellmark {

namespace {

using platform::Answer;
using platform::Confirmation;

// Puts ", " between items: {"a", "b"} gives "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A confirmed answer has no reason, so it and any value outside the enum give an empty text.
std::string_view reason(Answer answer) {
  switch (answer) {
    case Answer::Confirmed: break;
    case Answer::Refused: return "your password was not accepted";
    case Answer::Dismissed: return "the password request was closed or went unanswered";
    case Answer::NoAgent: return "no password prompt (polkit agent) runs in your desktop session to ask you";
    case Answer::NoAuthority: return "the system's polkit service, which asks for your password, is not available";
  }
  return "";
}

std::string_view what_to_do(Answer answer, Confirmation what) {
  // Only letting a paused program continue is worded as "it stays paused"; every other
  // confirmation is worded as settings to apply.
  const bool paused = what == Confirmation::LetContinue;
  switch (answer) {
    case Answer::Confirmed: break;
    case Answer::Refused:
    case Answer::Dismissed:
      return paused ? "It stays paused: choose again to retry, or stop it."
                    : "To apply them, try again and enter your password.";
    case Answer::NoAgent:
      return paused ? "It stays paused: start your desktop's password prompt and choose again, or stop it."
                    : "To apply them, start your desktop's password prompt and try again.";
    case Answer::NoAuthority:
      return paused ? "It stays paused: install polkit and choose again, or stop it."
                    : "To apply them, install polkit and try again.";
  }
  return "";
}

}  // namespace

AskPerson ask_the_system() {
  return [](const platform::Asker& asker, Confirmation what) {
    platform::Consent consent = platform::ask_person(asker, what, kConsentLimit);
    // The person is told only that polkit is not available; how it failed
    // goes to the log.
    if (consent.answer == Answer::NoAuthority)
      say_line(fmt::format("could not ask for a password: {}", consent.detail));
    return consent;
  };
}

// The copy is taken under the lock, and judge_reload works on it afterwards while holding no lock.
ReloadBasis reload_basis(DaemonShared& shared) {
  return shared.state.with_lock([](const DaemonState& st) {
    ReloadBasis basis;
    // The session's folder is the user's data folder only when it bears its
    // name; otherwise it is root's own for the user.
    if (st.data && st.timeline && st.timeline == st.data_dir) basis.data = st.data;
    basis.data_dir = st.data_dir.value_or("");
    // Without a uid the owner stays none; without a usable data folder the uid stands as both ids
    // of the owner.
    if (st.uid) basis.owner = basis.data ? basis.data->owner() : Owner{*st.uid, *st.uid};
    basis.running = st.settings;
    return basis;
  });
}

JudgedReload judge_reload(const ReloadBasis& basis) {
  JudgedReload out;
  std::optional<Policy> next;
  if (basis.data) {
    Result<LoadedConfig> read = load_config_in(*basis.data, basis.data_dir, basis.owner);
    // A file that cannot be read or used leaves `next` empty but is still recorded in `config`
    // along with its failure.
    if (read) next = read->policy;
    out.config = JudgedConfig{basis.data_dir, std::move(read)};
  }
  if (!basis.running) return out;
  if (!next) {
    if (const auto last = last_working_config(copy_home_path(basis.owner))) {
      if (auto policy = Policy::from_toml(*last)) next = std::move(*policy);
    }
  }
  // The defaults stand in only without a data folder; with one whose file failed and no last
  // working copy, `next` stays empty and the single item below says everything is loosened.
  if (!next && !basis.data) next = Policy::defaults();
  out.loosened = next ? loosened(*basis.running, *next) : std::vector<std::string>{"settings Quellmark cannot use"};
  return out;
}

std::optional<std::string> refusal(const platform::Consent& consent, Confirmation what,
                                   const std::vector<std::string>& loosened) {
  if (consent.answer == Answer::Confirmed) return std::nullopt;
  if (what == Confirmation::LetContinue) {
    return fmt::format("Quellmark did not let the program continue: {}. {}", reason(consent.answer),
                       what_to_do(consent.answer, what));
  }
  // For example, Refused with loosened {"a", "b"} gives "...protect your files less (a, b), and
  // your password was not accepted. To apply them, try again and enter your password."
  return fmt::format("Quellmark kept the settings in use: the new ones protect your files less ({}), and {}. {}",
                     joined(loosened), reason(consent.answer), what_to_do(consent.answer, what));
}

}  // namespace quellmark
