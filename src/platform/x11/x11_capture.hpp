#pragma once
// The screen on X11, on a connection of its own: displays are the XRandR
// monitors, whole displays are read through shared memory (XShm), smaller
// rectangles with XGetImage; the work area and the window in front come
// from the window manager's root properties.
#include <memory>

#include "platform/capture.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

class X11ScreenService : public ScreenService {
 public:
  static Result<std::unique_ptr<X11ScreenService>> create(const char* display_name = nullptr);
  ~X11ScreenService() override;

  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  void flush_compositor() override;
  bool has_compositor() override;

  struct Impl;

 private:
  explicit X11ScreenService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform::x11
