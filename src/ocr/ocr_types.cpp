/*
 * Turns recognition records into the JSON that events carry, and sends two of those events. Small
 * converters nest: a result or payload converts its segments, each segment converts its box, and
 * floating-point fields end in float32_json or float64_json, which replace non-finite values with
 * null. The emit functions build a payload and pass it to emit_event, ignoring what it returns.
 */
#include "ocr/ocr_types.hpp"

#include <cmath>
#include <cstdlib>

#include "core/events.hpp"

namespace qarn {

Json float32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest decimal that reads back as this float, read as a double:
  // the JSON writer then prints those same digits, not the widening's.
  const std::string text = float32_json_text(value);
  // Widening 0.9f directly would give a double that prints as 0.8999999761581421; going through
  // the text "0.9" gives the double that prints as 0.9.
  return std::strtod(text.c_str(), nullptr);
}

Json float64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json ocr_box_json(const OcrBox& box) {
  Json j = Json::object();
  j["x"] = float32_json(box.x);
  j["y"] = float32_json(box.y);
  j["w"] = float32_json(box.w);
  j["h"] = float32_json(box.h);
  return j;
}

Json ocr_segment_json(const OcrSegment& s) {
  Json j = Json::object();
  j["text"] = s.text;
  j["bbox"] = ocr_box_json(s.bbox);
  j["lineHeight"] = float32_json(s.lineHeight);
  // The key is present even without a value. A confidence that is set but NaN also becomes null,
  // so a reader cannot tell the two apart.
  j["confidence"] = s.confidence ? float32_json(*s.confidence) : Json(nullptr);
  j["bg"] = s.bg ? Json(*s.bg) : Json(nullptr);
  j["source"] = s.source;
  return j;
}

Json ocr_segments_json(const std::vector<OcrSegment>& segments) {
  // Starting from an array makes an empty list come out as [], not null.
  Json a = Json::array();
  for (const auto& s : segments) a.push_back(ocr_segment_json(s));
  return a;
}

Json ocr_result_json(const OcrResult& r) {
  Json j = Json::object();
  j["full_text"] = r.full_text;
  j["segments"] = ocr_segments_json(r.segments);
  j["scale_factor"] = float64_json(r.scale_factor);
  // Written only on failure, so readers must take a missing key as false.
  if (r.failed) j["failed"] = true;
  return j;
}

Json capture_rect_json(const CaptureRect& r) {
  Json j = Json::object();
  j["x"] = float32_json(r.x);
  j["y"] = float32_json(r.y);
  j["w"] = r.w;
  j["h"] = r.h;
  return j;
}

OcrResult build_ocr_result(std::vector<OcrSegment> segments, double scale_factor) {
  OcrResult r;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Empty texts still get their separator: "a", "", "b" gives "a", two blanks, "b".
    if (i) r.full_text += ' ';
    r.full_text += segments[i].text;
  }
  // Must follow the loop, which still reads the texts.
  r.segments = std::move(segments);
  r.scale_factor = scale_factor;
  return r;
}

Json screen_translate_start_payload(double scale_factor, std::string background_image, const CaptureRect& rect) {
  Json j = Json::object();
  j["scale_factor"] = float64_json(scale_factor);
  j["background_image"] = std::move(background_image);
  j["capture_rect"] = capture_rect_json(rect);
  return j;
}

Json screen_translate_segments_payload(const std::vector<OcrSegment>& segments) {
  Json j = Json::object();
  j["segments"] = ocr_segments_json(segments);
  // All segments travel in one event, so it is both the first tile and the last, even when the
  // list is empty.
  j["tileIndex"] = 0;
  j["totalTiles"] = 1;
  j["done"] = true;
  return j;
}

Json screen_translate_source_error_payload(std::string_view lang, std::string_view message) {
  Json j = Json::object();
  j["lang"] = std::string(lang);
  j["message"] = std::string(message);
  return j;
}

void emit_screen_translate_segments(App& app, const std::vector<OcrSegment>& segments) {
  (void)emit_event(app, "screen-translate-segments", screen_translate_segments_payload(segments));
}

void emit_screen_translate_source_error(App& app, std::string_view lang, std::string_view message) {
  (void)emit_event(app, "screen-translate-source-error", screen_translate_source_error_payload(lang, message));
}

}  // namespace qarn
