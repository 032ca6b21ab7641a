#pragma once
// What the two capture flows share of their hooks and windows.
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "core/app.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "ocr/recognition.hpp"
#include "platform/window.hpp"

namespace qarn::flow {

inline std::shared_ptr<platform::Window> find_window(App& app, std::string_view label) {
  auto* host = app.platform().windows;
  return host ? host->get_window(label) : nullptr;
}

inline void show_and_focus(const std::shared_ptr<platform::Window>& w) {
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

inline Result<std::vector<OcrSegment>> recognize(App& app, std::shared_ptr<const CapturedImage> image) {
  if (auto h = app.state<CaptureFlowHooks>(); h && h->recognize) return h->recognize(app, std::move(image));
  return run_ocr_blocking(app, std::move(image));
}

inline void sleep(App& app, std::chrono::milliseconds d) {
  if (auto h = app.state<CaptureFlowHooks>(); h && h->sleep) return h->sleep(d);
  std::this_thread::sleep_for(d);
}

inline void error_line(App& app, const std::string& line) {
  if (auto h = app.state<CaptureFlowHooks>(); h && h->error_line) return h->error_line(line);
  stderr_line(line);
}

inline void debug_line(App& app, const std::string& line) {
  if (auto h = app.state<CaptureFlowHooks>(); h && h->debug_line) return h->debug_line(line);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

inline Result<platform::ScreenService*> screen(App& app) {
  if (auto* s = app.platform().screen) return s;
  return fail("screen capture", "this desktop offers no screen capture (X11 only)");
}

}  // namespace qarn::flow
