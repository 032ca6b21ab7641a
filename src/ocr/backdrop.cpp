/*
 * Estimates the colour around a text box by collecting the pixels of a thin ring outside it and
 * taking a median for each channel. The CapturedImage overload checks the buffer length and passes
 * on to the raw-pointer one, which has no way to check it.
 */
#include "ocr/backdrop.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "util/saturate.hpp"

namespace qarn {

namespace {

constexpr std::int64_t kBand = 3;

// Reorders v and needs at least one element, which backdrop_color ensures by returning early. For
// 10, 20, 30, 40 the result is 30.
std::uint8_t median(std::vector<std::uint8_t>& v) {
  // The upper middle for an even count.
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

std::optional<std::string> backdrop_color(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                          const OcrBox& box) {
  using numeric::saturate;
  // Rounding outward counts a partly covered pixel as box, not band: x 10.4 with w 5 covers
  // columns 10 to 15.
  const std::int64_t x0 = saturate<std::int64_t>(std::floor(box.x));
  const std::int64_t y0 = saturate<std::int64_t>(std::floor(box.y));
  const std::int64_t x1 = saturate<std::int64_t>(std::ceil(box.x + box.w));
  const std::int64_t y1 = saturate<std::int64_t>(std::ceil(box.y + box.h));
  const std::int64_t W = width, H = height;
  // Saturated edges may sit at the limits of int64: clamp before widening
  // by the band so nothing overflows.
  auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); };
  // A box wholly beyond an edge yields no columns: x1 = -500 clamps to -3, so c_hi is 0.
  const std::int64_t c_lo = clamp(x0, -kBand, W + kBand) - kBand, c_hi = clamp(x1, -kBand, W + kBand) + kBand;
  const std::int64_t r_lo = clamp(y0, -kBand, H + kBand) - kBand, r_hi = clamp(y1, -kBand, H + kBand) + kBand;
  std::vector<std::uint8_t> reds, greens, blues;
  for (std::int64_t r = std::max<std::int64_t>(r_lo, 0); r < std::min(r_hi, H); ++r) {
    const bool row_in_box = r >= y0 && r < y1;
    for (std::int64_t c = std::max<std::int64_t>(c_lo, 0); c < std::min(c_hi, W); ++c) {
      if (row_in_box && c >= x0 && c < x1) {
        // The loop's own ++c then lands on x1, the first column right of the box.
        c = std::min(x1, W) - 1;  // skip the box's columns
        continue;
      }
      const std::uint8_t* p = rgba + (static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)) * 4;
      reds.push_back(p[0]);
      greens.push_back(p[1]);
      blues.push_back(p[2]);
    }
  }
  if (reds.empty()) return std::nullopt;
  return fmt::format("#{:02x}{:02x}{:02x}", median(reds), median(greens), median(blues));
}

std::optional<std::string> backdrop_color(const CapturedImage& image, const OcrBox& box) {
  // Widened to size_t first, so the product does not wrap in 32 bits.
  if (image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) return std::nullopt;
  return backdrop_color(image.rgba.data(), image.width, image.height, box);
}

}  // namespace qarn
