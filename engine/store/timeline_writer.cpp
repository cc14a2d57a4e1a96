#include "engine/store/timeline_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace quellmark {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The batching of the timeline: a commit per 500 rows or per 300 ms.
constexpr size_t kBatchRows = 500;
constexpr auto kBatchEvery = 300ms;
// Events gathered on the runtime loop's side before they go over at once.
constexpr size_t kHandOverRows = 256;
// One transaction never grows past this, so a long backlog is written in
// pieces and a failure costs one piece's retry.
constexpr size_t kMaxRowsPerCommit = 5000;
// The first open may wait longer: the session has not started judging yet.
constexpr auto kFirstOpenBusyTimeout = 2000ms;

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Creates the three files of a new database for `owner` before SQLite opens
// them: made exclusively, never through a link, and handed over by their
// descriptor, so that nothing planted under one of the names is ever given
// away. A name that exists meanwhile is left alone.
void create_owned(const std::string& db_path, const std::optional<Owner>& owner) {
  if (!owner) return;
  const std::filesystem::path path(db_path);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path.filename().string() + suffix;
    const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) (void)::fchown(fd.get(), owner->uid, owner->gid);
  }
}

}  // namespace

class TimelineWriter::Thread {
 public:
  Thread(Options options, std::shared_ptr<TimelineHealth> health, Result<Store> store, Receiver<Message> rx,
         std::shared_ptr<Guarded<Finished>> finished)
      : options_(std::move(options)), health_(std::move(health)), rx_(std::move(rx)), finished_(std::move(finished)) {
    if (store) {
      store_ = std::move(*store);
    } else {
      failed(store.error());
    }
  }

  void run() {
    while (true) {
      const auto now = Clock::now();
      const auto wake = next_wake(now);
      RecvStatus status = RecvStatus::Value;
      if (!closing_) {
        auto message = rx_.recv_for(wake > now ? wake - now : Clock::duration::zero(), &status);
        if (message) take(std::move(*message));
        while (auto more = rx_.try_recv()) take(std::move(*more));
      }
      if (write_due(Clock::now())) attempt();
      if (closing_ && (queue_.empty() || Clock::now() >= closing_->deadline)) break;
      if (closing_ && failing_) std::this_thread::sleep_until(std::min(next_try_, closing_->deadline));
      // A writer whose owner vanished without closing ends like a closed one.
      if (status == RecvStatus::Closed && !closing_) closing_ = Close{Clock::now()};
    }
    end();
  }

  // Opens the database, setting a damaged one aside and starting afresh.
  // Also used on the owner's thread before this one starts.
  static Result<Store> open(const Options& options, TimelineHealth& health, std::chrono::milliseconds busy_timeout) {
    auto store = Store::open(options.db_path, options.links, busy_timeout);
    if (!store && store.error().kind() == ErrorKind::DatabaseDamaged && set_aside(options, health, store.error())) {
      store = Store::open(options.db_path, options.links, busy_timeout);
    }
    return store;
  }

 private:
  struct Item {
    // A run of events, a trip, a status change or a barrier.
    std::variant<std::vector<EventRow>, TripRow, StatusChange, Barrier> what;
  };

  static bool set_aside(const Options& options, TimelineHealth& health, const Error& damage) {
    auto aside = move_aside_damaged(options.db_path);
    if (!aside) {
      say(tr_format("Warning: the timeline database is damaged ({}) and cannot be moved aside: {}",
                    "Attenzione: il database della cronologia è danneggiato ({}) e non si può spostare: {}",
                    damage.message(), aside.error().alternate()));
      return false;
    }
    create_owned(options.db_path, options.owner);
    say(tr_format("Warning: the timeline database was damaged ({}): it is kept as {} and a new one was started.",
                  "Attenzione: il database della cronologia era danneggiato ({}): è conservato come {} e ne è "
                  "stato avviato uno nuovo.",
                  damage.message(), *aside));
    health.moved_aside.with_lock([&](std::optional<std::string>& kept) { kept = *aside; });
    return true;
  }

  void take(Message message) {
    if (auto* events = std::get_if<std::vector<EventRow>>(&message)) {
      if (events->empty()) return;
      for (EventRow& row : *events) make_row_text(row);
      events_waiting_ += events->size();
      queue_.push_back(Item{std::move(*events)});
      keep_bound();
    } else if (auto* trip = std::get_if<TripRow>(&message)) {
      queue_.push_back(Item{std::move(*trip)});
      ++others_waiting_;
      urgent_ = true;
    } else if (auto* change = std::get_if<StatusChange>(&message)) {
      queue_.push_back(Item{*change});
      ++others_waiting_;
      urgent_ = true;
    } else if (auto* barrier = std::get_if<Barrier>(&message)) {
      queue_.push_back(Item{std::move(*barrier)});
      ++others_waiting_;
      urgent_ = true;
    } else {
      closing_ = std::get<Close>(message);
    }
    publish_waiting();
  }

  // The oldest events go first; trips, status changes and barriers stay.
  void keep_bound() {
    if (events_waiting_ <= options_.max_waiting_events) return;
    size_t excess = events_waiting_ - options_.max_waiting_events;
    for (Item& item : queue_) {
      if (excess == 0) break;
      auto* events = std::get_if<std::vector<EventRow>>(&item.what);
      if (!events || events->empty()) continue;
      const size_t n = std::min(excess, events->size());
      events->erase(events->begin(), events->begin() + static_cast<std::ptrdiff_t>(n));
      events_waiting_ -= n;
      excess -= n;
      health_->events_dropped.fetch_add(n, std::memory_order_relaxed);
    }
    std::erase_if(queue_, [](const Item& item) {
      const auto* events = std::get_if<std::vector<EventRow>>(&item.what);
      return events && events->empty();
    });
  }

  Clock::time_point next_wake(Clock::time_point now) const {
    if (failing_) return next_try_;
    if (queue_.empty()) return now + 1h;
    if (urgent_ || events_waiting_ >= kBatchRows) return now;
    return last_write_ + kBatchEvery;
  }

  bool write_due(Clock::time_point now) const {
    if (queue_.empty()) return false;
    if (failing_ && now < next_try_) return false;
    return closing_ || urgent_ || events_waiting_ >= kBatchRows || now - last_write_ > kBatchEvery || failing_;
  }

  void attempt() {
    last_write_ = Clock::now();
    while (!queue_.empty()) {
      // Everything before a barrier at the front is written: it needs no database.
      if (auto* barrier = std::get_if<Barrier>(&queue_.front().what)) {
        Barrier done = std::move(*barrier);
        queue_.pop_front();
        --others_waiting_;
        done.then(stored_id(done.tag));
        continue;
      }
      if (!store_) {
        auto opened = open(options_, *health_, options_.busy_timeout);
        if (!opened) return failed(opened.error());
        store_ = std::move(*opened);
      }
      size_t items = 0;
      if (auto r = write_some(items); !r) return failed(r.error());
      size_t events = 0;
      for (size_t i = 0; i < items; ++i) {
        if (auto* run = std::get_if<std::vector<EventRow>>(&queue_.front().what)) {
          events += run->size();
        } else {
          --others_waiting_;
        }
        queue_.pop_front();
      }
      events_waiting_ -= events;
      publish_waiting();
    }
    urgent_ = false;
    recovered();
  }

  // One transaction over the items at the front, up to a barrier or the
  // size of one commit; `items` is how many it covered.
  Result<void> write_some(size_t& items) {
    Store& store = *store_;
    if (auto r = store.begin(); !r) return r;
    Result<void> written;
    size_t rows = 0;
    for (Item& item : queue_) {
      if (std::holds_alternative<Barrier>(item.what) || (rows >= kMaxRowsPerCommit && items > 0)) break;
      if (auto* events = std::get_if<std::vector<EventRow>>(&item.what)) {
        written = store.insert_events(*events);
        rows += events->size();
      } else if (auto* trip = std::get_if<TripRow>(&item.what)) {
        written = insert_trip(store, *trip);
        ++rows;
      } else {
        const auto& change = std::get<StatusChange>(item.what);
        written = store.set_trip_status(stored_id(change.id), change.status);
        ++rows;
      }
      if (!written) break;
      ++items;
    }
    if (written) written = store.commit();
    if (!written) {
      store.rollback();
      items = 0;
    }
    return written;
  }

  // Another session may have stored a trip under the same id since this one
  // started counting (two sessions on one database, or a database that could
  // not be read at the start): the row then goes under the next free id.
  Result<void> insert_trip(Store& store, TripRow& row) {
    auto existing = store.trip_by_id(row.id);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) {
      auto max = store.max_trip_id();
      if (!max) return fail(std::move(max.error()));
      const int64_t given = given_id(row.id);
      moved_ids_[given] = *max + 1;
      say(tr_format("Warning: trip {} is stored in the timeline as trip {} (its number was taken).",
                    "Attenzione: l'intervento {} è registrato nella cronologia come intervento {} (il suo numero "
                    "era già usato).",
                    given, *max + 1));
      row.id = *max + 1;
    }
    return store.insert_trip_with_id(row);
  }

  int64_t stored_id(int64_t given) const {
    auto it = moved_ids_.find(given);
    return it == moved_ids_.end() ? given : it->second;
  }
  int64_t given_id(int64_t stored) const {
    for (const auto& [given, now] : moved_ids_) {
      if (now == stored) return given;
    }
    return stored;
  }

  void failed(const Error& error) {
    next_try_ = Clock::now() + options_.retry_every;
    if (error.kind() == ErrorKind::DatabaseDamaged && store_) {
      // The connection goes first: the files are renamed under it otherwise.
      store_.reset();
      if (set_aside(options_, *health_, error)) next_try_ = Clock::now();
    } else if (error.kind() != ErrorKind::DatabaseBusy) {
      // A file removed or replaced under an open connection is never
      // written again through it: the next attempt opens the path anew.
      store_.reset();
    }
    const std::string problem = error.message();
    health_->problem.with_lock([&](std::string& p) { p = problem; });
    if (!failing_) {
      say(tr_format("Warning: the timeline cannot be written ({}): protection goes on and the events wait in memory.",
                    "Attenzione: la cronologia non si può scrivere ({}): la protezione continua e gli eventi "
                    "attendono in memoria.",
                    problem));
    }
    failing_ = true;
    health_->degraded.store(true);
  }

  void recovered() {
    if (!failing_) return;
    failing_ = false;
    health_->degraded.store(false);
    health_->problem.with_lock([](std::string& p) { p.clear(); });
    say(tr_format("The timeline is written again ({} events dropped meanwhile in all).",
                  "La cronologia viene di nuovo scritta ({} eventi scartati nel frattempo in tutto).",
                  health_->events_dropped.load()));
  }

  void publish_waiting() { health_->rows_waiting.store(events_waiting_ + others_waiting_, std::memory_order_relaxed); }

  void end() {
    Finished out;
    uint64_t lost = 0;
    for (const Item& item : queue_) {
      if (const auto* events = std::get_if<std::vector<EventRow>>(&item.what)) lost += events->size();
      if (const auto* barrier = std::get_if<Barrier>(&item.what)) out.not_run.push_back(barrier->tag);
    }
    health_->events_dropped.fetch_add(lost, std::memory_order_relaxed);
    health_->rows_waiting.store(0);
    finished_->with_lock([&](Finished& f) { f = std::move(out); });
  }

  Options options_;
  std::shared_ptr<TimelineHealth> health_;
  std::optional<Store> store_;
  Receiver<Message> rx_;
  std::shared_ptr<Guarded<Finished>> finished_;

  std::deque<Item> queue_;
  size_t events_waiting_ = 0;
  size_t others_waiting_ = 0;  // trips, status changes and barriers in queue_
  bool urgent_ = false;        // a trip, status change or barrier waits: no batching
  bool failing_ = false;
  Clock::time_point next_try_{};
  Clock::time_point last_write_ = Clock::now();
  std::optional<Close> closing_;
  std::map<int64_t, int64_t> moved_ids_;  // trip id given by the loop to the id it is stored under
};

Result<std::unique_ptr<TimelineWriter>> TimelineWriter::start(Options options, std::shared_ptr<TimelineHealth> health) {
  Result<Store> store = Thread::open(options, *health, kFirstOpenBusyTimeout);
  int64_t next_id = 1;
  if (store) {
    store->set_busy_timeout(options.busy_timeout);
    if (auto max = store->max_trip_id(); max) next_id = *max + 1;
  }
  auto [tx, rx] = make_channel<Message>();
  std::unique_ptr<TimelineWriter> writer(new TimelineWriter(std::move(tx), next_id));
  auto thread = start_thread("store-writer",
                             [body = std::make_shared<Thread>(std::move(options), std::move(health), std::move(store),
                                                              std::move(rx), writer->finished_)] { body->run(); });
  if (!thread) return fail(std::move(thread.error()));
  writer->thread_ = std::move(*thread);
  return writer;
}

TimelineWriter::~TimelineWriter() {
  if (!closed_) finish(0ms);
}

void TimelineWriter::add_event(EventRow row) {
  gathered_.push_back(std::move(row));
  if (gathered_.size() >= kHandOverRows) send_pending();
}

void TimelineWriter::send_pending() {
  if (gathered_.empty()) return;
  tx_.send(std::exchange(gathered_, {}));
}

int64_t TimelineWriter::add_trip(TripRow row) {
  send_pending();
  row.id = next_trip_id_++;
  const int64_t id = row.id;
  tx_.send(std::move(row));
  return id;
}

void TimelineWriter::set_status(int64_t id, TripStatus status) {
  send_pending();
  tx_.send(StatusChange{id, status});
}

void TimelineWriter::after_written(int64_t tag, AfterWritten then) {
  send_pending();
  tx_.send(Barrier{tag, std::move(then)});
}

void TimelineWriter::keep_ids_above(int64_t id) { next_trip_id_ = std::max(next_trip_id_, id + 1); }

TimelineWriter::Finished TimelineWriter::finish(std::chrono::milliseconds grace) {
  if (closed_) return {};
  closed_ = true;
  send_pending();
  tx_.send(Close{Clock::now() + grace});
  { auto closed = std::move(tx_); }
  if (thread_.joinable()) thread_.join();
  return finished_->with_lock([](Finished& f) { return std::move(f); });
}

std::optional<std::string> timeline_note(const TimelineHealth& health) {
  std::string note;
  const uint64_t dropped = health.events_dropped.load();
  if (health.degraded.load()) {
    const std::string problem = health.problem.with_lock([](const std::string& p) { return p; });
    note = fmt::format("The timeline cannot be written ({}): protection goes on, and {} events wait in memory.",
                       utf8_lossy(problem), health.rows_waiting.load());
  }
  if (dropped > 0) {
    if (!note.empty()) note += ' ';
    note += fmt::format("{} events could not be recorded.", dropped);
  }
  if (const auto aside = health.moved_aside.with_lock([](const auto& a) { return a; })) {
    if (!note.empty()) note += ' ';
    note += fmt::format("A damaged timeline was kept as {} and a new one started.", utf8_lossy(*aside));
  }
  if (note.empty()) return std::nullopt;
  return note;
}

}  // namespace quellmark
