#pragma once
// The ends a desktop session asks for: SIGTERM at logout, SIGINT from a
// terminal, SIGHUP when the terminal goes. Each ends the program as the
// tray's Quit does, so the exit saves what is pending (what the pages hold
// unsaved and the debounced settings included) and the status is 0, rather
// than the default action dropping it.
#include "util/result.hpp"

namespace qarn {

class App;

// Catches the three signals from here on and hands the first that comes to
// the tray's Quit on a watcher thread; a signal's second coming takes its
// default action, so a quit that hangs can still be ended. Once per process.
Status quit_on_signals(App& app);

}  // namespace qarn
