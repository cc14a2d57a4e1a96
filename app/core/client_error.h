// What a call to the background service can end in besides its result: a
// failure written for the user (its message is shown as it stands), or a
// request or reply that the JSON layer could not handle (shown through its
// description, like any other error the platform reports).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quellmark::app {

struct Failure {
  std::string message;
  // True exactly when nothing listens at the socket path (no socket file, or
  // the connection was refused).
  bool notRunning = false;

  bool operator==(const Failure&) const = default;
};

class ClientError {
 public:
  ClientError(Failure failure) : failure_(std::move(failure)), isFailure_(true) {}  // NOLINT: implicit on purpose

  // A fault of the JSON layer, described in a whole sentence.
  static ClientError codec(std::string description) {
    ClientError e(Failure{std::move(description), false});
    e.isFailure_ = false;
    return e;
  }

  bool isFailure() const { return isFailure_; }
  bool notRunning() const { return isFailure_ && failure_.notRunning; }

  // The text the user is shown: a failure's message, or the description of
  // a codec fault.
  const std::string& text() const { return failure_.message; }

  bool operator==(const ClientError&) const = default;

 private:
  Failure failure_;
  bool isFailure_;
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace quellmark::app
