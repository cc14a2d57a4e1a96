/*
 * Carries one JSON request to the background service over a Unix stream socket and brings back its
 * reply. request serializes the body, connects to socketPath_, sends it as one line and reads
 * until a chunk ends in a line feed, the peer closes, a read times out or the size cap is passed.
 * status, decide and reload each build their request on request; decide and reload wait for the
 * reply with confirmTimeout_ and judge it through expectOK, while status hands the bytes to
 * decodeStatus. Socket errors become Failure values, and only a missing socket file or a refused
 * connection marks the service as not running.
 */
#include "app/core/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "platform/programs.h"

namespace quellmark::app {

namespace {

constexpr std::string_view kNotRunning = "Quellmark's background service is not running.";

std::string system_text(int errnum) {
  char buf[256];
  // The GNU strerror_r may hand back a static string instead of filling buf.
  return strerror_r(errnum, buf, sizeof buf);
}

// ENOENT (no socket file) and ECONNREFUSED (nobody accepts) are the only codes flagged notRunning;
// any other errno, ENAMETOOLONG included, is reported with the system's own wording.
Failure unreachable(int errnum) {
  if (errnum == ENOENT || errnum == ECONNREFUSED) return Failure{std::string(kNotRunning), true};
  return Failure{fmt::format("Could not reach the background service ({}).", system_text(errnum)), false};
}

// Splits the duration into whole seconds and leftover microseconds: 1500 ms is 1500000 us, giving
// tv_sec 1 and tv_usec 500000.
timeval as_timeval(std::chrono::milliseconds timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Unchecked: a socket without time-outs still works, only less patiently.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const timeval tv = as_timeval(timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Only the receive side changes, so connect and send keep the shorter time-out.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  const timeval tv = as_timeval(timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

DaemonClient::DaemonClient() : DaemonClient(platform::program_path(platform::Program::ControlSocket), kTimeout) {}

DaemonClient::DaemonClient(std::string socketPath, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds confirmTimeout)
    : socketPath_(std::move(socketPath)), timeout_(timeout), confirmTimeout_(confirmTimeout) {}

ClientResult<std::string> DaemonClient::request(const nlohmann::ordered_json& body,
                                                std::optional<std::chrono::milliseconds> replyTimeout) const {
  std::string line;
  try {
    line = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        ClientError::codec(fmt::format("The request could not be written: {}", jsonErrorText(e.what()))));
  }
  line += '\n';

  // UniqueFd closes the socket on every return below, the early failures included.
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(Failure{"Could not open a socket.", false});
  const int fd = sock.get();
  set_timeouts(fd, timeout_);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A longer path would name another socket once cut short, so it is refused.
  if (socketPath_.size() >= sizeof addr.sun_path) return std::unexpected(unreachable(ENAMETOOLONG));
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  int rc;
  // connect is retried when a signal interrupts it; any other failure goes to unreachable with its
  // errno.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(unreachable(errno));

  // MSG_NOSIGNAL: a peer that closed early must not kill the app with SIGPIPE.
  ssize_t sent;
  do {
    sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // One send call with no loop over partial writes: a short write counts as a refusal, and so does
  // a negative return.
  if (sent != static_cast<ssize_t>(line.size())) {
    return std::unexpected(Failure{"The background service did not accept the request.", false});
  }

  if (replyTimeout) set_receive_timeout(fd, *replyTimeout);
  std::string reply;
  std::string chunk(kReadChunk, '\0');
  while (true) {
    // A return of 0 (the peer closed) or an error such as a receive time-out ends the loop and
    // keeps what has arrived so far.
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A service that never ends its line must not grow the app without
    // bound; the connection closes with the return.
    if (reply.size() + static_cast<std::size_t>(n) > kMaxReply) {
      return std::unexpected(ClientError::codec(
          fmt::format("The background service's reply could not be read: it is longer than {} MiB.", kMaxReply >> 20)));
    }
    reply.append(chunk.data(), static_cast<std::size_t>(n));
    // Only the last byte of each chunk is tested, so reading ends when a chunk happens to finish
    // on a line feed.
    if (chunk[static_cast<std::size_t>(n) - 1] == '\n') break;
  }
  if (reply.empty()) return std::unexpected(Failure{"The background service did not answer.", false});
  return reply;
}

// Decode failures pass through unchanged as the error, so a codec fault stays a codec fault.
ClientResult<void> DaemonClient::expectOK(std::string_view replyBytes) {
  auto reply = decodeReply(replyBytes);
  if (!reply) return std::unexpected(reply.error());
  if (reply->ok) return {};
  return std::unexpected(Failure{reply->error.value_or("The request was refused."), false});
}

ClientResult<DaemonStatus> DaemonClient::status() {
  auto bytes = request({{"cmd", "status"}});
  if (!bytes) return std::unexpected(bytes.error());
  return decodeStatus(*bytes);
}

ClientResult<void> DaemonClient::decide(std::int64_t trip, const std::string& choice) {
  auto bytes = request({{"cmd", "decide"}, {"trip", trip}, {"choice", choice}}, confirmTimeout_);
  if (!bytes) return std::unexpected(bytes.error());
  return expectOK(*bytes);
}

ClientResult<void> DaemonClient::reload() {
  auto bytes = request({{"cmd", "reload"}}, confirmTimeout_);
  if (!bytes) return std::unexpected(bytes.error());
  return expectOK(*bytes);
}

}  // namespace quellmark::app
