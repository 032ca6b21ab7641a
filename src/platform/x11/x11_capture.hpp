#pragma once
// The screen on X11, on a connection of its own: displays are the XRandR
// monitors, whole displays are read through shared memory (XShm) once a
// segment of their size is ready (made after a first capture, which is read
// by request, and kept a short while for the next ones), smaller rectangles
// with XGetImage; the work area and the window in front
// come from the window manager's root properties.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/capture.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

class X11ScreenService : public ScreenService {
 public:
  // keep_capture_buffer: how long the shared memory for whole-display
  // captures is kept after its last use (0: none is made; every capture is
  // read by request).
  static Result<std::unique_ptr<X11ScreenService>> create(
      const char* display_name = nullptr, std::chrono::milliseconds keep_capture_buffer = std::chrono::seconds(10));
  ~X11ScreenService() override;

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  Result<ScreenPoint> pointer_position() override;
  Result<std::optional<ScreenPoint>> pointer_over_window() override;
  void flush_compositor() override;
  void redraw_after(const std::function<void()>& take_off, const std::vector<ScreenRect>& uncovered,
                    std::chrono::milliseconds at_most) override;
  bool has_compositor() override;
  std::unique_ptr<KeyboardHold> hold_keyboard() override;
  // The bytes of shared memory kept for whole-display captures, and how many
  // captures were read through it.
  std::size_t capture_buffer_bytes();
  std::size_t shared_memory_captures();

  struct Impl;

 private:
  explicit X11ScreenService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
