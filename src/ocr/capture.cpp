/*
 * Chooses the display and rectangle a capture should cover, and enlarges a captured area whose
 * sides cut through letters. The choosing functions work in screen coordinates from the mode, the
 * active window's frame or the overlay's position, and give a fallback or an empty result when
 * nothing fits. capture_with_cut_ink is the second path: it clips the rectangle, captures it with
 * a margin, converts it to picture pixels, lets grow_over_cut_ink move the sides and crops the
 * result. Screen units and picture pixels can differ in scale, so the two must not be mixed.
 */
#include "ocr/capture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/saturate.hpp"

namespace qarn {

// Intersects the area the mode names with display d, in the same coordinates as d.x and d.y. An
// unknown mode gives the whole display without a log line; a failed query logs its cause and then
// the fall-back.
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
      // A successful call can still carry no frame. area then stays empty and the check below
      // falls back to the whole display.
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
  // On a display spanning 0 to 1920, a window at x 1800 with width 400 is cut to 120 columns. One
  // at x 2000 gives 1920 - 2000 = -80 and takes the fall-back.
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

// The product is formed in double and saturated, so a large value times the scale cannot overflow
// the integer: 100 at 1.5 gives 150.
std::int32_t physical_i32(std::int32_t css, double scale) {
  return numeric::saturate<std::int32_t>(static_cast<double>(css) * scale);
}

std::uint32_t physical_u32(std::uint32_t css, double scale) {
  return numeric::saturate<std::uint32_t>(static_cast<double>(css) * scale);
}

// Pins a value outside the range to the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Each query stands alone: one that fails leaves its field at the default while the others are
// still filled in. A null window gives all defaults.
OverlayGeometry overlay_geometry(platform::Window* window) {
  OverlayGeometry g;
  if (!window) return g;
  if (auto s = window->scale_factor()) g.scale = *s;
  if (auto p = window->inner_position()) g.origin = *p;
  if (auto z = window->inner_size()) g.size = *z;
  return g;
}

// Tests the overlay's centre first, because a window may start just inside one display and lie
// mostly on the next: origin 1910 with width 400 has its centre at 2110. Without a usable size the
// origin itself is tested. The first display that matches wins.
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
  // The centre can fall where no display is, for instance in a gap between two of them; the origin
  // may still lie on one.
  for (std::size_t i = 0; i < displays.size(); ++i)
    if (platform::display_holds(displays[i], overlay.origin->x, overlay.origin->y)) return i;
  return std::nullopt;
}

// With a single display the answer is false even when shown equals the overlay's place, so callers
// can take true to mean several displays.
bool covers_every_display(const std::vector<platform::ScreenDisplay>& displays, const platform::ScreenDisplay& shown) {
  return displays.size() > 1 && platform::overlay_place(displays, std::nullopt) == shown;
}

// Picks the display sharing the largest area with r, or nothing when none overlaps. For r from
// 1800 to 2200 across a border at 1920, the widths are 120 and 280, so at equal heights the second
// display wins.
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
    // Both signs are tested before multiplying, since a display diagonal to r has two negative
    // extents whose product is positive. The strict comparison leaves a tie with the earlier
    // display.
    if (w > 0 && h > 0 && w * h > most) {
      most = w * h;
      best = i;
    }
  }
  return best;
}

// Only the active-window mode can move away from fallback, and it too returns it when the query
// fails, there is no frame, or the frame overlaps no display. fallback is not checked against
// displays.
std::size_t display_for_mode(platform::ScreenService& screen, std::string_view mode,
                             const std::vector<platform::ScreenDisplay>& displays, std::size_t fallback) {
  if (mode != "active-window") return fallback;
  auto frame = screen.active_window_frame();
  if (!frame || !*frame) return fallback;
  return display_overlapping(displays, **frame).value_or(fallback);
}

// Copies row by row between tightly packed four-byte pixels. The caller must keep the rectangle
// inside the image and the buffer complete, as nothing is checked here.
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

namespace {

// Per channel, the median of the rectangle's edge pixels.
std::array<int, 3> edge_backdrop(const CapturedImage& p, const platform::ScreenRect& r) {
  // One 256-bin histogram per channel gives the median without storing or sorting the edge pixels.
  std::array<std::array<int, 256>, 3> hist{};
  int n = 0;
  auto add = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t* px = p.rgba.data() + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) * 4;
    for (int c = 0; c < 3; ++c) ++hist[static_cast<std::size_t>(c)][px[c]];
    ++n;
  };
  for (std::int32_t x = r.x; x < r.x + r.width; ++x) add(x, r.y), add(x, r.y + r.height - 1);
  // Starts one row down and stops one row short, because the loop above has already counted the
  // corners.
  for (std::int32_t y = r.y + 1; y + 1 < r.y + r.height; ++y) add(r.x, y), add(r.x + r.width - 1, y);
  std::array<int, 3> m{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Walks up the bins until half the samples are seen, which is the lower middle for an even
    // count: 10, 20, 30, 40 has n = 4, needs 2 and stops at 20.
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][static_cast<std::size_t>(v)]) < (n + 1) / 2) ++v;
    m[c] = v;
  }
  return m;
}

}  // namespace

// Moves each side outward past the ink it cuts, up to the first blank line, and leaves a side
// alone if no blank line comes within room. All values are picture pixels. Ink is whatever differs
// enough from the median colour of the rectangle's edge.
platform::ScreenRect grow_over_cut_ink(const CapturedImage& picture, const platform::ScreenRect& rect,
                                       std::uint32_t room) {
  const std::int64_t pw = picture.width, ph = picture.height;
  // A rectangle that is empty or leaves the picture, or a buffer that is too short, comes back
  // unchanged; the pixel reads below rely on this.
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 || rect.x + std::int64_t{rect.width} > pw ||
      rect.y + std::int64_t{rect.height} > ph || picture.rgba.size() < static_cast<std::size_t>(pw * ph * 4))
    return rect;
  const std::array<int, 3> bg = edge_backdrop(picture, rect);
  auto deviation = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t* px =
        picture.rgba.data() + (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
    // The largest channel difference counts, so coloured text that matches the backdrop in two
    // channels still stands out.
    return std::max({std::abs(px[0] - bg[0]), std::abs(px[1] - bg[1]), std::abs(px[2] - bg[2])});
  };
  int contrast = 0;
  for (std::int32_t y = rect.y; y < rect.y + rect.height; ++y)
    for (std::int32_t x = rect.x; x < rect.x + rect.width; ++x) contrast = std::max(contrast, deviation(x, y));
  // Nothing stands out: no letters to cut.
  if (contrast < 8) return rect;
  // Half the strongest contrast, so the threshold follows faint text: contrast 60 gives 30, while
  // 255 is held at 48.
  const int ink = std::clamp(contrast / 2, 4, 48);
  // A column with ink in every row of the rectangle and of the room above
  // and below it is a frame or a window beside the text, such a row a
  // rule: what they hold does not tell whether a side cuts letters. (A
  // letter's stem through a tight rectangle ends within the room.)
  const std::int32_t most = static_cast<std::int32_t>(std::min<std::uint32_t>(room, INT32_MAX / 2));
  const std::int32_t above = std::max(0, rect.y - most), below = static_cast<std::int32_t>(
                                                                   std::min<std::int64_t>(ph, rect.y + std::int64_t{rect.height} + most));
  // Each column starts as full and is cleared by its first row without ink, which also ends its
  // scan.
  std::vector<bool> full_col(static_cast<std::size_t>(rect.width), true);
  for (std::int32_t x = 0; x < rect.width; ++x)
    for (std::int32_t y = above; y < below && full_col[static_cast<std::size_t>(x)]; ++y)
      if (deviation(rect.x + x, y) <= ink) full_col[static_cast<std::size_t>(x)] = false;
  // Whether the row y (or the column x) holds ink between from and to.
  auto row_inked = [&](std::int32_t y, std::int32_t from, std::int32_t to) {
    // full_col covers only the rectangle's own columns, so from and to must stay within them.
    for (std::int32_t x = from; x < to; ++x)
      if (!full_col[static_cast<std::size_t>(x - rect.x)] && deviation(x, y) > ink) return true;
    return false;
  };
  // Filled only once the new top and bottom are known. col_inked reads it by reference, so it must
  // not run before the assign below, and its from must be the row that entry 0 stands for.
  std::vector<bool> full_row;
  auto col_inked = [&](std::int32_t x, std::int32_t from, std::int32_t to) {
    for (std::int32_t y = from; y < to; ++y)
      if (!full_row[static_cast<std::size_t>(y - from)] && deviation(x, y) > ink) return true;
    return false;
  };
  // How many lines of ink run on past the side (its outermost line at
  // `edge`, outward `step`) before a blank one; 0 when the side cuts no
  // ink or the ink does not end within the room (or the picture).
  auto run_on = [&](std::int32_t edge, std::int32_t step, std::int32_t limit, auto inked) {
    if (!inked(edge)) return 0;
    // Goes one line beyond the room so that a run of exactly most lines can still be seen to end.
    // With the edge at 100, step -1, ink at 99 and 98 and a blank 97, k reaches 3 and the result
    // is 2.
    for (std::int32_t k = 1; k <= most + 1; ++k) {
      const std::int32_t at = edge + step * k;
      if (at < 0 || at >= limit) return 0;
      if (!inked(at)) return k - 1;
    }
    return 0;
  };
  platform::ScreenRect out = rect;
  // Top and bottom across the rectangle's columns, then the sides across
  // its rows as they now are.
  const std::int32_t x0 = rect.x, x1 = rect.x + rect.width;
  auto row = [&](std::int32_t y) { return row_inked(y, x0, x1); };
  const std::int32_t up = run_on(rect.y, -1, static_cast<std::int32_t>(ph), row);
  const std::int32_t down = run_on(rect.y + rect.height - 1, 1, static_cast<std::int32_t>(ph), row);
  out.y -= up;
  out.height += up + down;
  // Taken after the growth, so ink in the newly added rows also counts when the sides are tested.
  const std::int32_t y0 = out.y, y1 = out.y + out.height;
  const std::int32_t before = std::max(0, rect.x - most), after = static_cast<std::int32_t>(
                                                                std::min<std::int64_t>(pw, rect.x + std::int64_t{rect.width} + most));
  // Tested over the rectangle's width plus the room on both sides, so a rule passing through is
  // ignored while a line of text with gaps is not.
  full_row.assign(static_cast<std::size_t>(out.height), true);
  for (std::int32_t y = 0; y < out.height; ++y)
    for (std::int32_t x = before; x < after && full_row[static_cast<std::size_t>(y)]; ++x)
      if (deviation(x, y0 + y) <= ink) full_row[static_cast<std::size_t>(y)] = false;
  auto col = [&](std::int32_t x) { return col_inked(x, y0, y1); };
  const std::int32_t left = run_on(rect.x, -1, static_cast<std::int32_t>(pw), col);
  const std::int32_t right = run_on(rect.x + rect.width - 1, 1, static_cast<std::int32_t>(pw), col);
  out.x -= left;
  out.width += left + right;
  return out;
}

// Captures once with a margin, so growing needs no second capture that might show a changed
// screen. The result can be larger than the area asked for, and its size is in picture pixels.
Result<CapturedImage> capture_with_cut_ink(const platform::ScreenDisplay& d, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height, const AreaCapture& capture) {
  const platform::ScreenRect rect = QARN_TRY(platform::clip_to_display(d, x, y, width, height));
  // The rectangle with the room around it, inside the display.
  const std::int64_t r = kCutInkRoom;
  // The margin shrinks at the display's borders: a rectangle touching the left one gets none on
  // that side.
  const std::int64_t left = std::max<std::int64_t>(rect.x - r, d.x), top = std::max<std::int64_t>(rect.y - r, d.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width + r, std::int64_t{d.x} + d.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{rect.y} + rect.height + r, std::int64_t{d.y} + d.height);
  const std::int64_t aw = right - left, ah = bottom - top;
  // The callback takes coordinates relative to the display: for a display at x 1920, a left of
  // 2000 is passed as 80.
  CapturedImage around = QARN_TRY(capture(saturate_i32(left - d.x), saturate_i32(top - d.y),
                                          static_cast<std::uint32_t>(aw), static_cast<std::uint32_t>(ah)));
  const std::int64_t pw = around.width, ph = around.height;
  if (pw <= 0 || ph <= 0 || around.rgba.size() < static_cast<std::size_t>(pw * ph * 4))
    return fail("Failed to bridge capture pixels");
  // The rectangle in the picture's pixels, as cut_at_picture_scale maps
  // an area onto them.
  const std::int64_t px0 = (rect.x - left) * pw / aw, py0 = (rect.y - top) * ph / ah;
  // Keeps at least one pixel when scaling down: offsets 20 and 21 at half scale both give 10, so
  // the end is raised to 11.
  const std::int64_t px1 = std::clamp<std::int64_t>((rect.x + std::int64_t{rect.width} - left) * pw / aw, px0 + 1, pw);
  const std::int64_t py1 = std::clamp<std::int64_t>((rect.y + std::int64_t{rect.height} - top) * ph / ah, py0 + 1, ph);
  const platform::ScreenRect inner{saturate_i32(px0), saturate_i32(py0), saturate_i32(px1 - px0),
                                   saturate_i32(py1 - py0)};
  // The room in picture pixels, taken from the horizontal scale and used for both directions; at
  // least 1 even when scaling rounds it to zero.
  const auto room = static_cast<std::uint32_t>(std::max<std::int64_t>(1, r * pw / std::max<std::int64_t>(aw, 1)));
  const platform::ScreenRect grown = grow_over_cut_ink(around, inner, room);
  // The grown rectangle stays within the picture, because run_on accepts only lines inside it; the
  // unsigned casts and crop depend on that.
  return crop(around, static_cast<std::uint32_t>(grown.x), static_cast<std::uint32_t>(grown.y),
              static_cast<std::uint32_t>(grown.width), static_cast<std::uint32_t>(grown.height));
}

}  // namespace qarn
