#include "engine/recovery/trip_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/text.h"
#include "engine/recovery/files.h"
#include "engine/recovery/root_reserve.h"

namespace quellmark {

namespace {

// Ten minutes without an event ends an actor's window, as in the trip engine.
constexpr int64_t kIdleWindowMs = 600'000;

constexpr std::string_view kMagic = "QMJRNL1\n";
constexpr char kHeader = 'H';
constexpr char kEvent = 'E';
constexpr char kCounters = 'C';
// A path is at most a few kilobytes; a record beyond this is damage.
constexpr uint32_t kRecordMax = 1u << 20;
// Records of a trip hold at most TripRecords::Limits::max_events events.
constexpr uint64_t kJournalMax = uint64_t{1} << 30;

const char* op_text(KeptEvent::Op op) {
  switch (op) {
    case KeptEvent::Op::Create: return "create";
    case KeptEvent::Op::Delete: return "delete";
    case KeptEvent::Op::Rename: return "rename";
    case KeptEvent::Op::Modify: return "modify";
  }
  return "modify";
}

KeptEvent::Op op_of(std::string_view word) {
  if (word == "create") return KeptEvent::Op::Create;
  if (word == "delete") return KeptEvent::Op::Delete;
  if (word == "rename") return KeptEvent::Op::Rename;
  return KeptEvent::Op::Modify;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Little-endian fixed-width fields and length-prefixed strings.
class Out {
 public:
  template <typename T>
  void num(T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  void text(std::string_view s) {
    num(static_cast<uint32_t>(s.size()));
    bytes_.append(s);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class In {
 public:
  explicit In(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool num(T& v) {
    if (bytes_.size() < sizeof(T)) return false;
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    v = static_cast<T>(u);
    bytes_.remove_prefix(sizeof(T));
    return true;
  }
  bool text(std::string& s) {
    uint32_t n = 0;
    if (!num(n) || bytes_.size() < n) return false;
    s.assign(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return true;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// One framed record: its length, its type, its payload and a checksum of
// type and payload.
std::string frame(char type, std::string_view payload) {
  Out out;
  out.num(static_cast<uint32_t>(payload.size()));
  std::string body(1, type);
  body.append(payload);
  std::string bytes = out.take();
  bytes += body;
  Out sum;
  sum.num(fnv1a(body));
  bytes += sum.take();
  return bytes;
}

std::string header_record(const TripRecord& r) {
  Out out;
  out.num(r.id);
  out.num(r.actor_pid);
  out.num(r.ts_ms);
  out.num(r.first_event_ms);
  out.num(static_cast<uint8_t>(r.missing_until_ms.has_value()));
  out.num(r.missing_until_ms.value_or(0));
  out.num(static_cast<uint32_t>(r.roots.size()));
  for (const auto& root : r.roots) out.text(root);
  return frame(kHeader, out.take());
}

std::string event_record(const KeptEventView& e) {
  Out out;
  out.num(e.ts_ms);
  out.num(e.pid);
  out.num(static_cast<uint8_t>(e.op));
  out.text(e.path);
  out.text(e.to);
  return frame(kEvent, out.take());
}

std::string counters_record(const TripRecord& r) {
  Out out;
  out.num(r.left_out);
  out.num(static_cast<uint8_t>(r.missing_from_ms.has_value()));
  out.num(r.missing_from_ms.value_or(0));
  return frame(kCounters, out.take());
}

bool parse_header(std::string_view payload, TripRecord& r) {
  In in(payload);
  uint8_t has_until = 0;
  int64_t until = 0;
  uint32_t roots = 0;
  if (!in.num(r.id) || !in.num(r.actor_pid) || !in.num(r.ts_ms) || !in.num(r.first_event_ms) || !in.num(has_until) ||
      !in.num(until) || !in.num(roots)) {
    return false;
  }
  if (has_until) r.missing_until_ms = until;
  for (uint32_t i = 0; i < roots; ++i) {
    std::string root;
    if (!in.text(root)) return false;
    r.roots.push_back(std::move(root));
  }
  return in.done();
}

bool parse_event(std::string_view payload, KeptEvent& e) {
  In in(payload);
  uint8_t op = 0;
  if (!in.num(e.ts_ms) || !in.num(e.pid) || !in.num(op) || op > 3 || !in.text(e.path) || !in.text(e.to)) return false;
  e.op = static_cast<KeptEvent::Op>(op);
  return in.done();
}

bool parse_counters(std::string_view payload, TripRecord& r) {
  In in(payload);
  uint8_t has_from = 0;
  int64_t from = 0;
  if (!in.num(r.left_out) || !in.num(has_from) || !in.num(from)) return false;
  r.missing_from_ms = has_from ? std::optional(from) : std::nullopt;
  return in.done();
}

std::string file_name(int64_t id) { return fmt::format("{}.trip", id); }

// Root's folder of journals inside the copy home, made when missing. The
// copy home must be a folder of root's that nobody else may write.
Result<UniqueFd> open_folder(const std::string& copy_home, bool create) {
  if (copy_home.empty()) return fail("no folder for the journal");
  UniqueFd home(::open(copy_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(copy_home))));
  const std::string name(journal::kFolder);
  if (create && ::mkdirat(home.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context(fmt::format("creating {}", name)));
  }
  UniqueFd dir(::openat(home.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Error::last_os().context(fmt::format("opening {}", name)));
  struct stat st {};
  for (const int fd : {home.get(), dir.get()}) {
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      return fail(Error(fmt::format("{} is not a folder of this engine's own", utf8_lossy(copy_home))));
    }
  }
  return dir;
}

// Calls `take` with each whole record in order; returns false when the
// bytes end inside a record or a record does not check out.
template <typename Take>
bool each_record(std::string_view bytes, const Take& take) {
  if (!bytes.starts_with(kMagic)) return false;
  bytes.remove_prefix(kMagic.size());
  while (!bytes.empty()) {
    In in(bytes);
    uint32_t length = 0;
    if (!in.num(length) || length > kRecordMax || bytes.size() < 4 + 1 + size_t{length} + 8) return false;
    const std::string_view body = bytes.substr(4, 1 + size_t{length});
    In sum_in(bytes.substr(5 + length, 8));
    uint64_t sum = 0;
    sum_in.num(sum);
    if (sum != fnv1a(body)) return false;
    if (!take(body[0], body.substr(1))) return false;
    bytes.remove_prefix(4 + 1 + size_t{length} + 8);
  }
  return true;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::last_os());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A journal is written by one thread at a time: nothing else is under way
// that the file system's figures would not show.
Result<void> room_for(int fd, size_t bytes) {
  if (RootReserve().room_for(fd, bytes)) return {};
  return fail(Error::os(ENOSPC).context("keeping the space reserved for the system"));
}

}  // namespace

std::vector<EventRow> TripRecord::rows() const {
  std::vector<EventRow> rows;
  rows.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const KeptEventView e = events[i];
    EventRow row;
    row.ts_ms = e.ts_ms;
    row.pid = e.pid;
    row.actor_pid = actor_pid;
    row.op = op_text(e.op);
    row.path = std::string(e.path);
    if (e.op == KeptEvent::Op::Rename) row.path_to = std::string(e.to);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace journal {

std::optional<TripRecord> read(const std::string& copy_home, int64_t id) {
  auto dir = open_folder(copy_home, /*create=*/false);
  if (!dir) return std::nullopt;
  const auto bytes = files::read_own_file(dir->get(), file_name(id), kJournalMax);
  if (!bytes) return std::nullopt;
  TripRecord record;
  bool headed = false;
  const bool whole = each_record(*bytes, [&](char type, std::string_view payload) {
    if (!headed) return type == kHeader && (headed = parse_header(payload, record));
    if (type == kEvent) {
      KeptEvent e;
      if (!parse_event(payload, e)) return false;
      record.events.push_back(e);
      return true;
    }
    return type == kCounters && parse_counters(payload, record);
  });
  if (!headed || record.id != id) return std::nullopt;
  if (!whole && !record.missing_from_ms) {
    // Cut short: what follows the last event read may be missing.
    record.missing_from_ms = record.events.empty() ? record.first_event_ms : record.events.back().ts_ms;
  }
  return record;
}

std::map<int64_t, int64_t> window_starts(const std::string& copy_home) {
  std::map<int64_t, int64_t> out;
  auto dir = open_folder(copy_home, /*create=*/false);
  if (!dir) return out;
  UniqueFd listed(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (!listing) return out;
  (void)listed.release();
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".trip")) continue;
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size() - 5, id);
    if (ec != std::errc() || end != name.data() + name.size() - 5) continue;
    // The header is at the front: a few kilobytes at most.
    const auto bytes = files::read_own_file(dir->get(), std::string(name), kMagic.size() + 4 + 1 + kRecordMax + 8);
    if (!bytes) continue;
    TripRecord record;
    bool headed = false;
    (void)each_record(*bytes, [&](char type, std::string_view payload) {
      if (headed) return false;  // the header is all that is wanted
      return type == kHeader && (headed = parse_header(payload, record));
    });
    if (headed && record.id == id) out[id] = record.first_event_ms;
  }
  ::closedir(listing);
  return out;
}

void remove(const std::string& copy_home, int64_t id) {
  auto dir = open_folder(copy_home, /*create=*/false);
  if (dir) (void)::unlinkat(dir->get(), file_name(id).c_str(), 0);
}

Result<std::unique_ptr<Writer>> Writer::create(const std::string& copy_home, const TripRecord& record) {
  auto dir = open_folder(copy_home, /*create=*/true);
  if (!dir) return fail(std::move(dir.error()));
  std::string bytes(kMagic);
  bytes += header_record(record);
  for (size_t i = 0; i < record.events.size(); ++i) bytes += event_record(record.events[i]);
  bytes += counters_record(record);
  if (auto room = room_for(dir->get(), bytes.size()); !room) return fail(std::move(room.error()));

  // Written under a temporary name and put in place in one rename, so that
  // the journal of an earlier trip of the same number is never half replaced.
  const std::string name = file_name(record.id);
  const std::string temp = "." + name + ".new";
  (void)::unlinkat(dir->get(), temp.c_str(), 0);
  UniqueFd file(
      ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
  if (!file) return fail(Error::last_os().context("creating the journal"));
  Result<void> written = write_all(file.get(), bytes);
  if (written && ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) written = fail(Error::last_os());
  if (!written) {
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(std::move(written.error()).context("writing the journal"));
  }
  return std::unique_ptr<Writer>(new Writer(std::move(*dir), std::move(file)));
}

Result<void> Writer::append(const TripRecord& record, size_t from_event) {
  std::string bytes;
  for (size_t i = from_event; i < record.events.size(); ++i) bytes += event_record(record.events[i]);
  bytes += counters_record(record);
  if (auto room = room_for(file_.get(), bytes.size()); !room) return fail(std::move(room.error()));
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return fail(Error::last_os());
  if (auto written = write_all(file_.get(), bytes); !written) {
    // A reader must not meet half an append followed by nothing it can trust.
    (void)::ftruncate(file_.get(), st.st_size);
    return fail(std::move(written.error()).context("writing the journal"));
  }
  return {};
}

}  // namespace journal

TripRecords::TripRecords(std::string copy_home, std::vector<std::string> roots, Limits limits)
    : copy_home_(std::move(copy_home)), roots_(std::move(roots)), limits_(limits) {}

void TripRecords::note(const EventRow& row) {
  const KeptEvent::Op op = op_of(row.op);
  const std::string_view to = row.path_to ? std::string_view(*row.path_to) : std::string_view();
  bool taken = false;
  for (auto& [id, open] : open_) {
    TripRecord& r = *open.record;
    if (row.actor_pid != r.actor_pid) {
      if (row.ts_ms >= r.first_event_ms && open.pids.contains(row.pid)) ++r.left_out;
      continue;
    }
    if (taken) continue;
    taken = true;
    if (held_ >= limits_.max_events) keep_bound();
    if (held_ >= limits_.max_events || r.missing_from_ms) {
      if (!r.missing_from_ms) r.missing_from_ms = row.ts_ms;
      continue;
    }
    open.pids.insert(row.pid);
    r.events.add(row.ts_ms, row.pid, op, row.path, to);
    ++held_;
  }
  if (taken) return;

  Window& w = windows_[row.actor_pid];
  if (!w.events.empty() && row.ts_ms - w.last_ms >= kIdleWindowMs) {
    held_ -= w.events.size();
    w = Window{};
  }
  w.last_ms = std::max(w.last_ms, row.ts_ms);
  w.events.add(row.ts_ms, row.pid, op, row.path, to);
  ++held_;
  if (held_ > limits_.max_events) keep_bound();
}

// The oldest events of the fullest window go, a slice at a time, so that a
// storm costs one look over the windows per slice, not per event.
void TripRecords::keep_bound() {
  while (held_ > 0 && held_ >= limits_.max_events) {
    Window* fullest = nullptr;
    for (auto& [pid, w] : windows_) {
      if (!w.events.empty() && (!fullest || w.events.size() > fullest->events.size())) fullest = &w;
    }
    if (!fullest) return;
    const size_t n = std::min(fullest->events.size(), std::max<size_t>(fullest->events.size() / 16, 256));
    fullest->missing_until_ms = fullest->events[n - 1].ts_ms;
    fullest->events.drop_front(n);
    held_ -= n;
    if (held_ < limits_.max_events) return;
  }
}

void TripRecords::on_trip(int64_t id, uint32_t actor_pid, int64_t ts_ms, int64_t first_event_ms) {
  auto record = std::make_shared<TripRecord>();
  record->id = id;
  record->actor_pid = actor_pid;
  record->ts_ms = ts_ms;
  record->first_event_ms = first_event_ms;
  record->roots = roots_;
  Open open;
  if (auto it = windows_.find(actor_pid); it != windows_.end()) {
    Window w = std::move(it->second);
    windows_.erase(it);
    for (size_t i = 0; i < w.events.size(); ++i) {
      const KeptEventView e = w.events[i];
      if (e.ts_ms < first_event_ms) {
        --held_;
        continue;
      }
      open.pids.insert(e.pid);
      record->events.add(e.ts_ms, e.pid, e.op, e.path, e.to);
    }
    if (w.missing_until_ms && *w.missing_until_ms >= first_event_ms) record->missing_until_ms = w.missing_until_ms;
  }
  for (const auto& [pid, w] : windows_) {
    for (size_t i = 0; i < w.events.size(); ++i) {
      const KeptEventView e = w.events[i];
      if (e.ts_ms >= first_event_ms && open.pids.contains(e.pid)) ++record->left_out;
    }
  }
  open.record = std::move(record);
  start_journal(open);
  open_[id] = std::move(open);
}

void TripRecords::forget(int64_t id, bool actor_goes_on) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  std::shared_ptr<TripRecord> record = std::move(it->second.record);
  open_.erase(it);
  journal::remove(copy_home_, id);
  if (!actor_goes_on) {
    held_ -= record->events.size();
    return;
  }
  // The engine keeps the resumed actor's window: a later trip of it reaches
  // back to the same start, and so must its record.
  Window& w = windows_[record->actor_pid];
  held_ -= w.events.size();
  w.events = std::move(record->events);
  w.missing_until_ms = record->missing_until_ms;
  if (record->missing_from_ms && !w.events.empty()) w.missing_until_ms = w.events.back().ts_ms;
  w.last_ms = w.events.empty() ? 0 : w.events.back().ts_ms;
}

std::shared_ptr<const TripRecord> TripRecords::take(int64_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  std::shared_ptr<TripRecord> record = std::move(it->second.record);
  open_.erase(it);
  held_ -= record->events.size();
  return record;
}

std::shared_ptr<const TripRecord> TripRecords::carry(int64_t id) const {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  return std::make_shared<const TripRecord>(*it->second.record);
}

void TripRecords::adopt(int64_t id, std::shared_ptr<const TripRecord> record) {
  std::shared_ptr<TripRecord> own;
  if (record) {
    own = std::make_shared<TripRecord>(*record);
  } else if (auto read = journal::read(copy_home_, id)) {
    own = std::make_shared<TripRecord>(std::move(*read));
  } else {
    return;
  }
  own->id = id;
  Open open;
  for (size_t i = 0; i < own->events.size(); ++i) open.pids.insert(own->events[i].pid);
  held_ += own->events.size();
  open.record = std::move(own);
  start_journal(open);
  open_[id] = std::move(open);
}

void TripRecords::write_journals() {
  for (auto& [id, open] : open_) {
    if (!open.journal) continue;
    const TripRecord& r = *open.record;
    if (r.events.size() == open.journaled && r.left_out == open.journaled_left_out &&
        r.missing_from_ms == open.journaled_missing_from) {
      continue;
    }
    if (auto appended = open.journal->append(r, open.journaled); !appended) {
      stop_journal(open, appended.error());
      continue;
    }
    open.journaled = r.events.size();
    open.journaled_left_out = r.left_out;
    open.journaled_missing_from = r.missing_from_ms;
  }
}

void TripRecords::gc(int64_t now_ms) {
  std::erase_if(windows_, [&](auto& entry) {
    if (now_ms - entry.second.last_ms < kIdleWindowMs) return false;
    held_ -= entry.second.events.size();
    return true;
  });
}

void TripRecords::start_journal(Open& open) {
  if (copy_home_.empty()) return;
  auto writer = journal::Writer::create(copy_home_, *open.record);
  if (!writer) return stop_journal(open, writer.error());
  open.journal = std::move(*writer);
  open.journaled = open.record->events.size();
  open.journaled_left_out = open.record->left_out;
  open.journaled_missing_from = open.record->missing_from_ms;
}

// Undo in this loop still has the record in memory; only an undo after a
// restart, or the `undo` command, would miss the journal, and they read the
// timeline instead. A journal that cannot be kept whole is removed, so that
// nobody takes a part of it for the whole.
void TripRecords::stop_journal(Open& open, const Error& why) {
  open.journal.reset();
  journal::remove(copy_home_, open.record->id);
  say_line(
      tr_format("Warning: the undo journal of trip {} cannot be kept ({}): after a restart its undo reads the "
                "timeline.",
                "Attenzione: il registro per annullare l'intervento {} non si può tenere ({}): dopo un riavvio "
                "l'annullamento legge la cronologia.",
                open.record->id, why.alternate()));
}

}  // namespace quellmark
