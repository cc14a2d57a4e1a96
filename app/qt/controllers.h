// What the model needs from the windows it opens: the alert windows of paused
// programs and the welcome window. The windows implement these; the model
// owns the one instance of each.
#pragma once

#include <cstdint>
#include <set>

#include "app/core/wire.h"

namespace quellmark::app {

class AlertController {
 public:
  virtual ~AlertController() = default;
  // Opens the trip's window, or brings its open window to the front.
  virtual void show(const PendingTrip& trip) = 0;
  // Closes every window whose trip is neither in `keep` nor showing the
  // result of an undo.
  virtual void closeAll(const std::set<std::int64_t>& keep) = 0;
  // The trip's window stays open to show the outcome of its undo.
  virtual void beginResult(std::int64_t trip) = 0;
  // The trip no longer shows a result; its window, if any, closes.
  virtual void closeTrip(std::int64_t trip) = 0;
};

class WelcomeController {
 public:
  virtual ~WelcomeController() = default;
  virtual void show() = 0;
};

}  // namespace quellmark::app
