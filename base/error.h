// The engine's one error type: a message and a chain of context added on the
// way up, returned through std::expected and printed once, at the entry point.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quellmark {

// What a failure means to the callers that react to it differently; most
// errors are Other. The kind stays with the error as context is added.
enum class ErrorKind : uint8_t {
  Other,
  SensorDenied,     // the system gives the sensor no events: it lacks a privilege
  NoFolders,        // none of the protected folders exists
  DatabaseBusy,     // another connection holds the lock past the busy time-out
  DatabaseDamaged,  // the file is not a database, or its contents are malformed
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> text, Args&&... args) {
    return Error(fmt::format(text, std::forward<Args>(args)...));
  }

  // An operating-system error: the system's description and " (os error N)".
  static Error os(int errnum);
  // The same, for the errno of the call that just failed.
  static Error last_os();

  // Wraps this error in an outer message; the old message becomes a cause.
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  template <typename... Args>
  Error&& context(fmt::format_string<Args...> text, Args&&... args) && {
    return std::move(*this).context(fmt::format(text, std::forward<Args>(args)...));
  }

  Error& kind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  ErrorKind kind() const { return kind_; }

  // The outermost message.
  const std::string& message() const { return chain_.back(); }
  // The causes, outermost first (the message itself not included).
  std::vector<std::string> causes() const;
  // The OS error number when the innermost error came from the system, else 0.
  int os_code() const { return os_code_; }

  // The alternate form: message and causes joined with ": ".
  std::string alternate() const;
  // The entry point's form: the message, then "Caused by:" and the causes.
  std::string full() const;

 private:
  std::vector<std::string> chain_;  // innermost first
  int os_code_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// A message chosen at run time (a translated text, say); never formatted.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(const char* message) { return fail(std::string(message)); }
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(text, std::forward<Args>(args)...)));
}

}  // namespace quellmark
