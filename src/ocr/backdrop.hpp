#pragma once
// The colour behind a recognised line: per-channel medians of a 3-pixel band
// just outside its box, so a translation can be painted on a matching backdrop.
#include <cstdint>
#include <optional>
#include <string>

#include "ocr/ocr_types.hpp"

namespace qarn {

// "#rrggbb", or nothing when no band pixel lies inside the image.
// rgba holds width*height pixels of four bytes.
std::optional<std::string> backdrop_color(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                          const OcrBox& box);
std::optional<std::string> backdrop_color(const CapturedImage& image, const OcrBox& box);

}  // namespace qarn
