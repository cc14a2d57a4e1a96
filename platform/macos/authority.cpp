// No authority is asked on macOS yet: Authorization Services would take
// polkit's place. Until it does, every question is answered as by a system
// without one, so that nothing the app asks for goes through unconfirmed.
#include "platform/authority.h"

namespace quellmark::platform {

const char* action_id(Confirmation what) {
  switch (what) {
    case Confirmation::LetContinue: return "org.quellmark.let-continue";
    case Confirmation::WeakerSettings: return "org.quellmark.weaker-settings";
  }
  return "";
}

std::optional<uint64_t> process_start_time(uint32_t) { return 0; }

Consent ask_person(const Asker&, Confirmation, std::chrono::seconds) {
  return {Answer::NoAuthority, "no authority to ask on this system"};
}

}  // namespace quellmark::platform
