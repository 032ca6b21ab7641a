#pragma once
// What this process's windows show, read from XWayland before they go. The
// desktop composes its pictures itself, so the only way to know that a
// frame without them has been drawn is to see that a picture no longer
// shows what they showed.
#include <vector>

#include "platform/capture.hpp"

namespace qarn::platform::wayland {

// One window's place on the X11 screen and its pixels there.
struct ShownPixels {
  ScreenRect at;
  CapturedImage pixels;
};

// Our windows that are mapped over any of the rectangles, each with what it
// shows; nothing where the display cannot be reached.
std::vector<ShownPixels> own_windows_shown(const std::vector<ScreenRect>& rects);

}  // namespace qarn::platform::wayland
