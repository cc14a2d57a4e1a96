/*
 * Keeps each actor's recent events in memory, turns an actor's window into a trip record when a
 * trip is enforced, and mirrors every open record into a journal file. note sends each event
 * either to the lowest-numbered open trip of its actor or to the actor's window. on_trip moves the
 * window's events into a new record, while forget, take and carry end or copy that record. held_
 * counts the events in all windows and open records, and keep_bound trims windows as it nears
 * max_events. write_journals appends only what each record gained since its last write.
 */
#include "engine/recovery/trip_record.h"

#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "engine/recovery/trip_journal.h"

namespace quellmark {

namespace {

// Ten minutes without an event ends an actor's window, as in the trip engine.
constexpr int64_t kIdleWindowMs = 600'000;

const char* op_text(KeptEvent::Op op) {
  switch (op) {
    case KeptEvent::Op::Create: return "create";
    case KeptEvent::Op::Delete: return "delete";
    case KeptEvent::Op::Rename: return "rename";
    case KeptEvent::Op::Modify: return "modify";
  }
  // Reached only for a value outside the four enumerators.
  return "modify";
}

// Any word other than the three named is read as a modification.
KeptEvent::Op op_of(std::string_view word) {
  if (word == "create") return KeptEvent::Op::Create;
  if (word == "delete") return KeptEvent::Op::Delete;
  if (word == "rename") return KeptEvent::Op::Rename;
  return KeptEvent::Op::Modify;
}

}  // namespace

// Every row takes the record's actor_pid; path_to is set only for renames.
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

TripRecords::Say TripRecords::default_say() {
  return [](std::string_view line) { say_line(line); };
}

TripRecords::TripRecords(std::string copy_home, std::vector<std::string> roots, Limits limits, Say say)
    : copy_home_(std::move(copy_home)), roots_(std::move(roots)), limits_(limits), say_(std::move(say)) {}

// Here, where a journal's writer is a whole type.
TripRecords::~TripRecords() = default;

void TripRecords::note(const EventRow& row) {
  const KeptEvent::Op op = op_of(row.op);
  const std::string_view to = row.path_to ? std::string_view(*row.path_to) : std::string_view();
  bool taken = false;
  // Open trips of other actors count a row from one of their processes, at or after their first
  // event, as left out. Only the first open trip of the row's own actor takes the event.
  for (auto& [id, open] : open_) {
    TripRecord& r = *open.record;
    if (row.actor_pid != r.actor_pid) {
      if (row.ts_ms >= r.first_event_ms && open.pids.contains(row.pid)) ++r.left_out;
      continue;
    }
    if (taken) continue;
    taken = true;
    // keep_bound trims only windows, so held_ can stay at the limit when open records hold the
    // events; the trip then stops keeping and marks where its events start to go missing.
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
  // A gap of ten minutes or more starts a fresh window: last_ms 1,000,000 and a row at 1,600,000
  // drop the old events from held_.
  if (!w.events.empty() && row.ts_ms - w.last_ms >= kIdleWindowMs) {
    held_ -= w.events.size();
    w = Window{};
  }
  w.last_ms = std::max(w.last_ms, row.ts_ms);
  w.events.add(row.ts_ms, row.pid, op, row.path, to);
  ++held_;
  // Windows are trimmed only once past the limit, while open trips already stop at it.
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
    // A sixteenth of the window, at least 256, at most all of it: 10,000 events drop 625, 1,000
    // drop 256, 100 drop 100.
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
      // Events before the trip's start leave the count; kept ones move into the record and stay
      // counted.
      if (e.ts_ms < first_event_ms) {
        --held_;
        continue;
      }
      open.pids.insert(e.pid);
      record->events.add(e.ts_ms, e.pid, e.op, e.path, e.to);
    }
    // The window's gap carries over only when it reaches into the trip's span.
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
  // The record's events are already in held_, so only the window's current ones are subtracted
  // before they are replaced.
  held_ -= w.events.size();
  w.events = std::move(record->events);
  w.missing_until_ms = record->missing_until_ms;
  // Events after the last kept one may be missing, so the window is marked short up to that event.
  if (record->missing_from_ms && !w.events.empty()) w.missing_until_ms = w.events.back().ts_ms;
  w.last_ms = w.events.empty() ? 0 : w.events.back().ts_ms;
}

std::shared_ptr<const TripRecord> TripRecords::take(int64_t id) {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  std::shared_ptr<TripRecord> record = std::move(it->second.record);
  open_.erase(it);
  // The journal stays on disk; only the memory count drops.
  held_ -= record->events.size();
  return record;
}

std::shared_ptr<const TripRecord> TripRecords::carry(int64_t id) const {
  auto it = open_.find(id);
  if (it == open_.end()) return nullptr;
  // A copy: held_ and the open record are unchanged.
  return std::make_shared<const TripRecord>(*it->second.record);
}

void TripRecords::adopt(int64_t id, std::shared_ptr<const TripRecord> record) {
  std::shared_ptr<TripRecord> own;
  if (record) {
    // A given record wins over the journal; with neither, nothing opens.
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
  // A fresh journal is written whole from the adopted record.
  start_journal(open);
  open_[id] = std::move(open);
}

void TripRecords::write_journals() {
  for (auto& [id, open] : open_) {
    if (!open.journal) continue;
    const TripRecord& r = *open.record;
    // Nothing is written while events, left_out and missing_from all match what the journal holds.
    if (r.events.size() == open.journaled && r.left_out == open.journaled_left_out &&
        r.missing_from_ms == open.journaled_missing_from) {
      continue;
    }
    // Only events from index journaled on are encoded; the counters go with them.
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
    // Open records are not touched; only idle windows go.
    if (now_ms - entry.second.last_ms < kIdleWindowMs) return false;
    held_ -= entry.second.events.size();
    return true;
  });
}

void TripRecords::start_journal(Open& open) {
  // No copy home means no journal and no warning.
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
  // The writer is dropped before the file is removed, so no later write_journals reaches it.
  open.journal.reset();
  journal::remove(copy_home_, open.record->id);
  say_(
      tr_format("Warning: the undo journal of trip {} cannot be kept ({}): after a restart its undo reads the "
                "timeline.",
                "Attenzione: il registro per annullare l'intervento {} non si può tenere ({}): dopo un riavvio "
                "l'annullamento legge la cronologia.",
                open.record->id, why.alternate()));
}

}  // namespace quellmark
