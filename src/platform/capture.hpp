#pragma once
// What the core asks of the desktop's screen: the displays, the pixels of a
// rectangle, the work area, the frame of the window in front, and a wait
// until the compositor has drawn what was asked of it. Coordinates are
// physical pixels of the virtual screen (every display has its own origin
// in it). One implementation per backend: x11 for the desktop, fake for
// tests and the harness.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qarn::platform {

// One display's rectangle.
struct ScreenDisplay {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenDisplay&) const = default;
};

// A point of the virtual screen.
struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A rectangle of the virtual screen.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The RGBA pixels of one capture: rows from the top, each exactly width * 4
// bytes (red, green, blue, alpha).
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The most pixels an image may have to be captured, decoded or recognised
// (its RGBA buffer is then 256 MB): a desktop of several 4K displays side
// by side (three are 24.9 million) fits, a picture that merely declares a
// size of thousands of millions is refused before anything is allocated.
inline constexpr std::uint64_t kMaxImagePixels = 64'000'000;

// "image too large: 30000x30000 pixels, the limit is 64000000 pixels" when
// width * height is above kMaxImagePixels.
Status check_image_size(std::uint64_t width, std::uint64_t height);

// The keyboard, taken from every other program while an overlay is on its
// way up, so that what the user types then reaches no window under it.
class KeyboardHold {
 public:
  // Gives the keyboard back at once, if end() did not.
  virtual ~KeyboardHold() = default;
  // Gives the keyboard back once a window of this program has the input
  // focus (a second at most); whether Escape was pressed while it was held.
  virtual bool end() = 0;
};

class ScreenService {
 public:
  virtual ~ScreenService() = default;
  // In the system's enumeration order.
  virtual Result<std::vector<ScreenDisplay>> list_displays() = 0;
  // The pixels of a rectangle that lies inside one display (the caller has
  // clipped it, see capture_display_area); alpha is 255.
  virtual Result<CapturedImage> capture_rect(const ScreenRect& rect) = 0;
  // The work area of the desktop (the screen without panels); an error
  // when the desktop does not say.
  virtual Result<ScreenRect> work_area() = 0;
  // The visible frame of the window in front, nothing when no window is in
  // front; an error when its frame cannot be read.
  virtual Result<std::optional<ScreenRect>> active_window_frame() = 0;
  // Where the pointer is: the display the user works on holds it.
  virtual Result<ScreenPoint> pointer_position() = 0;
  // Where the pointer is while it lies over one of the screen's windows;
  // nothing where it lies over none. XWayland sees the pointer only over
  // its own windows and keeps where it saw it last: elsewhere that place
  // is stale.
  virtual Result<std::optional<ScreenPoint>> pointer_over_window() {
    auto p = pointer_position();
    if (!p) return std::unexpected(p.error());
    return std::optional<ScreenPoint>(*p);
  }
  // A point of the display the user works on; nothing where that cannot
  // be known (an XWayland pointer over a Wayland window, the compositor
  // silent about its focus).
  virtual Result<std::optional<ScreenPoint>> working_point() {
    auto p = pointer_position();
    if (!p) return std::unexpected(p.error());
    return std::optional<ScreenPoint>(*p);
  }
  // Returns once what was asked of the display before has been drawn;
  // failures are dropped.
  virtual void flush_compositor() = 0;
  // Runs `take_off`, which takes windows off the screen, and returns once
  // what they covered (`uncovered`) has been drawn again by what lies under
  // it, or after `at_most`. Without a compositor a program under them draws
  // its part when it gets to it, and until then the screen still shows
  // ours there. A backend that cannot tell runs it and flushes.
  virtual void redraw_after(const std::function<void()>& take_off, const std::vector<ScreenRect>& uncovered,
                            std::chrono::milliseconds at_most) {
    (void)uncovered;
    (void)at_most;
    take_off();
    flush_compositor();
  }
  // Whether a compositing manager draws the screen (without one, a
  // transparent window shows black). A backend that cannot tell says yes.
  virtual bool has_compositor() { return true; }
  // Whether every capture is a request to the desktop (a portal), drawn
  // from what its compositor composed: an overlay whose picture failed
  // cannot fall back to capturing its snipe afterwards.
  virtual bool cuts_from_overlay_picture() { return false; }
  // Takes the keyboard at once; nothing where it cannot be taken.
  virtual std::unique_ptr<KeyboardHold> hold_keyboard() { return nullptr; }
};

// The rectangle relative to the display's origin, clipped to it: the start
// is moved into the display with the size kept, the far edges are cut at
// the display's edges. "Area size is invalid" when nothing is left. Never
// overflows: the sums are taken in 64 bits.
Result<ScreenRect> clip_to_display(const ScreenDisplay& display, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height);

// Whether the display holds the point (right and bottom edges excluded).
bool display_holds(const ScreenDisplay& display, std::int64_t x, std::int64_t y);

// The first display that holds the point, else the first display.
// displays must not be empty.
std::size_t display_at(const std::vector<ScreenDisplay>& displays, std::int32_t x, std::int32_t y);

// What an overlay covers: the display that holds `at` (the first where none
// does); where the place is not known, the box around every display, so the
// user drags on the one they mean. Nothing for no displays.
std::optional<ScreenDisplay> overlay_place(const std::vector<ScreenDisplay>& displays,
                                           const std::optional<ScreenPoint>& at);

// The pixels of rect (virtual-screen coordinates) out of a picture of
// area. The picture may hold more or fewer pixels than area (a display the
// desktop scales): the result has rect's size, each pixel the mean of the
// picture's pixels it covers. "Area size is invalid" when rect is empty or
// not inside area, or the picture is empty.
Result<CapturedImage> cut_from_picture(const CapturedImage& picture, const ScreenRect& area, const ScreenRect& rect);

// The pixels of rect (virtual-screen coordinates) out of a picture of
// area, in the picture's own pixels: a desktop that draws at scale 2 gives
// twice rect's width and height, so nothing it drew is averaged away.
// "Area size is invalid" as cut_from_picture says it.
Result<CapturedImage> cut_at_picture_scale(const CapturedImage& picture, const ScreenRect& area,
                                           const ScreenRect& rect);

// A picture of the display at the display's own size: as it is when it
// has that size, else each pixel the mean of those it covers (an overlay
// shows it, and places its boxes, in the display's pixels).
Result<CapturedImage> fit_to_display(CapturedImage picture, const ScreenDisplay& display);

// clip_to_display, check_image_size, then the service's capture of what is
// left (which may come at a scale, see cut_at_picture_scale).
Result<CapturedImage> capture_display_area(ScreenService& service, const ScreenDisplay& display, std::int32_t x,
                                           std::int32_t y, std::uint32_t width, std::uint32_t height);

// The same area cut from a picture of the whole display instead, at the
// picture's scale.
Result<CapturedImage> cut_display_area(const CapturedImage& display_picture, const ScreenDisplay& display,
                                       std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

}  // namespace qarn::platform
