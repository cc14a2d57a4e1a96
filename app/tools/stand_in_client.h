// A service client that answers from memory, for the screenshot harness and
// the app's tests: every status request gets the current answer, every
// decision and reload is recorded and gets its scripted answer. Status
// requests and decisions can be held until the caller lets them go, to show
// what the app does while the service is slow to answer, or waits for the
// person's password. Each answer given is a new
// generation, so that a caller can tell a status request that carried the
// current answer from one already under way when it was given.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "app/core/client.h"

namespace quellmark::app {

class StandInClient final : public ServiceClient {
 public:
  ClientResult<DaemonStatus> status() override {
    std::unique_lock lock(mutex_);
    ++statusCalls_;
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    released_.wait(lock, [&] { return !hold_; });
    --inFlight_;
    served_ = generation_;
    return status_;
  }
  ClientResult<void> decide(std::int64_t trip, const std::string& choice) override {
    std::unique_lock lock(mutex_);
    decisions_.emplace_back(trip, choice);
    released_.wait(lock, [&] { return !holdDecisions_; });
    return decideAnswer_;
  }
  ClientResult<void> reload() override {
    std::lock_guard lock(mutex_);
    ++reloads_;
    return reloadAnswer_;
  }

  void answer(ClientResult<DaemonStatus> status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    ++generation_;
  }
  // The generation of the current answer, and the one the last status
  // request returned.
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  std::uint64_t servedGeneration() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_ = on;
    }
    released_.notify_all();
  }
  void holdDecisions(bool on) {
    {
      std::lock_guard lock(mutex_);
      holdDecisions_ = on;
    }
    released_.notify_all();
  }
  void answerDecide(ClientResult<void> answer) {
    std::lock_guard lock(mutex_);
    decideAnswer_ = std::move(answer);
  }
  void answerReload(ClientResult<void> answer) {
    std::lock_guard lock(mutex_);
    reloadAnswer_ = std::move(answer);
  }
  std::vector<std::pair<std::int64_t, std::string>> decisions() {
    std::lock_guard lock(mutex_);
    return decisions_;
  }
  int reloads() {
    std::lock_guard lock(mutex_);
    return reloads_;
  }
  int statusCalls() {
    std::lock_guard lock(mutex_);
    return statusCalls_;
  }
  // The most status requests that were under way at once.
  int maxInFlight() {
    std::lock_guard lock(mutex_);
    return maxInFlight_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  bool holdDecisions_ = false;
  ClientResult<DaemonStatus> status_ = std::unexpected(Failure{"Quellmark's background service is not running.", true});
  ClientResult<void> decideAnswer_{};
  ClientResult<void> reloadAnswer_{};
  std::vector<std::pair<std::int64_t, std::string>> decisions_;
  int reloads_ = 0;
  int statusCalls_ = 0;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t served_ = 0;
};

}  // namespace quellmark::app
