/*
 * Turns rectangles given relative to a display into clipped virtual-screen rectangles, and cuts
 * those out of captured pictures. A capture clips first, then checks the pixel count, then asks
 * the service. A cut from a picture already taken clips the same way but scales the rectangle into
 * the picture's pixels. Both cutters share one precondition test and differ in output size: one
 * averages down or repeats up to the rectangle's size, the other copies the picture's own pixels.
 * No state is kept between calls, and coordinate sums are widened to 64 bits before they are
 * narrowed back.
 */
#include "platform/capture.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace qarn::platform {

// The far edges are exclusive, so a display at 0 with width 1920 holds 1919 but not 1920, and
// side-by-side displays never both claim a point. A display of zero width or height holds nothing.
bool display_holds(const ScreenDisplay& d, std::int64_t x, std::int64_t y) {
  return d.x <= x && x < std::int64_t{d.x} + d.width && d.y <= y && y < std::int64_t{d.y} + d.height;
}

std::size_t display_at(const std::vector<ScreenDisplay>& displays, std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (display_holds(displays[i], x, y)) return i;
  // Also the answer for an empty list, where index 0 is not valid; overlay_place returns before it
  // can get here with one.
  return 0;
}

std::optional<ScreenDisplay> overlay_place(const std::vector<ScreenDisplay>& displays,
                                           const std::optional<ScreenPoint>& at) {
  if (displays.empty()) return std::nullopt;
  // A lone display needs no point and is returned with its name, unlike the box built below, whose
  // name is empty.
  if (at || displays.size() == 1) return displays[at ? display_at(displays, at->x, at->y) : 0];
  // Inverted extremes, so the first display sets all four edges. Displays at -1920 (1920 wide) and
  // 0 (2560 wide) give left -1920 and width 4480.
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& d : displays) {
    left = std::min<std::int64_t>(left, d.x);
    top = std::min<std::int64_t>(top, d.y);
    right = std::max<std::int64_t>(right, std::int64_t{d.x} + d.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{d.y} + d.height);
  }
  return ScreenDisplay{"", static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::uint32_t>(std::min<std::int64_t>(right - left, UINT32_MAX)),
                       static_cast<std::uint32_t>(std::min<std::int64_t>(bottom - top, UINT32_MAX))};
}

Result<ScreenRect> clip_to_display(const ScreenDisplay& d, std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
  const std::int64_t dx = d.x, dy = d.y;
  const std::int64_t dr = dx + d.width, db = dy + d.height;
  // The start is clamped before the far edge is derived from it, which is what keeps the size: on
  // a display at 0, x = -50 with width 200 gives 0 to 200, not 0 to 150.
  const std::int64_t left = std::clamp<std::int64_t>(dx + x, dx, dr);
  const std::int64_t top = std::clamp<std::int64_t>(dy + y, dy, db);
  const std::int64_t right = std::min<std::int64_t>(left + width, dr);
  const std::int64_t bottom = std::min<std::int64_t>(top + height, db);
  // A start at or past the far edge was clamped onto that edge, so it ends up here with nothing
  // left, as does a zero width or height.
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

namespace {

// A non-empty rectangle inside a non-empty area whose picture holds all its pixels.
bool cuttable(const CapturedImage& picture, const ScreenRect& area, const ScreenRect& rect) {
  const std::int64_t ax = area.x, ay = area.y, aw = area.width, ah = area.height;
  const std::int64_t rx = rect.x, ry = rect.y, rw = rect.width, rh = rect.height;
  // Non-zero area sides matter because the cutters divide by them, and containment keeps the
  // scaled coordinates within the picture.
  return rw > 0 && rh > 0 && aw > 0 && ah > 0 && picture.width != 0 && picture.height != 0 && rx >= ax && ry >= ay &&
         rx + rw <= ax + aw && ry + rh <= ay + ah && picture.rgba.size() >= std::size_t{picture.width} * picture.height * 4;
}

}  // namespace

Result<CapturedImage> cut_from_picture(const CapturedImage& picture, const ScreenRect& area, const ScreenRect& rect) {
  if (!cuttable(picture, area, rect)) return fail("Area size is invalid");
  const std::int64_t ax = area.x, ay = area.y, aw = area.width, ah = area.height;
  const std::int64_t rx = rect.x, ry = rect.y, rw = rect.width, rh = rect.height;
  QARN_TRY_STATUS(check_image_size(static_cast<std::uint64_t>(rw), static_cast<std::uint64_t>(rh)));
  CapturedImage out;
  out.width = static_cast<std::uint32_t>(rw);
  out.height = static_cast<std::uint32_t>(rh);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  // The picture's columns [x0, x1) and rows [y0, y1) under screen pixel (x, y).
  const std::int64_t pw = picture.width, ph = picture.height;
  // Rounding down makes neighbouring spans meet without gaps. With 200 picture pixels over 100
  // screen pixels, offset 10 covers [20, 22). With 50 over 100, offset 10 would give the empty [5,
  // 5), so it is widened to [5, 6) and the divisor below is never zero.
  auto span = [](std::int64_t at, std::int64_t from, std::int64_t screen, std::int64_t pixels) {
    std::int64_t lo = (at - from) * pixels / screen, hi = (at - from + 1) * pixels / screen;
    return std::pair{lo, std::max(hi, lo + 1)};
  };
  for (std::int64_t y = 0; y < rh; ++y) {
    const auto [y0, y1] = span(ry + y, ay, ah, ph);
    for (std::int64_t x = 0; x < rw; ++x) {
      const auto [x0, x1] = span(rx + x, ax, aw, pw);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::int64_t py = y0; py < y1; ++py)
        for (std::int64_t px = x0; px < x1; ++px)
          for (int c = 0; c < 4; ++c) sum[c] += picture.rgba[static_cast<std::size_t>((py * pw + px) * 4 + c)];
      const auto n = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0));
      std::uint8_t* o = &out.rgba[static_cast<std::size_t>((y * rw + x) * 4)];
      // Integer division drops the fraction: 10 and 13 average to 11.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / n);
      o[3] = 255;
    }
  }
  return out;
}

Result<CapturedImage> cut_at_picture_scale(const CapturedImage& picture, const ScreenRect& area, const ScreenRect& rect) {
  if (!cuttable(picture, area, rect)) return fail("Area size is invalid");
  const std::int64_t ax = area.x, ay = area.y, aw = area.width, ah = area.height;
  const std::int64_t rx = rect.x, ry = rect.y, rw = rect.width, rh = rect.height;
  const std::int64_t pw = picture.width, ph = picture.height;
  const std::int64_t x0 = (rx - ax) * pw / aw, y0 = (ry - ay) * ph / ah;
  // Both edges are scaled from the area's origin, not the width on its own, so adjoining
  // rectangles meet at the same picture column. At scale 2, offset 100 and width 50 give columns
  // 200 to 300. At least one pixel is kept when the picture is coarser than the screen.
  const std::int64_t x1 = std::max(x0 + 1, (rx + rw - ax) * pw / aw), y1 = std::max(y0 + 1, (ry + rh - ay) * ph / ah);
  // Checked on the scaled size, which can exceed the rectangle's own, and before the buffer is
  // allocated.
  QARN_TRY_STATUS(check_image_size(static_cast<std::uint64_t>(x1 - x0), static_cast<std::uint64_t>(y1 - y0)));
  CapturedImage out;
  out.width = static_cast<std::uint32_t>(x1 - x0);
  out.height = static_cast<std::uint32_t>(y1 - y0);
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  for (std::int64_t y = y0; y < y1; ++y) {
    // Source rows are pw pixels apart while output rows are packed at the cut's width, hence the
    // two different strides.
    const auto* from = picture.rgba.data() + static_cast<std::size_t>((y * pw + x0) * 4);
    auto* to = out.rgba.data() + static_cast<std::size_t>((y - y0) * (x1 - x0) * 4);
    std::copy(from, from + (x1 - x0) * 4, to);
    for (std::int64_t x = 0; x < x1 - x0; ++x) to[x * 4 + 3] = 255;
  }
  return out;
}

Result<CapturedImage> fit_to_display(CapturedImage picture, const ScreenDisplay& display) {
  // A matching picture is handed back untouched, alpha included; only a resampled one has its
  // alpha set to 255.
  if (picture.width == display.width && picture.height == display.height) return picture;
  // Area and rectangle are the same, so only the size counts and the display's origin can be left
  // out.
  const ScreenRect whole{0, 0, static_cast<std::int32_t>(std::min<std::uint32_t>(display.width, INT32_MAX)),
                         static_cast<std::int32_t>(std::min<std::uint32_t>(display.height, INT32_MAX))};
  return cut_from_picture(picture, whole, whole);
}

Result<CapturedImage> capture_display_area(ScreenService& service, const ScreenDisplay& display, std::int32_t x,
                                           std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const ScreenRect rect = QARN_TRY(clip_to_display(display, x, y, width, height));
  // Refuses an oversized area before the service is asked for any pixels.
  QARN_TRY_STATUS(check_image_size(static_cast<std::uint64_t>(rect.width), static_cast<std::uint64_t>(rect.height)));
  return service.capture_rect(rect);
}

Result<CapturedImage> cut_display_area(const CapturedImage& display_picture, const ScreenDisplay& display,
                                       std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const ScreenRect rect = QARN_TRY(clip_to_display(display, x, y, width, height));
  // The area needs the display's real origin here, because the clipped rectangle is in
  // virtual-screen coordinates.
  const ScreenRect whole{display.x, display.y,
                         static_cast<std::int32_t>(std::min<std::uint32_t>(display.width, INT32_MAX)),
                         static_cast<std::int32_t>(std::min<std::uint32_t>(display.height, INT32_MAX))};
  return cut_at_picture_scale(display_picture, whole, rect);
}

}  // namespace qarn::platform
