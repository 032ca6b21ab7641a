#pragma once
// A screen without a display, for tests and the command harness: scripted
// displays over one desktop picture (from a PNG file or given pixels),
// scripted work area and window in front, injectable failures, and a log
// of every call.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture.hpp"

namespace qarn::platform::fake {

class FakeScreenService : public ScreenService {
 public:
  Result<std::vector<ScreenDisplay>> list_displays() override;
  Result<CapturedImage> capture_rect(const ScreenRect& rect) override;
  Result<ScreenRect> work_area() override;
  Result<std::optional<ScreenRect>> active_window_frame() override;
  Result<ScreenPoint> pointer_position() override;
  void flush_compositor() override;
  bool has_compositor() override;
  bool cuts_from_overlay_picture() override;

  // Test controls.
  void set_displays(std::vector<ScreenDisplay> displays);
  // The picture of the virtual screen; its top-left pixel is at origin.
  void set_desktop(CapturedImage image, std::int32_t origin_x = 0, std::int32_t origin_y = 0);
  void set_work_area(Result<ScreenRect> area);
  void set_active_window(Result<std::optional<ScreenRect>> frame);
  // (0, 0) at first.
  void set_pointer(Result<ScreenPoint> at);
  // The next call of op ("list_displays", "capture") fails with text.
  void fail_next(std::string op, std::string text);
  // The next capture delivers one byte fewer than its size says.
  void truncate_next_capture();
  // Whether a compositing manager runs (yes at first).
  void set_compositor(bool on);
  // Whether overlays cut their snipes from their picture (no at first), as
  // on a desktop whose captures are portal requests.
  void set_cuts_from_overlay_picture(bool on);
  // "list_displays", "capture WxH@X,Y", "work_area", "active_window", "flush_compositor".
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScreenDisplay> displays_{{"fake-0", 0, 0, 1920, 1080}};
  CapturedImage desktop_;
  std::int32_t origin_x_ = 0, origin_y_ = 0;
  Result<ScreenRect> work_area_ = fail("no work area");
  Result<std::optional<ScreenRect>> active_ = std::optional<ScreenRect>{};
  Result<ScreenPoint> pointer_ = ScreenPoint{};
  std::map<std::string, std::string> failures_;
  bool truncate_ = false;
  bool compositor_ = true;
  bool cuts_ = false;
  std::vector<std::string> calls_;
};

// The RGBA pixels of a PNG file; one above kMaxImagePixels is refused
// before its pixels are read.
Result<CapturedImage> read_png_file(const std::filesystem::path& file);

}  // namespace qarn::platform::fake
