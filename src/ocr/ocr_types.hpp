#pragma once
// The records that carry recognised text from a recognition run through
// backdrop colouring and grouping to the flows, and the JSON forms of the
// events that deliver them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.hpp"
#include "util/ordered_json.hpp"

namespace qarn {

class App;

// The fixed word in every segment's `source`.
inline constexpr std::string_view kOcrSourceWord = "local";

struct OcrBox {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

struct OcrSegment {
  std::string text;
  OcrBox bbox;
  float lineHeight = 0;
  std::optional<float> confidence;
  std::optional<std::string> bg;
  std::string source{kOcrSourceWord};
};

struct OcrResult {
  std::string full_text;
  std::vector<OcrSegment> segments;
  double scale_factor = 1.0;
  // The recognition failed and full_text says why: the page tells a failure
  // by this, never by the words.
  bool failed = false;
};

// The RGBA pixels of one capture, rows from the top, four bytes per pixel
// (red, green, blue, alpha); the screen service delivers them.
using CapturedImage = platform::CapturedImage;

struct CaptureRect {
  float x = 0;
  float y = 0;
  unsigned w = 0;
  unsigned h = 0;
};

// A 32-bit float as a JSON number whose text is the float's own shortest
// form (0.9f is written 0.9, 12.0f is written 12.0); non-finite is null.
Json float32_json(float value);
// A 64-bit float; non-finite is null.
Json float64_json(double value);

Json ocr_box_json(const OcrBox& box);
Json ocr_segment_json(const OcrSegment& segment);
Json ocr_segments_json(const std::vector<OcrSegment>& segments);
Json ocr_result_json(const OcrResult& result);
Json capture_rect_json(const CaptureRect& rect);

// full_text: every text in order joined by one blank, untrimmed.
OcrResult build_ocr_result(std::vector<OcrSegment> segments, double scale_factor);

// "screen-translate-start": scale_factor, background_image, capture_rect.
Json screen_translate_start_payload(double scale_factor, std::string background_image, const CaptureRect& rect);
// "screen-translate-segments": segments, tileIndex 0, totalTiles 1, done true.
Json screen_translate_segments_payload(const std::vector<OcrSegment>& segments);
// "screen-translate-source-error": lang, message.
Json screen_translate_source_error_payload(std::string_view lang, std::string_view message);

// Delivery failures are dropped: nothing is retried and no caller learns of it.
void emit_screen_translate_segments(App& app, const std::vector<OcrSegment>& segments);
void emit_screen_translate_source_error(App& app, std::string_view lang, std::string_view message);

}  // namespace qarn
