#pragma once
// The pictures of the screen as files: the JPEG an overlay shows behind
// itself (as bytes or a data URL), the PNG the hosted backend reads, and
// the Base64 they travel in.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "util/result.hpp"

namespace qarn {

// "data:image/jpeg;base64,..." of the picture without its alpha: baseline,
// quality 75, standard tables, no chroma subsampling.
Result<std::string> encode_jpeg_data_url(const platform::CapturedImage& image);
// The same picture as the JPEG file's bytes.
Result<std::vector<std::uint8_t>> encode_jpeg(const platform::CapturedImage& image);
// RGBA PNG, fast deflate, adaptive row filters.
Result<std::vector<std::uint8_t>> encode_png(const platform::CapturedImage& image);
// RFC 4648 with "+", "/" and "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// True when the buffer holds width * height * 4 bytes (an overflowing
// product never does).
bool pixels_complete(const platform::CapturedImage& image);

}  // namespace qarn
