// The control socket takes lines from processes of the console user, agents
// included, and the root service answers them: any line must get one reply
// line of JSON, a line that is no request a failure, and none may crash it.
#include "engine/service/control_socket.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellmark;
  // A service with no user logged in and no session: what every request
  // meets before the first login, and all a fuzz run may change (reload
  // only raises flags nobody reads here).
  static DaemonShared shared;

  const std::string_view line = fuzz::text_of(data, size);
  const std::string reply = answer(shared, line);
  fuzz::check(reply.find('\n') == std::string::npos, "the reply is one line");
  fuzz::check(is_valid_utf8(reply), "the reply is UTF-8");
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  fuzz::check(json.is_object() && json.contains("ok") && json["ok"].is_boolean(), "the reply is an object with ok");
  if (json["ok"] == true) fuzz::check(parse_request(line).has_value(), "a line that is no request fails");
  return 0;
}
