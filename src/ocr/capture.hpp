#pragma once
// What the snipe and the screen translation share: the rectangle of a
// capture mode, the wait for the compositor, the steps from an overlay's
// CSS pixels to a display's physical pixels; the pictures' encodings come
// with it (image/encode.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/encode.hpp"
#include "ocr/ocr_types.hpp"
#include "platform/capture.hpp"
#include "platform/window.hpp"
#include "util/line_sink.hpp"
#include "util/result.hpp"

namespace qarn {

// The display's rectangle, or, for "work-area" and "active-window" (compared
// exactly), that area clipped to the display. Never fails: a missing or
// empty area falls back to the whole display with a "[screen-capture]" line.
platform::ScreenRect capture_rect_for_mode(platform::ScreenService& screen, std::string_view mode,
                                           const platform::ScreenDisplay& display, const LineSink& log = stderr_line);

// Waits until the desktop has drawn the windows just hidden; never fails.
void flush_compositor(platform::ScreenService& screen);

// CSS pixels times the scale, toward zero, saturated (not a number: 0).
std::int32_t physical_i32(std::int32_t css, double scale);
std::uint32_t physical_u32(std::uint32_t css, double scale);
// A 64-bit sum saturated to 32 bits.
std::int32_t saturate_i32(std::int64_t v);

// Where an overlay is and how it scales, read before it is hidden or
// destroyed. Without a window: scale 1, no origin.
struct OverlayGeometry {
  double scale = 1.0;
  std::optional<platform::PhysicalPosition> origin;
  std::optional<platform::PhysicalSize> size;
};
OverlayGeometry overlay_geometry(platform::Window* window);

// The display that holds the overlay (its centre, or its origin when its
// size is unknown); nothing when its place is unknown or on no display.
std::optional<std::size_t> display_holding(const std::vector<platform::ScreenDisplay>& displays,
                                           const OverlayGeometry& overlay);
// The display that shares the most of the rectangle (the first of equals);
// nothing when it lies on none.
std::optional<std::size_t> display_overlapping(const std::vector<platform::ScreenDisplay>& displays,
                                               const platform::ScreenRect& rect);
// The display a capture mode's area lies on: for "active-window" the one
// that holds most of the window in front, wherever the overlay is;
// otherwise, and when there is no such window, fallback. Its failures are
// left to capture_rect_for_mode, which reads the window again and says so.
std::size_t display_for_mode(platform::ScreenService& screen, std::string_view mode,
                             const std::vector<platform::ScreenDisplay>& displays, std::size_t fallback);

// The rectangle (x, y, width, height) of a picture; it must lie inside.
CapturedImage crop(const CapturedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);

}  // namespace qarn
