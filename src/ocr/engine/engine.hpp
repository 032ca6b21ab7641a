#pragma once
// Our OCR pipeline over three ONNX models run by ONNX Runtime on the CPU:
// text detection (a probability map turned into boxes), direction
// classification (a line upside down is turned) and recognition with CTC
// decoding. One instance is not safe for concurrent runs; the engine's own
// lock (lifetime.hpp) serialises them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine/ort_api.hpp"
#include "util/result.hpp"

namespace qarn::ocr {

struct EngineConfig {
  std::filesystem::path det_model;
  std::filesystem::path cls_model;
  std::filesystem::path rec_model;
  std::filesystem::path dictionary;

  // Detection.
  int det_side_limit = 736;  // applied to the shorter side
  int det_max_candidates = 1000;
  std::array<float, 3> det_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> det_std{0.5f, 0.5f, 0.5f};
  float det_threshold = 0.3f;
  float det_box_threshold = 0.5f;
  float det_unclip_ratio = 1.6f;
  float det_min_size = 3.0f;

  // Direction classification; labels "0", "180" in this order.
  int cls_height = 48;
  int cls_width = 192;
  int cls_batch = 6;
  float cls_threshold = 0.9f;

  // Recognition.
  int rec_height = 48;
  int rec_width = 320;
  int rec_batch = 6;
  // A crop (line plus margin) wider than this many times its height is read
  // in pieces overlapping by rec_split_overlap times its height; 0 reads
  // every line whole.
  float rec_split_ratio = 12.0f;
  float rec_split_overlap = 2.0f;

  // Whole image.
  float min_score = 0.5f;
  int min_side = 30;
  int max_side = 4096;
  int min_height = 30;
  float width_height_ratio = 8.0f;
};

// The configuration every build passes, with the four files of a folder
// (inline: the program builds it without the engine's code loaded).
inline EngineConfig engine_config(const std::filesystem::path& det, const std::filesystem::path& cls,
                                  const std::filesystem::path& rec, const std::filesystem::path& dict) {
  EngineConfig c;
  c.det_model = det;
  c.cls_model = cls;
  c.rec_model = rec;
  c.dictionary = dict;
  return c;
}

struct Point {
  float x = 0;
  float y = 0;
};

struct EngineLine {
  std::string text;
  std::array<Point, 4> corners;  // top-left, top-right, bottom-right, bottom-left
  float score = 0;
};

// Milliseconds of one run. model_* is time inside ONNX Runtime, own_* our
// own preparation and post-processing of that stage.
struct EngineTimings {
  double prep_ms = 0;  // whole-image scaling, padding, detection input
  double det_model_ms = 0;
  double det_post_ms = 0;  // probability map to boxes, reading order
  double cls_own_ms = 0;   // crops, classifier input, turning
  double cls_model_ms = 0;
  double rec_own_ms = 0;  // recognition input, CTC decoding
  double rec_model_ms = 0;
  double total_ms = 0;

  double det_ms() const { return prep_ms + det_model_ms + det_post_ms; }
  double cls_ms() const { return cls_own_ms + cls_model_ms; }
  double rec_ms() const { return rec_own_ms + rec_model_ms; }
  double model_ms() const { return det_model_ms + cls_model_ms + rec_model_ms; }
  double own_ms() const { return prep_ms + det_post_ms + cls_own_ms + rec_own_ms; }
};

struct EngineRun {
  std::vector<EngineLine> lines;
  EngineTimings timings;
};

// Tightly packed 8-bit RGB, rows from the top.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Pixels a run reads in place: tightly packed 8-bit rows from the top, red,
// green, blue and, with four channels, an alpha that is not looked at.
struct PixelView {
  int width = 0;
  int height = 0;
  int channels = 3;  // 3 or 4
  const std::uint8_t* pixels = nullptr;
  std::size_t size = 0;  // bytes at pixels

  PixelView() = default;
  PixelView(int w, int h, int c, const std::uint8_t* p, std::size_t n)
      : width(w), height(h), channels(c), pixels(p), size(n) {}
  // Not explicit: an RGB image is read as it is.
  PixelView(const RgbImage& image)
      : width(image.width), height(image.height), pixels(image.rgb.data()), size(image.rgb.size()) {}
};

// A construction failure: the outermost message ("failed to initialize
// detection stage", ...) and the cause behind it, kept apart.
struct EngineError {
  std::string message;
  std::string cause;
};

class Pipeline {
 public:
  static std::expected<std::unique_ptr<Pipeline>, EngineError> create(const OrtRuntime& runtime,
                                                                      const EngineConfig& config);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A picture larger than the configuration's max_side is scaled down
  // before anything else, straight from the pixels given: no copy of its
  // whole size is made.
  Result<EngineRun> run(const PixelView& image);
  // Returns to the system what the runs' tensors and buffers took and no
  // longer use; the next run takes it again.
  void give_back();

  const EngineConfig& config() const;
  // Entries of the dictionary as decoded (the blank excluded).
  std::size_t class_count() const;

  struct Impl;

 private:
  explicit Pipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::ocr
