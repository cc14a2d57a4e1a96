#include "platform/login.h"

namespace quellmark::platform {

// The owner of /dev/console is the macOS answer; no login manager to ask.
std::optional<std::vector<LoginSession>> login_sessions() { return std::nullopt; }

}  // namespace quellmark::platform
