/*
 * Answers screen queries from state a test sets, under one mutex, so calls can come from several
 * threads. Captures are cut as rectangles from a single RGBA desktop picture, whose origin maps
 * virtual screen coordinates to its pixels. Scripted failures and the truncation flag are used up
 * by the call that meets them. The PNG reader stands apart from the service and yields an image in
 * the same layout, ready to become that picture.
 */
#include "platform/fake/fake_capture.hpp"

#include <png.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace qarn::platform::fake {

// Uses libpng's two-step simplified reading: the header first, which gives the size to check, then
// the pixels. The early return between the two steps must free the reader's state itself; a failed
// begin and the finish call release it on their own.
Result<CapturedImage> read_png_file(const std::filesystem::path& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return fail("read png", png.message);
  if (auto size = check_image_size(png.width, png.height); !size) {
    png_image_free(&png);
    return fail("read png", size.error());
  }
  // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format: with four
  // bytes a pixel, a 10x5 image takes 200 bytes.
  png.format = PNG_FORMAT_RGBA;
  CapturedImage img{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) return fail("read png", png.message);
  return img;
}

Result<std::vector<ScreenDisplay>> FakeScreenService::list_displays() {
  std::lock_guard lock(mutex_);
  calls_.push_back("list_displays");
  // Taking the entry out of the map makes the failure strike once; an empty node means none was
  // scripted.
  if (auto f = failures_.extract("list_displays")) return fail(f.mapped());
  return displays_;
}

Result<CapturedImage> FakeScreenService::capture_rect(const ScreenRect& r) {
  std::lock_guard lock(mutex_);
  // Logged before any check, so refused and failed captures appear in the log too.
  calls_.push_back(fmt::format("capture {}x{}@{},{}", r.width, r.height, r.x, r.y));
  if (auto f = failures_.extract("capture")) return fail(f.mapped());
  if (r.width <= 0 || r.height <= 0) return fail("Area size is invalid");
  // Widened to 64 bits so that neither the subtraction nor the bounds sums below can overflow.
  // With the origin at x = -1920, a rectangle at x = -1900 starts at picture column 20.
  const std::int64_t left = std::int64_t{r.x} - origin_x_, top = std::int64_t{r.y} - origin_y_;
  if (left < 0 || top < 0 || left + r.width > desktop_.width || top + r.height > desktop_.height)
    return fail("capture", fmt::format("{}x{}@{},{} lies outside the fake desktop", r.width, r.height, r.x, r.y));
  const auto w = static_cast<std::uint32_t>(r.width), h = static_cast<std::uint32_t>(r.height);
  CapturedImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows lie in the picture without padding: for a 100 pixel wide desktop with left 20 and top
    // 3, row y = 2 starts at pixel (3 + 2) * 100 + 20 = 520, byte 2080.
    const auto* src = desktop_.rgba.data() + ((static_cast<std::size_t>(top) + y) * desktop_.width + left) * 4;
    std::copy(src, src + static_cast<std::size_t>(w) * 4, out.rgba.data() + static_cast<std::size_t>(y) * w * 4);
  }
  // The flag is cleared only by a capture that gets this far, so a refused one leaves it set for
  // the next. The buffer holds at least four bytes here, since both sides are positive.
  if (std::exchange(truncate_, false)) out.rgba.pop_back();
  return out;
}

Result<ScreenRect> FakeScreenService::work_area() {
  std::lock_guard lock(mutex_);
  calls_.push_back("work_area");
  return work_area_;
}

Result<std::optional<ScreenRect>> FakeScreenService::active_window_frame() {
  std::lock_guard lock(mutex_);
  calls_.push_back("active_window");
  return active_;
}

Result<ScreenPoint> FakeScreenService::pointer_position() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void FakeScreenService::flush_compositor() {
  std::lock_guard lock(mutex_);
  calls_.push_back("flush_compositor");
}

void FakeScreenService::set_displays(std::vector<ScreenDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeScreenService::set_desktop(CapturedImage image, std::int32_t origin_x, std::int32_t origin_y) {
  std::lock_guard lock(mutex_);
  // A buffer shorter than its size says is cut to whole rows.
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  // At width 2 a row takes 8 bytes, so 20 bytes with a stated height of 3 become 2 rows. This
  // keeps the row copy in capture_rect inside the buffer; the test of row avoids a division by
  // zero for an empty picture.
  if (row && image.rgba.size() < row * image.height) image.height = static_cast<std::uint32_t>(image.rgba.size() / row);
  desktop_ = std::move(image);
  origin_x_ = origin_x;
  origin_y_ = origin_y;
}

void FakeScreenService::truncate_next_capture() {
  std::lock_guard lock(mutex_);
  truncate_ = true;
}

void FakeScreenService::set_work_area(Result<ScreenRect> area) {
  std::lock_guard lock(mutex_);
  work_area_ = std::move(area);
}

void FakeScreenService::set_active_window(Result<std::optional<ScreenRect>> frame) {
  std::lock_guard lock(mutex_);
  active_ = std::move(frame);
}

void FakeScreenService::set_pointer(Result<ScreenPoint> at) {
  std::lock_guard lock(mutex_);
  pointer_ = std::move(at);
}

void FakeScreenService::fail_next(std::string op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[std::move(op)] = std::move(text);
}

std::vector<std::string> FakeScreenService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeScreenService::cuts_from_overlay_picture() {
  std::lock_guard lock(mutex_);
  return cuts_;
}

void FakeScreenService::set_cuts_from_overlay_picture(bool on) {
  std::lock_guard lock(mutex_);
  cuts_ = on;
}

bool FakeScreenService::has_compositor() {
  std::lock_guard lock(mutex_);
  return compositor_;
}

void FakeScreenService::set_compositor(bool on) {
  std::lock_guard lock(mutex_);
  compositor_ = on;
}

}  // namespace qarn::platform::fake
