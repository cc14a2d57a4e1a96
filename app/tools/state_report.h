// What the app shows, written down for the desktop test, which drives the
// real app on a virtual display and cannot look into it otherwise. Only a
// test build carries it (state_report.cpp); a normal build links
// state_report_none.cpp, which does nothing.
#pragma once

namespace quellmark::app {

class MenuBarExtra;
class Model;

// In a test build with QUELLMARK_TEST_APP_STATE naming a file: from now on
// that file holds, as one JSON object, the model's phase and status, the
// tray icon and its menu, and the windows on screen with the texts of
// their labels, replaced whole whenever any of it changes. Both objects
// must outlive the application's event loop.
void startStateReport(Model* model, MenuBarExtra* extra);

}  // namespace quellmark::app
