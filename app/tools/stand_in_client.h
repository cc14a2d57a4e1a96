// A service client that answers from memory, for the screenshot harness and
// the window tests: every status request gets the current answer, every
// decision and reload is recorded and gets its scripted answer.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "app/core/client.h"

namespace quellmark::app {

class StandInClient final : public ServiceClient {
 public:
  ClientResult<DaemonStatus> status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  ClientResult<void> decide(std::int64_t trip, const std::string& choice) override {
    std::lock_guard lock(mutex_);
    decisions_.emplace_back(trip, choice);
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

 private:
  std::mutex mutex_;
  ClientResult<DaemonStatus> status_ = std::unexpected(Failure{"Quellmark's background service is not running.", true});
  ClientResult<void> decideAnswer_{};
  ClientResult<void> reloadAnswer_{};
  std::vector<std::pair<std::int64_t, std::string>> decisions_;
  int reloads_ = 0;
};

}  // namespace quellmark::app
