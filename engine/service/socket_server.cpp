#include "engine/service/socket_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/text.h"
#include "base/thread.h"
#include "engine/service/control_socket.h"
#include "platform/authority.h"
#include "platform/peer.h"

namespace quellmark {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// From the connection's accept to the last byte of its reply.
constexpr auto kDeadline = 2000ms;
// Connections served at once, per kind of peer. The console user's own
// programs, the agent among them, hold no more than their share: beyond it
// a connection is closed as soon as it is accepted, so that however many
// they open, the listen queue keeps moving and root and the app find a slot.
constexpr size_t kRootSlots = 64;
constexpr size_t kAppSlots = 16;
constexpr size_t kUserSlots = 32;
// The app's group is looked up again after this long: it may be made, or
// removed, while the service runs.
constexpr auto kAppGroupAge = 5s;
constexpr size_t kReadBuffer = 8 * 1024;
constexpr size_t kMaxLine = 4096;  // line feed included
// After the system refused an accept for want of descriptors or memory: a
// listener that fails the same way at once must not be spun on.
constexpr auto kAcceptPause = 10ms;
// Connections taken per wake-up: clients that reconnect as fast as they are
// served must not keep the loop from the replies others wait for.
constexpr int kAcceptsPerPass = 16;
// A status reply younger than kFresh is given again at once. An older one
// is made anew, and the client waits for it, unless a newer one is being
// made already: then a reply younger than kServeMade is given meanwhile, so
// that a crowd of clients never waits for the thread "status", even when a
// busy machine or database slows it, while a lone client (the app asks once
// a second) gets a fresh one. Whatever this loop changes itself (a decision,
// a reload) is never answered with a reply made before it.
constexpr auto kFresh = 100ms;
constexpr auto kServeMade = 1s;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A status reply made for every ticket up to `ticket`.
struct MadeStatus {
  uint64_t ticket = 0;
  std::shared_ptr<const std::string> text;  // with its line feed
};

// The person's answer to the request of the client `client`.
struct ConsentDone {
  uint64_t client = 0;
  Request request;
  Consented consented;
};

void wake_loop(int wake) {
  const uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

// The thread "status": makes one reply for all the tickets waiting when it
// starts, so fifty clients asking at once cost one reading of the state and
// the database, and only this thread ever waits for the database.
void make_statuses(Receiver<uint64_t> asked, Sender<MadeStatus> made, UniqueFd wake,
                   std::shared_ptr<DaemonShared> shared) {
  StatusStore store;
  while (auto ticket = asked.recv()) {
    uint64_t newest = *ticket;
    while (auto more = asked.try_recv()) newest = std::max(newest, *more);
    auto text = std::make_shared<const std::string>(encode_status(collect_status(*shared, store)) + "\n");
    if (!made.send(MadeStatus{newest, std::move(text)})) return;
    wake_loop(wake.get());
  }
}

class Server {
 public:
  Server(std::shared_ptr<DaemonShared> shared, UniqueFd listener, Sender<uint64_t> ask, Receiver<MadeStatus> statuses,
         UniqueFd wake, AskPerson ask_person)
      : shared_(std::move(shared)),
        listener_(std::move(listener)),
        ask_(std::move(ask)),
        statuses_(std::move(statuses)),
        wake_(std::move(wake)),
        ask_person_(std::move(ask_person)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    auto [done_tx, done_rx] = make_channel<ConsentDone>();
    consent_done_tx_.emplace(std::move(done_tx));
    consent_done_.emplace(std::move(done_rx));
    if (!epoll_) fatal("epoll_create1");
    control(EPOLL_CTL_ADD, listener_.get(), kListenerId, EPOLLIN);
    control(EPOLL_CTL_ADD, wake_.get(), kWakeId, EPOLLIN);
  }

  [[noreturn]] void run() {
    epoll_event events[64];
    while (true) {
      const int n = ::epoll_wait(epoll_.get(), events, std::size(events), wait_ms());
      if (n < 0 && errno != EINTR) fatal("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          accept_ready();
        } else if (id == kWakeId) {
          on_wake();
        } else if (auto it = clients_.find(id); it != clients_.end()) {
          on_client(it, events[i].events);
        }
      }
      drop_expired();
      resume_accepting();
    }
  }

 private:
  // Consenting: the person is being asked; the client waits however long
  // they take, its connection slot held until they answered.
  enum class Phase { Reading, Waiting, Consenting, Writing };

  struct Client {
    UniqueFd fd;
    uint32_t uid = 0;
    Peer peer = Peer::User;
    platform::Asker asker;  // the app's process, as the person is asked about it
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    std::string in;
    std::shared_ptr<const std::string> out;
    size_t sent = 0;
    uint64_t ticket = 0;   // the status it waits for
    bool watched = false;  // registered with epoll
    uint32_t events = 0;   // what epoll watches for, when registered
  };
  using Clients = std::map<uint64_t, Client>;

  static constexpr uint64_t kListenerId = 0;
  static constexpr uint64_t kWakeId = 1;

  void control(int op, int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0) fatal("epoll_ctl");
  }

  // Most clients send their request at once and take their reply at once:
  // a client is registered with epoll only when it has to be waited for.
  void watch(Clients::iterator it, uint32_t events) {
    Client& c = it->second;
    if (c.watched ? c.events == events : events == 0) return;
    control(c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd.get(), it->first, events);
    c.watched = true;
    c.events = events;
  }

  int wait_ms() const {
    std::optional<Clock::time_point> next = accept_paused_until_;
    for (const auto& [id, client] : clients_) {
      if (client.phase == Phase::Consenting) continue;
      if (!next || client.deadline < *next) next = client.deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }

  std::optional<uint32_t> console_uid() {
    return shared_->state.with_lock([](const DaemonState& st) { return st.uid; });
  }

  std::optional<uint32_t> app_gid() {
    const auto now = Clock::now();
    if (!app_gid_at_ || now - *app_gid_at_ >= kAppGroupAge) {
      app_gid_ = app_group_id();
      app_gid_at_ = now;
    }
    return app_gid_;
  }

  size_t& slots_taken(Peer peer) { return taken_[static_cast<size_t>(peer)]; }
  static size_t slots_of(Peer peer) {
    switch (peer) {
      case Peer::Root: return kRootSlots;
      case Peer::App: return kAppSlots;
      case Peer::User: return kUserSlots;
    }
    return 0;
  }

  void listen(bool on) {
    if (on == listening_) return;
    control(EPOLL_CTL_MOD, listener_.get(), kListenerId, on ? uint32_t{EPOLLIN} : 0u);
    listening_ = on;
  }

  void accept_ready() {
    for (int taken = 0; taken < kAcceptsPerPass; ++taken) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          accept_paused_until_ = Clock::now() + kAcceptPause;
          listen(false);
        }
        return;
      }
      UniqueFd conn(fd);
      // Anyone else is not answered at all: the socket file's mode guards
      // the same, but a file handed around or re-permissioned must not let
      // another local user near a paused agent.
      // Who connected, by the credentials the kernel took at connect.
      const Result<platform::PeerCredentials> cred = platform::peer_credentials(fd);
      const std::optional<Peer> peer = cred ? peer_of(*cred, console_uid(), app_gid()) : std::nullopt;
      if (!peer || slots_taken(*peer) >= slots_of(*peer)) continue;
      ++slots_taken(*peer);
      Client client;
      client.fd = std::move(conn);
      client.uid = cred->uid;
      client.peer = *peer;
      // Taken at once, while the process that connected surely runs: a
      // process that takes its pid later is another one.
      if (*peer == Peer::App) {
        client.asker = {cred->pid, platform::process_start_time(cred->pid).value_or(0), cred->uid};
      }
      client.deadline = Clock::now() + kDeadline;
      read_request(clients_.emplace(next_id_++, std::move(client)).first);
    }
  }

  void resume_accepting() {
    if (accept_paused_until_ && Clock::now() < *accept_paused_until_) return;
    accept_paused_until_.reset();
    listen(true);
  }

  void close(Clients::iterator it) {
    --slots_taken(it->second.peer);
    clients_.erase(it);
  }

  // A client waiting for the person has no deadline of its own: the question
  // has one, and its answer closes the connection.
  void drop_expired() {
    const auto now = Clock::now();
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto next = std::next(it);
      if (it->second.phase != Phase::Consenting && it->second.deadline <= now) close(it);
      it = next;
    }
  }

  void on_client(Clients::iterator it, uint32_t events) {
    Client& c = it->second;
    switch (c.phase) {
      case Phase::Reading: return read_request(it);
      case Phase::Waiting:
        if (events & (EPOLLERR | EPOLLHUP)) close(it);
        return;
      case Phase::Consenting: return;
      case Phase::Writing: return write_reply(it);
    }
  }

  // Reads what has arrived; the request is complete at its first line feed
  // or when the client closes its sending side.
  void read_request(Clients::iterator it) {
    Client& c = it->second;
    char buf[kReadBuffer];
    while (true) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close(it);
        return watch(it, EPOLLIN | EPOLLRDHUP);
      }
      if (n == 0) break;
      if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n))) {
        c.in.append(buf, static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1);
        break;
      }
      c.in.append(buf, static_cast<size_t>(n));
      // Surely too long: no reply either way, so reading stops here.
      if (c.in.size() > kMaxLine) return close(it);
    }
    on_request(it);
  }

  void on_request(Clients::iterator it) {
    Client& c = it->second;
    if (c.in.size() > kMaxLine || !is_valid_utf8(c.in)) return close(it);
    std::string_view line(c.in);
    if (line.ends_with('\n')) line.remove_suffix(1);
    const Result<Request> request = parse_request(line);
    if (c.peer != Peer::Root && console_uid() != c.uid) return close(it);  // the console user changed meanwhile

    Handling handling = handle(*shared_, request, c.peer);
    if (auto* reply = std::get_if<std::string>(&handling)) {
      // A decision or a reload may change what the next status shows.
      if (request) changed();
      return send(it, std::make_shared<const std::string>(std::move(*reply) + "\n"));
    }
    if (auto* needs = std::get_if<NeedsPerson>(&handling)) return seek_consent_for(it, std::move(needs->request));
    const auto age = Clock::now() - made_at_;
    const bool being_made = received_ != asked_;
    if (made_ && (age < kFresh || (being_made && age < kServeMade))) return send(it, made_);
    c.phase = Phase::Waiting;
    c.ticket = ask();
    watch(it, 0);
  }

  // A ticket for a status reply made after this call.
  uint64_t ask() {
    if (!ask_.send(++asked_)) fatal("the status thread has ended");
    return asked_;
  }

  void changed() {
    made_.reset();
    changed_at_ticket_ = asked_;
  }

  // Asks the person on a thread of its own; the answer comes back through
  // consent_done_ and a wake of this loop.
  void seek_consent_for(Clients::iterator it, Request request) {
    Client& c = it->second;
    c.phase = Phase::Consenting;
    watch(it, 0);
    auto started = spawn_detached(
        "consent", [shared = shared_, done = *consent_done_tx_, wake = wake_.get(), client = it->first,
                    request = std::move(request), peer = c.peer, asker = c.asker, ask = ask_person_]() mutable {
          Consented consented = seek_consent(*shared, request, peer, asker, ask);
          // The loop, and with it the descriptor, lives as long as the process.
          if (done.send(ConsentDone{client, std::move(request), std::move(consented)})) wake_loop(wake);
        });
    if (!started) {
      const std::string why = fmt::format("Quellmark could not ask for your password: {}", started.error().message());
      send(it, std::make_shared<const std::string>(encode_reply(Reply::failure(why)) + "\n"));
    }
  }

  void on_wake() {
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    take_consents();
    take_statuses();
  }

  void take_consents() {
    while (auto done = consent_done_->try_recv()) {
      std::string reply = after_consent(*shared_, done->request, std::move(done->consented));
      changed();
      if (auto it = clients_.find(done->client); it != clients_.end()) {
        it->second.deadline = Clock::now() + kDeadline;  // for writing the reply
        send(it, std::make_shared<const std::string>(std::move(reply) + "\n"));
      }
    }
  }

  void take_statuses() {
    std::optional<MadeStatus> newest;
    while (auto made = statuses_.try_recv()) newest = std::move(made);
    if (!newest) return;
    received_ = newest->ticket;
    // Asked for after the last change this loop made: good to give again.
    if (newest->ticket > changed_at_ticket_) {
      made_ = newest->text;
      made_at_ = Clock::now();
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (it->second.phase == Phase::Waiting && it->second.ticket <= newest->ticket) send(it, newest->text);
      it = next;
    }
  }

  void send(Clients::iterator it, std::shared_ptr<const std::string> text) {
    Client& c = it->second;
    c.out = std::move(text);
    c.sent = 0;
    c.phase = Phase::Writing;
    write_reply(it);
  }

  // As much as the socket takes now; the rest when it has room again. The
  // connection is closed once it is all out, or when the client is gone.
  void write_reply(Clients::iterator it) {
    Client& c = it->second;
    while (c.sent < c.out->size()) {
      const ssize_t n = ::send(c.fd.get(), c.out->data() + c.sent, c.out->size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(it, EPOLLOUT);
        break;
      }
      c.sent += static_cast<size_t>(n);
    }
    close(it);
  }

  std::shared_ptr<DaemonShared> shared_;
  UniqueFd listener_;
  Sender<uint64_t> ask_;
  Receiver<MadeStatus> statuses_;
  UniqueFd wake_;
  AskPerson ask_person_;
  UniqueFd epoll_;
  std::optional<Sender<ConsentDone>> consent_done_tx_;
  std::optional<Receiver<ConsentDone>> consent_done_;
  Clients clients_;
  uint64_t next_id_ = 2;
  uint64_t asked_ = 0;                       // the last ticket asked for
  uint64_t received_ = 0;                    // the last ticket a reply came for
  uint64_t changed_at_ticket_ = 0;           // asked_ when this loop last changed something
  std::shared_ptr<const std::string> made_;  // the newest status reply that may be given again
  Clock::time_point made_at_;
  bool listening_ = true;
  std::optional<Clock::time_point> accept_paused_until_;
  size_t taken_[3] = {};  // slots in use, by Peer
  std::optional<uint32_t> app_gid_;
  std::optional<Clock::time_point> app_gid_at_;
};

}  // namespace

Result<void> start_control_server(std::shared_ptr<DaemonShared> shared, UniqueFd listener, AskPerson ask) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::last_os());
  UniqueFd worker_wake(::fcntl(wake.get(), F_DUPFD_CLOEXEC, 0));
  if (!worker_wake) return fail(Error::last_os());
  if (::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(Error::last_os());
  }
  auto [ask_tx, ask_rx] = make_channel<uint64_t>();
  auto [made_tx, made_rx] = make_channel<MadeStatus>();
  auto maker = spawn_detached("status", [asked = std::move(ask_rx), made = std::move(made_tx),
                                         worker_wake = std::move(worker_wake), shared]() mutable {
    make_statuses(std::move(asked), std::move(made), std::move(worker_wake), std::move(shared));
  });
  if (!maker) return maker;
  return spawn_detached("socket", [shared = std::move(shared), listener = std::move(listener),
                                   tickets = std::move(ask_tx), made = std::move(made_rx), wake = std::move(wake),
                                   ask = std::move(ask)]() mutable {
    Server(std::move(shared), std::move(listener), std::move(tickets), std::move(made), std::move(wake), std::move(ask))
        .run();
  });
}

}  // namespace quellmark
