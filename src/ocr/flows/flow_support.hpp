#pragma once
// What the two capture flows share of their pauses, lines and windows.
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/app.hpp"
#include "core/window_labels.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "ocr/recognition.hpp"
#include "platform/scheduler.hpp"
#include "platform/window.hpp"

namespace qarn::flow {

using qarn::find_window;

inline void show_and_focus(const std::shared_ptr<platform::Window>& w) {
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

// The flows' pauses, on the scheduler's clock.
inline void sleep(App& app, std::chrono::milliseconds d) { (void)app.scheduler().sleep(d); }

inline void error_line(const std::string& line) { stderr_line(line); }

inline void debug_line(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

inline Result<platform::ScreenService*> screen(App& app) {
  if (auto* s = app.platform().screen) return s;
  return fail("screen capture", "this desktop offers no screen capture (no X11 display, or no "
                                 "screenshot portal on a Wayland session)");
}

}  // namespace qarn::flow
