#include "ocr/capture.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/saturate.hpp"

namespace qarn {

platform::ScreenRect capture_rect_for_mode(platform::ScreenService& screen, std::string_view mode,
                                           const platform::ScreenDisplay& d, const LineSink& log) {
  const platform::ScreenRect whole{d.x, d.y, saturate_i32(d.width), saturate_i32(d.height)};
  std::optional<platform::ScreenRect> area;
  if (mode == "work-area") {
    if (auto a = screen.work_area()) {
      area = *a;
    } else {
      log(fmt::format("[screen-capture] _NET_WORKAREA failed: {}", a.error().text));
    }
  } else if (mode == "active-window") {
    if (auto f = screen.active_window_frame()) {
      area = *f;
    } else {
      log(fmt::format("[screen-capture] _NET_FRAME_EXTENTS failed: {}", f.error().text));
    }
  } else {
    return whole;
  }
  if (!area || area->width <= 0 || area->height <= 0) {
    log(fmt::format("[screen-capture] '{}' rect unavailable \u2014 falling back to full screen", mode));
    return whole;
  }
  // In 64 bits: a frame far off screen must not wrap around into it.
  const std::int64_t left = std::max<std::int64_t>(area->x, d.x), top = std::max<std::int64_t>(area->y, d.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{d.x} + d.width, std::int64_t{area->x} + area->width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{d.y} + d.height, std::int64_t{area->y} + area->height);
  if (right - left > 0 && bottom - top > 0)
    return {saturate_i32(left), saturate_i32(top), saturate_i32(right - left), saturate_i32(bottom - top)};
  log(fmt::format("[screen-capture] '{}' rect empty after clamp \u2014 falling back to full screen", mode));
  return whole;
}

void flush_compositor(platform::ScreenService& screen) {
  try {
    screen.flush_compositor();
  } catch (...) {
    // A wait that fails changes nothing: the capture goes ahead.
  }
}

std::int32_t physical_i32(std::int32_t css, double scale) {
  return numeric::saturate<std::int32_t>(static_cast<double>(css) * scale);
}

std::uint32_t physical_u32(std::uint32_t css, double scale) {
  return numeric::saturate<std::uint32_t>(static_cast<double>(css) * scale);
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

OverlayGeometry overlay_geometry(platform::Window* window) {
  OverlayGeometry g;
  if (!window) return g;
  if (auto s = window->scale_factor()) g.scale = *s;
  if (auto p = window->inner_position()) g.origin = *p;
  if (auto z = window->inner_size()) g.size = *z;
  return g;
}

std::optional<std::size_t> display_holding(const std::vector<platform::ScreenDisplay>& displays,
                                           const OverlayGeometry& overlay) {
  if (!overlay.origin) return std::nullopt;
  std::int64_t x = overlay.origin->x, y = overlay.origin->y;
  if (overlay.size && overlay.size->width && overlay.size->height) {
    x += overlay.size->width / 2;
    y += overlay.size->height / 2;
  }
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (platform::display_holds(displays[i], x, y)) return i;
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (platform::display_holds(displays[i], overlay.origin->x, overlay.origin->y)) return i;
  return std::nullopt;
}

std::optional<std::size_t> display_overlapping(const std::vector<platform::ScreenDisplay>& displays,
                                               const platform::ScreenRect& r) {
  std::optional<std::size_t> best;
  std::int64_t most = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    // In 64 bits: origins may be negative and far apart.
    const std::int64_t w = std::min<std::int64_t>(std::int64_t{d.x} + d.width, std::int64_t{r.x} + r.width) -
                           std::max<std::int64_t>(d.x, r.x);
    const std::int64_t h = std::min<std::int64_t>(std::int64_t{d.y} + d.height, std::int64_t{r.y} + r.height) -
                           std::max<std::int64_t>(d.y, r.y);
    if (w > 0 && h > 0 && w * h > most) {
      most = w * h;
      best = i;
    }
  }
  return best;
}

std::size_t display_for_mode(platform::ScreenService& screen, std::string_view mode,
                             const std::vector<platform::ScreenDisplay>& displays, std::size_t fallback) {
  if (mode != "active-window") return fallback;
  auto frame = screen.active_window_frame();
  if (!frame || !*frame) return fallback;
  return display_overlapping(displays, **frame).value_or(fallback);
}

CapturedImage crop(const CapturedImage& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height) {
  CapturedImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (std::uint32_t j = 0; j < height; ++j) {
    const auto* src = image.rgba.data() + ((static_cast<std::size_t>(y) + j) * image.width + x) * 4;
    std::copy(src, src + row, out.rgba.data() + j * row);
  }
  return out;
}

}  // namespace qarn
