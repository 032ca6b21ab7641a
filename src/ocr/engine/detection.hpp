#pragma once
// Detection's geometry: the probability map turned into line boxes
// (quadrilaterals), and their reading order.
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace qarn::ocr {

// A strict weak order on floats with every NaN equal to every other and
// greater than all numbers.
inline bool nan_last_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point2f, 4>;

struct BoxRules {
  float threshold = 0.3f;      // of the probability map
  float box_threshold = 0.5f;  // mean probability inside a box
  float unclip_ratio = 1.6f;
  float min_size = 3.0f;
  int max_candidates = 1000;
};

// The boxes of a probability map (rows x cols floats) in reading order,
// scaled by sx, sy and clamped to a w x h image.
std::vector<Quad> boxes_from_map(const cv::Mat& prob, const BoxRules& rules, float sx, float sy, int w, int h);

// Reading order: top to bottom, and left to right among boxes whose tops
// lie within 10 pixels of each other.
void sort_boxes(std::vector<Quad>& boxes);

}  // namespace qarn::ocr
