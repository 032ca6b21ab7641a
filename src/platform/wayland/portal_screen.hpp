#pragma once
// The screen on a Wayland session. XWayland keeps the displays, the
// pointer, the work area and the window in front (the program's windows are
// X11 windows), but refuses to read the root window, so pictures come from
// the desktop's Screenshot portal: one non-interactive request per capture,
// the picture read from the file the answer names (and only that file),
// which is removed once read, then cut to the rectangle asked for in the
// X11 screen's pixels whatever scale the desktop draws at. Every capture is
// a request, so overlays always show a frozen picture of the screen and cut
// their snipes from it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/capture.hpp"
#include "util/result.hpp"

namespace qarn::platform::wayland {

// How long a request may take: the portal answers in well under a second.
inline constexpr std::chrono::milliseconds kScreenshotLimit{5000};

// A picture the portal answered, read from its file and the file removed.
// The text of every failure says what the user can do.
Result<CapturedImage> portal_screenshot(const char* bus_address = nullptr,
                                        std::chrono::milliseconds limit = kScreenshotLimit);

// The RGBA pixels of an answered file: a regular file of ours (not a link),
// decoded in memory, and removed whether or not it decodes.
Result<CapturedImage> take_answered_picture(const std::filesystem::path& file);

class PortalScreenService : public ScreenService {
 public:
  // x11 answers everything but the pixels.
  PortalScreenService(std::unique_ptr<ScreenService> x11, std::string bus_address = {},
                      std::chrono::milliseconds limit = kScreenshotLimit);

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  Result<ScreenPoint> pointer_position() override;
  void flush_compositor() override;
  // The compositor may draw nothing behind a full-screen window: overlays
  // show their picture.
  bool has_compositor() override { return false; }
  bool cuts_from_overlay_picture() override { return true; }

 private:
  std::unique_ptr<ScreenService> x11_;
  std::string bus_address_;
  std::chrono::milliseconds limit_;
};

}  // namespace qarn::platform::wayland
