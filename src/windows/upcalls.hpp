#pragma once
// What the windows ask of the areas above them, which they may not include:
// the global shortcuts (input) and the recognition engine (ocr). Whoever
// assembles the application gives them once: the shell and the harness the
// real ones, a test its stand-ins. One not given is skipped.
#include <functional>

#include "util/ordered_json.hpp"

namespace qarn {

class App;

struct WindowUpcalls {
  // Registers the global shortcuts again from their stored texts, its
  // answer dropped: a secondary window that ends brings back what the
  // shortcut recorder switched off.
  std::function<void(App&)> reload_shortcuts;
  // Starts the engine's warm-up without waiting for it, so that the
  // recognition an opening overlay leads to finds the engine built.
  std::function<void(App&)> warm_up_recognition;
  // Each shortcut's state as Settings reads it (get_shortcut_status): what
  // the tray says when it has no icon to show.
  std::function<Json(App&)> shortcut_status;
};

// Replaces the upcalls the windows hold. Any thread.
void give_window_upcalls(App& app, WindowUpcalls upcalls);
// The upcalls given last; empty ones before any. Any thread.
WindowUpcalls window_upcalls(App& app);

}  // namespace qarn
