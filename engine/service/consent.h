// The person at the screen confirming what the app asks for where it helps a
// paused program or protects less (peer_access's Access::AskPerson): the
// settings a reload would start on, judged against the running ones; the
// question to the authority, behind a seam; and the plain words of a
// refusal, which the app shows as they stand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/service/daemon_state.h"
#include "platform/authority.h"

namespace quellmark {

// How long the person has to answer: someone typing a password may take a
// while, but a question nobody answers must not hold a connection for ever.
// The app waits a little longer for its reply.
inline constexpr std::chrono::minutes kConsentLimit{5};

// Asks the person to confirm `what` for the process `asker`, and waits.
using AskPerson = std::function<platform::Consent(const platform::Asker& asker, platform::Confirmation what)>;
// The system's authority, with kConsentLimit.
AskPerson ask_the_system();

// Everything a reload is judged on, copied from the service's state.
struct ReloadBasis {
  // The user's data folder as the last session opened it; none before one
  // did, or while it cannot be used (the session then reads no config.toml).
  std::shared_ptr<const DataFolder> data;
  std::string data_dir;
  std::optional<Owner> owner;     // the console user
  std::optional<Policy> running;  // the running session's settings as written
};
ReloadBasis reload_basis(DaemonShared& shared);

// What the session a reload starts would run on, read now with the user's
// rights, and what that loosens compared with the running session. A file
// that cannot be used, or a data folder that cannot, stands for the last
// working settings the session falls back to (for the built-in defaults,
// without a data folder); with neither, no session could start, which
// loosens everything. Nothing to compare without a running session: then
// nothing is loosened, as the service would start one on this file anyway.
struct JudgedReload {
  std::optional<JudgedConfig> config;  // none without a data folder: the session reads the file itself
  std::vector<std::string> loosened;
};
JudgedReload judge_reload(const ReloadBasis& basis);

// Why a request the person was asked about is not carried out, in plain
// words that say what to do; none when they confirmed it. `loosened`: what
// the refused settings would have loosened.
std::optional<std::string> refusal(const platform::Consent& consent, platform::Confirmation what,
                                   const std::vector<std::string>& loosened = {});

}  // namespace quellmark
