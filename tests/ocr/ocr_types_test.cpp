/*
 * Pins the exact JSON text of recognition results and screen-translate payloads: key order, number
 * form and which values turn into null. A small helper builds segments whose line height is taken
 * from their box. Most checks compare serialized text, so a changed key order or float format
 * fails here even where the parsed values would be equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ocr/ocr_types.hpp"

namespace qarn {
namespace {

OcrSegment segment(std::string text, OcrBox box) {
  OcrSegment s;
  s.text = std::move(text);
  s.bbox = box;
  s.lineHeight = box.h;
  return s;
}

TEST(OcrTypesJson, FloatsInTheirOwnShortestForm) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.9f, "0.9"},     {12.0f, "12.0"},  {40.5f, "40.5"}, {0.0f, "0.0"},
               {-3.25f, "-3.25"}, {1e16f, "1e+16"}, {1e-7f, "1e-07"}};
  // Widened to double, 0.9f would print as 0.8999999761581421; expecting "0.9" holds the writer to
  // float precision. Whole values keep their ".0", so 12.0f gives "12.0".
  for (const auto& c : cases) EXPECT_EQ(to_json_text(float32_json(c.value)), c.text) << c.value;
  EXPECT_EQ(to_json_text(float32_json(std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(to_json_text(float32_json(std::nanf(""))), "null");
  EXPECT_EQ(to_json_text(float64_json(std::nan(""))), "null");
}

TEST(OcrTypesJson, SegmentKeysValuesAndNulls) {
  OcrSegment s = segment("Hi \"you\"\n\t中文", {12, 40.5f, 100, 20});
  s.confidence = 0.9f;
  EXPECT_EQ(to_json_text(ocr_segment_json(s)),
            R"({"text":"Hi \"you\"\n\t中文","bbox":{"x":12.0,"y":40.5,"w":100.0,"h":20.0},"lineHeight":20.0,)"
            R"("confidence":0.9,"bg":null,"source":"local"})");

  // A confidence that is present but NaN must read the same as an absent one: null. In the box,
  // one NaN coordinate must leave its neighbours intact.
  s.confidence = std::nanf("");
  s.bg = "#ff0800";
  s.bbox.x = std::nanf("");
  const Json j = ocr_segment_json(s);
  EXPECT_TRUE(j["confidence"].is_null());
  EXPECT_EQ(j["bg"], "#ff0800");
  EXPECT_TRUE(j["bbox"]["x"].is_null());
  EXPECT_EQ(to_json_text(j["bbox"]["y"]), "40.5");

  s.confidence.reset();
  EXPECT_TRUE(ocr_segment_json(s)["confidence"].is_null());
}

TEST(OcrTypesJson, BuildOcrResultJoinsUntrimmedTexts) {
  OcrResult empty = build_ocr_result({}, 1.0);
  // Sorted keys would put scale_factor before segments, so this text also fixes the order of the
  // keys.
  EXPECT_EQ(to_json_text(ocr_result_json(empty)), R"({"full_text":"","segments":[],"scale_factor":1.0})");

  OcrResult r = build_ocr_result({segment("Hello ", {0, 0, 1, 1}), segment("world", {0, 2, 1, 1})}, 1.25);
  // Two spaces: one is the first segment's own trailing space, the other joins the segments.
  EXPECT_EQ(r.full_text, "Hello  world");
  ASSERT_EQ(r.segments.size(), 2u);
  const Json j = ocr_result_json(r);
  EXPECT_EQ(j.begin().key(), "full_text");
  EXPECT_EQ(to_json_text(j["scale_factor"]), "1.25");
}

TEST(OcrTypesJson, ScreenTranslatePayloads) {
  EXPECT_EQ(to_json_text(screen_translate_segments_payload({})),
            R"({"segments":[],"tileIndex":0,"totalTiles":1,"done":true})");
  EXPECT_EQ(to_json_text(screen_translate_source_error_payload("Auto", "run_image: boom")),
            R"({"lang":"Auto","message":"run_image: boom"})");
  // The rectangle mixes number forms: x and y are written as floats, w and h as integers.
  EXPECT_EQ(to_json_text(screen_translate_start_payload(std::numeric_limits<double>::infinity(),
                                                        "data:image/jpeg;base64,AA", CaptureRect{100, 50, 800, 600})),
            R"({"scale_factor":null,"background_image":"data:image/jpeg;base64,AA",)"
            R"("capture_rect":{"x":100.0,"y":50.0,"w":800,"h":600}})");
}

}  // namespace
}  // namespace qarn
