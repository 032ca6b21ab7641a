#include "platform/capture.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qarn::platform {

bool display_holds(const ScreenDisplay& d, std::int64_t x, std::int64_t y) {
  return d.x <= x && x < std::int64_t{d.x} + d.width && d.y <= y && y < std::int64_t{d.y} + d.height;
}

std::size_t display_at(const std::vector<ScreenDisplay>& displays, std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (display_holds(displays[i], x, y)) return i;
  return 0;
}

Result<ScreenRect> clip_to_display(const ScreenDisplay& d, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
  const std::int64_t dx = d.x, dy = d.y;
  const std::int64_t dr = dx + d.width, db = dy + d.height;
  const std::int64_t left = std::clamp<std::int64_t>(dx + x, dx, dr);
  const std::int64_t top = std::clamp<std::int64_t>(dy + y, dy, db);
  const std::int64_t right = std::min<std::int64_t>(left + width, dr);
  const std::int64_t bottom = std::min<std::int64_t>(top + height, db);
  if (left >= right || top >= bottom) return fail("Area size is invalid");
  // Inside a display whose edges are 32-bit values, so every field fits.
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::int32_t>(std::min<std::int64_t>(right - left, INT32_MAX)),
                    static_cast<std::int32_t>(std::min<std::int64_t>(bottom - top, INT32_MAX))};
}

Status check_image_size(std::uint64_t width, std::uint64_t height) {
  // Either side alone above the limit also keeps the product from overflowing.
  if (width <= kMaxImagePixels && height <= kMaxImagePixels && width * height <= kMaxImagePixels) return {};
  return fail(fmt::format("image too large: {}x{} pixels, the limit is {} pixels", width, height, kMaxImagePixels));
}

Result<CapturedImage> capture_display_area(ScreenService& service, const ScreenDisplay& display, std::int32_t x,
                                           std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const ScreenRect rect = QARN_TRY(clip_to_display(display, x, y, width, height));
  QARN_TRY_STATUS(check_image_size(static_cast<std::uint64_t>(rect.width), static_cast<std::uint64_t>(rect.height)));
  return service.capture_rect(rect);
}

}  // namespace qarn::platform
