/*
 * Opens a netlink connector socket subscribed to the kernel's process events and turns the
 * datagrams it receives into fork, exec and exit records. open() creates and binds the socket,
 * sends the listen request and checks the kernel's acknowledgement before handing the watch back.
 * drain() then reads queued datagrams into the buffer sized by open() and passes each one from the
 * kernel to decode_proc_messages, which appends records to the caller's vector.
 */
#include "platform/linux/eslogger/proc_watch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quellmark::linux_sensor {

namespace {

// Bursts of process starts (a build, `find -exec`) must not overrun it.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
// The size of the one receive buffer; each recv reads at most this many bytes of a datagram.
constexpr size_t kDatagram = 64 * 1024;

// The error of the subscription's acknowledgement, 0 when it was accepted or
// has not arrived. Events read on the way are from before the sensor began.
int subscription_error(int fd, std::vector<char>& buffer) {
  while (true) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes or an empty queue (EAGAIN on the non-blocking read) both count as "no refusal
    // yet".
    if (n <= 0) return 0;
    const size_t len = static_cast<size_t>(n);
    // A datagram too short to hold a whole proc_event is skipped, not parsed.
    if (len < NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_event)) continue;
    proc_event ev;
    std::memcpy(&ev, buffer.data() + NLMSG_HDRLEN + sizeof(cn_msg), sizeof ev);
    // The acknowledgement is the event of kind NONE, whose ack.err holds the kernel's answer; any
    // other event is read and discarded.
    if (ev.what == proc_event::PROC_EVENT_NONE) return static_cast<int>(ev.event_data.ack.err);
  }
}

}  // namespace

void decode_proc_messages(const char* buf, size_t len, std::vector<ProcRecord>& out) {
  size_t off = 0;
  while (len - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf + off, sizeof h);
    // A length below the header or past the bytes left means the rest cannot be trusted, so
    // decoding of the datagram stops there.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
    const char* data = buf + off + NLMSG_HDRLEN;
    const size_t data_len = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN);
    // The offset moves on before any filtering, so each `continue` below goes to the next message
    // in the datagram.
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_NOOP) continue;
    cn_msg msg;
    if (data_len < sizeof msg) continue;
    std::memcpy(&msg, data, sizeof msg);
    if (msg.id.idx != CN_IDX_PROC || msg.id.val != CN_VAL_PROC) continue;
    proc_event ev;
    // Both the bytes received and the connector's own length must cover a whole proc_event.
    if (data_len - sizeof msg < sizeof ev || msg.len < sizeof ev) continue;
    std::memcpy(&ev, data + sizeof msg, sizeof ev);
    const uint64_t at = ev.timestamp_ns;
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK:
        // A thread shares its process's tgid, so only a fork whose child is its own group leader
        // is a new process: a thread 105 in process 100 gives 105 != 100 and is dropped.
        if (ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid) {
          out.push_back(ProcRecord{.kind = ProcRecord::Kind::Fork,
                                   .pid = static_cast<uint32_t>(ev.event_data.fork.child_tgid),
                                   .parent = static_cast<uint32_t>(ev.event_data.fork.parent_tgid),
                                   .at_ns = at});
        }
        break;
      case proc_event::PROC_EVENT_EXEC:
        // An exec carries no parent, so 0 stands in its place.
        out.push_back(ProcRecord{.kind = ProcRecord::Kind::Exec,
                                 .pid = static_cast<uint32_t>(ev.event_data.exec.process_tgid),
                                 .parent = 0,
                                 .at_ns = at});
        break;
      case proc_event::PROC_EVENT_EXIT:
        if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid) {
          out.push_back(ProcRecord{.kind = ProcRecord::Kind::Exit,
                                   .pid = static_cast<uint32_t>(ev.event_data.exit.process_tgid),
                                   .parent = 0,
                                   .at_ns = at});
        }
        break;
      default: break;
    }
  }
}

Result<ProcWatch> ProcWatch::open() {
  ProcWatch w;
  w.fd_.reset(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!w.fd_) return fail(Error::last_os().context("cannot watch process events"));
  int size = kReceiveBuffer;
  // Raising the buffer past the system limit needs privilege; without it the ordinary option,
  // which the kernel caps, is tried and its result ignored.
  if (setsockopt(w.fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(w.fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (bind(w.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::last_os().context("cannot watch process events"));
  }

  // nlmsghdr, cn_msg, then the operation, packed one after the other.
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  char listen[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)] = {};
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
  // A single self-contained message, so it is marked as the last of its kind.
  header.nlmsg_type = NLMSG_DONE;
  cn_msg msg{};
  msg.id.idx = CN_IDX_PROC;
  msg.id.val = CN_VAL_PROC;
  msg.len = sizeof op;
  std::memcpy(listen, &header, sizeof header);
  std::memcpy(listen + NLMSG_HDRLEN, &msg, sizeof msg);
  std::memcpy(listen + NLMSG_HDRLEN + sizeof msg, &op, sizeof op);
  if (send(w.fd_.get(), listen, header.nlmsg_len, 0) < 0) {
    return fail(Error::last_os().context("cannot watch process events"));
  }
  // The buffer must be sized before subscription_error, which reads into it.
  w.buffer_.resize(kDatagram);
  // The kernel answers the subscription at once; a refusal arrives as an
  // acknowledgement carrying the error, not as a failed send.
  if (const int refused = subscription_error(w.fd_.get(), w.buffer_); refused != 0) {
    return fail(Error::os(refused).context("cannot watch process events"));
  }
  return w;
}

Result<bool> ProcWatch::drain(std::vector<ProcRecord>& out, uint64_t& overruns, size_t limit) {
  // Retries after EINTR or ENOBUFS use up one of the `limit` reads too.
  for (size_t i = 0; i < limit; ++i) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd_.get(), buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue emptied before the limit: false tells the caller nothing more waits.
      if (errno == EAGAIN) return false;
      if (errno == ENOBUFS) {
        ++overruns;
        continue;
      }
      return fail(Error::last_os().context("cannot read process events"));
    }
    // Only the kernel speaks for processes.
    if (from_len != sizeof from || from.nl_pid != 0) continue;
    decode_proc_messages(buffer_.data(), static_cast<size_t>(n), out);
  }
  return true;
}

}  // namespace quellmark::linux_sensor
