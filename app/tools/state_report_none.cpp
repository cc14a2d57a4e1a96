#include "app/tools/state_report.h"

namespace quellmark::app {

// A normal build writes nothing anywhere.
void startStateReport(Model*, MenuBarExtra*) {}

}  // namespace quellmark::app
