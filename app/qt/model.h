// The menu-bar app's one state holder. It asks the service for its status
// once a second (never two requests at once), which alone says whether
// protection runs, registers the service with the system to turn it on,
// derives the phase every view is driven by, opens and closes the alert
// windows of paused programs, sends the user's decisions, edits the
// protected-folder list and keeps the last error of a user action as a
// notice.
//
// Everything here runs on the main thread. Socket requests and registrations
// run on the model's own thread pool and hand their result back to the main
// thread, where the fields change. Every assignment of a published field
// emits its signal and then `changed`: views recompute the phase on it, and
// the move from "starting" to failed after the grace period rests on the
// failed poll that assigns `reachError` each second.
//
// A decision stays with its trip until the service answered: it may ask the
// person for their password first, and a refusal is shown in the trip's
// alert, which stays open. Errors are dropped as soon as they no longer
// hold: a refusal once its trip is no longer paused, a notice once what it
// is about has changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include "app/core/client.h"
#include "app/core/phase.h"
#include "app/core/seams.h"
#include "app/core/wire.h"
#include "app/core/words.h"
#include "app/qt/controllers.h"

namespace quellmark::app {

class Model : public QObject {
  Q_OBJECT

 public:
  using Clock = std::chrono::steady_clock;
  using Service = app::Service;
  using Phase = app::Phase;

  struct Deps {
    std::shared_ptr<ServiceClient> client;
    std::shared_ptr<AppService> daemon;   // the background service
    std::shared_ptr<AppService> mainApp;  // the app as a login item
    std::shared_ptr<SettingsPanes> settings;
    std::shared_ptr<Revealer> revealer;
    std::shared_ptr<FolderPicker> picker;
    // The user the app runs as: protection is on only while the service
    // watches this user.
    AppUser user;
    std::string home;        // the user's home folder; config.toml is in its .quellmark
    std::string enginePath;  // shown by revealEngine, and in the command that starts the service by hand
    std::string appPath;     // shown by revealApp
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds welcomeDelay{600};
    // How notices name the desktop's own things.
    DesktopWords words = macosWords();
  };

  explicit Model(Deps deps, QObject* parent = nullptr);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The windows' controllers; without them the model opens no windows.
  void setAlertController(std::unique_ptr<AlertController> alerts);
  void setWelcomeController(std::unique_ptr<WelcomeController> welcome);
  AlertController& alerts() { return *alerts_; }

  // Reads the registrations, starts the 1-second timer and the first poll,
  // and shows the welcome window a moment later unless protection runs.
  void start();

  // Published fields.
  Service service() const { return service_; }
  const std::optional<DaemonStatus>& status() const { return status_; }
  const std::optional<std::string>& reachError() const { return reachError_; }
  bool opensAtLogin() const { return opensAtLogin_; }
  const std::optional<std::string>& notice() const { return notice_; }

  Phase phase() const;
  const AppUser& user() const { return deps_.user; }
  const std::string& enginePath() const { return deps_.enginePath; }
  bool observeOnly() const { return status_ && status_->mode == "observe"; }

  // The last decision sent for a trip, while it is under way or after the
  // service refused it; none once carried out. A refusal is the service's
  // own words, which say why and what to do.
  struct Decision {
    std::string choice;
    bool underWay = true;
    std::optional<std::string> refusal;
    bool operator==(const Decision&) const = default;
  };
  std::optional<Decision> decision(std::int64_t trip) const;

  void refreshService();
  // Starts one status request unless one is in flight.
  void poll();
  void turnOn();
  void turnOff();
  void setOpensAtLogin(bool on);
  // `choice` is "undo", "kill" or "resume".
  void decide(const PendingTrip& trip, const std::string& choice);
  std::optional<Backup> backup(const std::string& root) const;
  // The recent entry of the trip once its undo has finished.
  std::optional<RecentTrip> outcome(std::int64_t trip) const;
  void addFolders();
  void removeFolder(const std::string& path);
  void openLoginItems();
  void openFullDiskAccess();
  void revealEngine();
  void revealApp();

 signals:
  void serviceChanged();
  void statusChanged();
  void reachErrorChanged();
  void opensAtLoginChanged();
  void noticeChanged();
  // After any of the five above.
  void changed();

 private:
  void apply(ClientResult<DaemonStatus> result);
  void save(const std::vector<std::string>& folders);
  void finishTurnOn(Result<void> registered);

  void setService(Service value);
  void setStatus(std::optional<DaemonStatus> value);
  void setReachError(std::optional<std::string> value);
  void setOpensAtLoginField(bool value);
  // `holds`: while the status says so the notice stands; the first status
  // that does not clears it. Without it, it stands until the next action.
  void setNotice(std::optional<std::string> value, std::function<bool(const DaemonStatus&)> holds = {});
  void setDecision(std::int64_t trip, std::optional<Decision> value);

  // Runs `work` on the pool and `done` with its result on the main thread.
  template <typename Work, typename Done>
  void inBackground(Work work, Done done);

  Deps deps_;
  Service service_ = Service::unknown;
  std::optional<DaemonStatus> status_;
  std::optional<std::string> reachError_;
  bool opensAtLogin_ = false;
  std::optional<std::string> notice_;
  std::function<bool(const DaemonStatus&)> noticeHolds_;
  std::map<std::int64_t, Decision> decisions_;

  std::unique_ptr<AlertController> alerts_;
  std::unique_ptr<WelcomeController> welcome_;
  QTimer timer_;
  bool polling_ = false;
  bool registering_ = false;
  // Trips whose window was opened, by id and time: a recreated database
  // starts its ids again, and its new trips must still be announced.
  std::set<std::pair<std::int64_t, std::int64_t>> announced_;
  std::optional<Clock::time_point> unreachableSince_;
  QThreadPool pool_;
};

}  // namespace quellmark::app
