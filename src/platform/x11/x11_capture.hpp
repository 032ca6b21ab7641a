#pragma once
// The screen on X11, on a connection of its own: displays are the XRandR
// monitors, whole displays are read through shared memory (XShm, the
// segment kept a short while for the next capture of the same size),
// smaller rectangles with XGetImage; the work area and the window in front
// come from the window manager's root properties.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/capture.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

class X11ScreenService : public ScreenService {
 public:
  // keep_capture_buffer: how long the shared memory of a whole-display
  // capture is kept for the next one after its last use (0: not kept).
  static Result<std::unique_ptr<X11ScreenService>> create(
      const char* display_name = nullptr, std::chrono::milliseconds keep_capture_buffer = std::chrono::seconds(10));
  ~X11ScreenService() override;

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  void flush_compositor() override;
  bool has_compositor() override;
  // The bytes of shared memory kept from the last whole-display capture.
  std::size_t capture_buffer_bytes();

  struct Impl;

 private:
  explicit X11ScreenService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
