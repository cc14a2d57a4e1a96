/*
 * Implements the state holder. Each timer tick re-reads the registrations and starts a status
 * poll. User actions run their blocking calls through inBackground, finish on the main thread and
 * usually end in another poll. apply turns each poll's result into the status, the reach error,
 * the time since the service became unreachable, the alert windows to open and close, and the
 * refusals to drop. Every published field changes only through a setter that emits its own signal
 * and then changed. NoAlerts and NoWelcome do nothing, so alerts_ and welcome_ are never null.
 */
#include "app/qt/model.h"

#include <algorithm>

#include <QMetaObject>

#include "app/core/config_text.h"
#include "app/qt/config_file.h"

namespace quellmark::app {

namespace {

// Ignores every call; it is installed at construction and whenever setAlertController receives
// null.
class NoAlerts final : public AlertController {
 public:
  void show(const PendingTrip&) override {}
  void closeAll(const std::set<std::int64_t>&) override {}
  void beginResult(std::int64_t) override {}
  void closeTrip(std::int64_t) override {}
};

class NoWelcome final : public WelcomeController {
 public:
  void show() override {}
};

// Every failure to read or write the folder list starts with this; the error's alternate text
// follows.
constexpr const char* kSaveFailed = "Could not save the folder list: ";

}  // namespace

Model::Model(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      alerts_(std::make_unique<NoAlerts>()),
      welcome_(std::make_unique<NoWelcome>()) {
  // The millisecond count is cast to int; the default of 1000 gives one tick a second.
  timer_.setInterval(static_cast<int>(deps_.pollInterval.count()));
  // A registration learnt between two ticks shows at once.
  deps_.daemon->setOnChange([this] { refreshService(); });
  // Registrations are refreshed before the poll. poll returns at once while a request is in
  // flight, so a slow service does not pile up requests.
  connect(&timer_, &QTimer::timeout, this, [this] {
    refreshService();
    poll();
  });
}

Model::~Model() {
  timer_.stop();
  // The callback is cleared first, so a later daemon change cannot call refreshService on a model
  // being destroyed.
  deps_.daemon->setOnChange({});
  // Requests still running hold no reference into the model, but their
  // completions are posted to it: wait for them, then the queued ones are
  // dropped with the object.
  pool_.clear();
  pool_.waitForDone();
}

void Model::setAlertController(std::unique_ptr<AlertController> alerts) {
  // Passing null brings back the controller that does nothing.
  alerts_ = alerts ? std::move(alerts) : std::make_unique<NoAlerts>();
}

void Model::setWelcomeController(std::unique_ptr<WelcomeController> welcome) {
  welcome_ = welcome ? std::move(welcome) : std::make_unique<NoWelcome>();
}

void Model::start() {
  // service_ is read before the first poll. The welcome check runs after welcomeDelay (600 ms by
  // default) and uses the phase at that moment, so a first poll that has reached watching by then
  // keeps the window closed.
  refreshService();
  timer_.start();
  poll();
  QTimer::singleShot(deps_.welcomeDelay, this, [this] {
    if (phase().kind != Phase::Kind::watching) welcome_->show();
  });
}

template <typename Work, typename Done>
void Model::inBackground(Work work, Done done) {
  // work and done are copied into the task. The result moves into a call queued on this object's
  // thread, so done always runs later on the main thread, never on the pool thread.
  pool_.start([this, work, done]() mutable {
    auto result = work();
    QMetaObject::invokeMethod(
        this, [done, result]() mutable { done(std::move(result)); }, Qt::QueuedConnection);
  });
}

Phase Model::phase() const {
  // The clock is an input, so the same fields can give a different phase as the grace period runs
  // out.
  return derivePhase(service_, status_, deps_.user, unreachableSince_, reachError_, deps_.clock());
}

void Model::refreshService() {
  setService(serviceFrom(deps_.daemon->status()));
  setOpensAtLoginField(deps_.mainApp->status() == Registration::enabled);
}

void Model::poll() {
  // polling_ is cleared only in the completion, which runs on the main thread, so at most one
  // status request is in flight.
  if (polling_) return;
  polling_ = true;
  inBackground([client = deps_.client] { return client->status(); },
               [this](ClientResult<DaemonStatus> result) {
                 polling_ = false;
                 apply(std::move(result));
               });
}

void Model::apply(ClientResult<DaemonStatus> result) {
  // unreachableSince_ is set only on the first failure, so the grace period counts from there. The
  // reach error is reassigned on every failure. closeAll receives no pending ids.
  if (!result) {
    if (status_) setStatus(std::nullopt);
    setReachError(result.error().text());
    if (!unreachableSince_) unreachableSince_ = deps_.clock();
    alerts_->closeAll({});
    return;
  }
  setStatus(std::move(*result));
  setReachError(std::nullopt);
  unreachableSince_.reset();
  // Only a notice that has a predicate can be cleared here; one without a predicate stays until
  // the next action.
  if (notice_ && noticeHolds_ && status_ && !noticeHolds_(*status_)) setNotice(std::nullopt);
  std::set<std::int64_t> pending;
  // status_ is re-read after each show: a window may call back into the model.
  for (std::size_t i = 0; status_ && i < status_->pending.size(); ++i) {
    const PendingTrip trip = status_->pending[i];
    pending.insert(trip.id);
    // announced_ is keyed by id and tsMs, and insert succeeds once per pair. For example, trip 5
    // at 1000 opens one window, and trip 5 at 2000 from a recreated database opens another.
    if (announced_.insert({trip.id, trip.tsMs}).second) alerts_->show(trip);
  }
  // A refusal says why a paused program stays paused: not once it is not.
  std::vector<std::int64_t> stale;
  // A decision still under way is kept even if its trip has gone. The ids are collected first
  // because setDecision erases map entries, which would break this loop.
  for (const auto& [id, d] : decisions_) {
    if (!d.underWay && !pending.contains(id)) stale.push_back(id);
  }
  for (const std::int64_t id : stale) setDecision(id, std::nullopt);
  alerts_->closeAll(pending);
}

void Model::turnOn() {
  setNotice(std::nullopt);
  // Registering may wait on the user's approval; one request at a time.
  if (registering_) return;
  // The flag is cleared only in the completion, so a second click while the first registration
  // waits does nothing.
  registering_ = true;
  // The login item is the user's own choice, made with its own toggle.
  inBackground([daemon = deps_.daemon] { return daemon->registerService(); },
               [this](Result<void> registered) {
                 registering_ = false;
                 finishTurnOn(std::move(registered));
               });
}

void Model::finishTurnOn(Result<void> registered) {
  // The outcome follows the registration state read afresh, not the result alone. For example, a
  // successful register that leaves the service off still shows serviceNotStarted followed by ".".
  refreshService();
  switch (service_) {
    case Service::needsApproval: openLoginItems(); return;
    case Service::on:
      // The grace before the service counts as failed starts now.
      unreachableSince_ = deps_.clock();
      poll();
      return;
    case Service::unknown:
    case Service::off:
    case Service::unavailable: break;
  }
  setNotice(registered ? deps_.words.serviceNotStarted + "."
                       : deps_.words.serviceNotStarted + ": " + registered.error().alternate());
}

void Model::turnOff() {
  setNotice(std::nullopt);
  // The notice's predicate clears it on the first status with no pending trips.
  if (status_ && !status_->pending.empty()) {
    setNotice("First decide what to do with the paused program.",
              [](const DaemonStatus& s) { return !s.pending.empty(); });
    return;
  }
  inBackground([daemon = deps_.daemon] { return daemon->unregisterService(); },
               [this](Result<void> done) {
                 // The status is cleared whether or not unregistering succeeded; the next poll
                 // fills it again if the service still answers.
                 if (!done) setNotice(done.error().alternate());
                 refreshService();
                 setStatus(std::nullopt);
               });
}

void Model::setOpensAtLogin(bool on) {
  // Unlike the daemon's registration, this call runs on the main thread.
  auto done = on ? deps_.mainApp->registerService() : deps_.mainApp->unregisterService();
  if (!done) setNotice(done.error().alternate());
  refreshService();
}

void Model::decide(const PendingTrip& trip, const std::string& choice) {
  setNotice(std::nullopt);
  // For undo, the alert switches to its result view before the request is sent.
  if (choice == "undo") alerts_->beginResult(trip.id);
  // The decision shows as under way at once, before the service answers.
  setDecision(trip.id, Decision{choice, true, std::nullopt});
  inBackground([client = deps_.client, id = trip.id, choice] { return client->decide(id, choice); },
               [this, id = trip.id, choice](ClientResult<void> done) {
                 if (done) {
                   setDecision(id, std::nullopt);
                   if (choice != "undo") alerts_->closeTrip(id);
                 } else if (choice == "undo") {
                   // The window shows the undo's outcome, and with it the notice.
                   setDecision(id, std::nullopt);
                   setNotice(done.error().text());
                 } else {
                   // A refusal is kept with underWay false. apply's sweep drops only such entries,
                   // so it disappears once the trip is no longer pending.
                   setDecision(id, Decision{choice, false, done.error().text()});
                 }
                 poll();
               });
}

std::optional<Model::Decision> Model::decision(std::int64_t trip) const {
  const auto it = decisions_.find(trip);
  if (it == decisions_.end()) return std::nullopt;
  return it->second;
}

std::optional<Backup> Model::backup(const std::string& root) const {
  // There is no backup when there is no status or when the service sent no backup list.
  if (!status_ || !status_->backups) return std::nullopt;
  const auto& list = *status_->backups;
  const auto it = std::find_if(list.begin(), list.end(), [&](const Backup& b) { return b.root == root; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

std::optional<RecentTrip> Model::outcome(std::int64_t trip) const {
  if (!status_) return std::nullopt;
  const auto& list = status_->recent;
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const RecentTrip& r) { return r.id == trip && r.restored; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

void Model::addFolders() {
  const auto chosen = deps_.picker->chooseFolders();
  // A cancelled picker leaves the file and the notice untouched.
  if (!chosen) return;
  // The edit starts from the file, not from the service's list: that one
  // leaves out configured folders that did not exist when its session began.
  auto start = startingList(deps_.home, status_);
  if (!start) {
    setNotice(kSaveFailed + start.error().alternate());
    return;
  }
  save(withFoldersAdded(std::move(*start), *chosen, deps_.home));
}

void Model::removeFolder(const std::string& path) {
  auto start = startingList(deps_.home, status_);
  if (!start) {
    setNotice(kSaveFailed + start.error().alternate());
    return;
  }
  save(withFolderRemoved(std::move(*start), path, deps_.home));
}

void Model::save(const std::vector<std::string>& folders) {
  setNotice(std::nullopt);
  // The file is written on the main thread; only the reload request runs on the pool.
  if (auto saved = ConfigFile::setProtected(folders, deps_.home); !saved) {
    setNotice(kSaveFailed + saved.error().alternate());
    return;
  }
  inBackground([client = deps_.client] { return client->reload(); },
               [this, session = status_ ? std::optional(status_->sinceMs) : std::nullopt](ClientResult<void> done) {
                 // A new session reads the settings anew: the refusal of
                 // this reload no longer holds once one has started.
                 if (!done) {
                   // The session is captured when the reload is sent. If it was 1000, a later
                   // status with sinceMs 2000 clears the notice. With no status at save time, the
                   // captured value is empty, so the first status clears it.
                   setNotice(done.error().text(), [session](const DaemonStatus& s) { return session == s.sinceMs; });
                 }
                 poll();
               });
}

void Model::openLoginItems() { deps_.settings->openLoginItems(); }
void Model::openFullDiskAccess() { deps_.settings->openFullDiskAccess(); }
void Model::revealEngine() { deps_.revealer->reveal(deps_.enginePath); }
void Model::revealApp() { deps_.revealer->reveal(deps_.appPath); }

void Model::setService(Service value) {
  // This setter, setStatus and setOpensAtLoginField skip equal values and emit nothing for them.
  if (value == service_) return;
  service_ = value;
  emit serviceChanged();
  emit changed();
}

void Model::setStatus(std::optional<DaemonStatus> value) {
  if (value == status_) return;
  status_ = std::move(value);
  emit statusChanged();
  emit changed();
}

void Model::setReachError(std::optional<std::string> value) {
  // There is no equality check, so each failed poll emits changed and views re-derive the phase as
  // time passes.
  reachError_ = std::move(value);
  emit reachErrorChanged();
  emit changed();
}

void Model::setOpensAtLoginField(bool value) {
  if (value == opensAtLogin_) return;
  opensAtLogin_ = value;
  emit opensAtLoginChanged();
  emit changed();
}

void Model::setNotice(std::optional<std::string> value, std::function<bool(const DaemonStatus&)> holds) {
  // The predicate is kept only with a notice; clearing the notice drops it.
  noticeHolds_ = value ? std::move(holds) : nullptr;
  notice_ = std::move(value);
  emit noticeChanged();
  emit changed();
}

void Model::setDecision(std::int64_t trip, std::optional<Decision> value) {
  const auto it = decisions_.find(trip);
  // Erasing a missing entry or writing an equal one does nothing. Decisions have no signal of
  // their own, only changed.
  if (it == decisions_.end() ? !value : value == it->second) return;
  if (value) {
    decisions_[trip] = std::move(*value);
  } else {
    decisions_.erase(it);
  }
  emit changed();
}

}  // namespace quellmark::app
