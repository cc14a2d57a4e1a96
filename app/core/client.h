// The app's side of the service's control socket. Every call opens one
// connection, writes one JSON request line, reads the reply, closes the
// connection and decodes the reply. Calls block (for at most the time-out at
// the write and at each read) and keep no state, so several may run at once
// on different threads; none may run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/core/client_error.h"
#include "app/core/wire.h"

namespace quellmark::app {

// The three requests the model makes, as an interface so the model can be
// driven by a stand-in in tests.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  virtual ClientResult<DaemonStatus> status() = 0;
  // `choice` is "resume", "kill" or "undo".
  virtual ClientResult<void> decide(std::int64_t trip, const std::string& choice) = 0;
  virtual ClientResult<void> reload() = 0;
};

class DaemonClient final : public ServiceClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{3000};
  // How long a decision or a reload may wait for its reply: the service
  // asks the person to confirm some of them with their password, and gives
  // them up to five minutes to answer.
  static constexpr std::chrono::milliseconds kConfirmTimeout{std::chrono::minutes(5) + std::chrono::seconds(30)};
  static constexpr std::size_t kReadChunk = 16384;
  // Far above the largest status the service sends (ten trips with their
  // samples, the protected folders and their backups): a longer reply is
  // refused like one that does not decode.
  static constexpr std::size_t kMaxReply = 4u << 20;

  // The service's fixed socket path.
  DaemonClient();
  // Another socket and time-outs, for tests that serve the socket themselves.
  DaemonClient(std::string socketPath, std::chrono::milliseconds timeout,
               std::chrono::milliseconds confirmTimeout = kConfirmTimeout);

  ClientResult<DaemonStatus> status() override;
  ClientResult<void> decide(std::int64_t trip, const std::string& choice) override;
  ClientResult<void> reload() override;

  // One round trip: `body` as compact JSON and a line feed out, the raw reply
  // bytes back (with or without their final line feed; a reply cut short by
  // a time-out or an early close comes back as it arrived). The reply is
  // waited for `replyTimeout` at each read (the time-out when none).
  ClientResult<std::string> request(const nlohmann::ordered_json& body,
                                    std::optional<std::chrono::milliseconds> replyTimeout = std::nullopt) const;

  // Success for a reply with "ok" true; otherwise a failure carrying the
  // reply's "error" (even an empty one), or "The request was refused.".
  static ClientResult<void> expectOK(std::string_view replyBytes);

 private:
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds confirmTimeout_;
};

}  // namespace quellmark::app
