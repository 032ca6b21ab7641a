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
// Whether an overlay's picture was of the box around every display (where
// the one the user works on could not be known): its drags are cut from
// that box, wherever they lie.
bool covers_every_display(const std::vector<platform::ScreenDisplay>& displays, const platform::ScreenDisplay& shown);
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

// A drag that ends on a line's last row or column of ink leaves it out (the
// rectangle ends before the pointer), and a drag a pixel short cuts into
// the letters: "jump" read "iump", "Tiny" "Tinv". No margin added later
// gives back pixels that were never captured, so a snipe is taken with
// kCutInkRoom display pixels around it, and where ink crosses one of its
// sides and ends within that room (a blank row or column of the
// rectangle's backdrop follows), that side is moved out to the ink's end.
// Ink that does not end there (a frame, another window, a line running
// on) leaves the side where the user put it; a frame or a rule through
// the whole rectangle does not hide letters cut beside it.
inline constexpr std::uint32_t kCutInkRoom = 4;

// rect (inside picture, in its pixels) grown so, by at most `room` pixels
// a side. The backdrop is the median of rect's edge pixels; ink stands
// out of it by half the rectangle's contrast (at most 48, as recognition
// tells ink). A rectangle without contrast stays as it is.
platform::ScreenRect grow_over_cut_ink(const CapturedImage& picture, const platform::ScreenRect& rect,
                                       std::uint32_t room);

// The pixels of a snipe of (x, y, width, height) on display d (as
// platform::capture_display_area takes them), grown over cut ink:
// `capture` is asked once, for the rectangle clipped to the display with
// the room around it (which may come at a picture's scale). Its failures
// and clip_to_display's are the answer's.
using AreaCapture = std::function<Result<CapturedImage>(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                        std::uint32_t height)>;
Result<CapturedImage> capture_with_cut_ink(const platform::ScreenDisplay& d, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height, const AreaCapture& capture);

}  // namespace qarn
