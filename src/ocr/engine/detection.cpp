/*
 * Turns a detector's probability map into line boxes in the picture's own pixels. Pixels above the
 * threshold form outlines; each is reduced to its smallest rotated rectangle, scored against the
 * map, grown, then reduced to a rectangle again because growing rounds the corners. Scaling comes
 * only after the score and both min_size tests, so these count in map pixels. The boxes are sorted
 * last, and no state is kept between calls.
 */
#include "ocr/engine/detection.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

namespace {

// The corners of a rotated rectangle: top-left, top-right, bottom-right,
// bottom-left.
Quad mini_box(const cv::RotatedRect& r) {
  cv::Point2f p[4];
  r.points(p);
  std::sort(p, p + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return nan_last_less(a.x, b.x); });
  // After the sort p[0] and p[1] are the left pair, p[2] and p[3] the right; the smaller y of a
  // pair is its top. Left corners (2, 9) and (3, 1) give i1 = 1, i4 = 0.
  int i1 = 0, i4 = 1, i2 = 2, i3 = 3;
  if (p[1].y <= p[0].y) i1 = 1, i4 = 0;
  if (p[3].y <= p[2].y) i2 = 3, i3 = 2;
  return {p[i1], p[i2], p[i3], p[i4]};
}

// Mean probability inside the quadrilateral.
float box_score(const cv::Mat& prob, const Quad& q) {
  float minx = q[0].x, maxx = q[0].x, miny = q[0].y, maxy = q[0].y;
  for (const auto& p : q) {
    minx = std::fmin(minx, p.x), maxx = std::fmax(maxx, p.x);
    miny = std::fmin(miny, p.y), maxy = std::fmax(maxy, p.y);
  }
  const int w = prob.cols, h = prob.rows;
  // A rotated rectangle can reach past the map; clamped, both ends stay inside it and the region
  // holds at least one pixel.
  const int x0 = std::clamp(saturate<int>(std::floor(minx)), 0, w - 1);
  const int x1 = std::clamp(saturate<int>(std::ceil(maxx)), 0, w - 1);
  const int y0 = std::clamp(saturate<int>(std::floor(miny)), 0, h - 1);
  const int y1 = std::clamp(saturate<int>(std::ceil(maxy)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<cv::Point> poly;
  for (const auto& p : q) poly.emplace_back(saturate<int>(p.x) - x0, saturate<int>(p.y) - y0);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
  return static_cast<float>(cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// The box grown by area * ratio / perimeter on every side, rounded corners.
std::vector<cv::Point2f> unclip(const Quad& q, float ratio) {
  std::vector<cv::Point2f> pts(q.begin(), q.end());
  const double area = std::fabs(cv::contourArea(pts));
  const double length = cv::arcLength(pts, true);
  // Negated so that a NaN length is turned away as well as zero, before the division.
  if (!(length > 0)) return {};
  // A 100 x 20 box with ratio 1.6 moves out by 2000 * 1.6 / 240, about 13.3 pixels a side.
  const double distance = area * ratio / length;
  ClipperLib::Path path;
  for (const auto& p : q)
    path.emplace_back(saturate<ClipperLib::cInt>(std::llround(p.x)), saturate<ClipperLib::cInt>(std::llround(p.y)));
  ClipperLib::ClipperOffset offset;
  offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  ClipperLib::Paths solution;
  offset.Execute(solution, distance);
  if (solution.empty()) return {};
  // Should the offset yield several paths, the one with the most points is taken, not the one with
  // the largest area.
  const auto& best = *std::max_element(solution.begin(), solution.end(),
                                       [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<cv::Point2f> out;
  out.reserve(best.size());
  for (const auto& p : best) out.emplace_back(static_cast<float>(p.X), static_cast<float>(p.Y));
  return out;
}

}  // namespace

std::vector<Quad> boxes_from_map(const cv::Mat& prob, const BoxRules& rules, float sx, float sy, int w, int h) {
  cv::Mat bitmap;
  cv::compare(prob, rules.threshold, bitmap, cv::CMP_GT);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  std::vector<Quad> boxes;
  // The cap counts raw outlines, before any are rejected, so those past it are never examined.
  const std::size_t n = std::min<std::size_t>(contours.size(), static_cast<std::size_t>(rules.max_candidates));
  for (std::size_t i = 0; i < n; ++i) {
    if (contours[i].size() < 3) continue;
    const cv::RotatedRect r = cv::minAreaRect(contours[i]);
    if (std::min(r.size.width, r.size.height) < rules.min_size) continue;
    const Quad q = mini_box(r);
    if (box_score(prob, q) < rules.box_threshold) continue;
    const auto grown = unclip(q, rules.unclip_ratio);
    if (grown.size() < 3) continue;
    const cv::RotatedRect r2 = cv::minAreaRect(grown);
    if (std::min(r2.size.width, r2.size.height) < rules.min_size + 2) continue;
    Quad b = mini_box(r2);
    for (auto& p : b) {
      p.x = std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(w));
      p.y = std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(h));
    }
    // Clamping can flatten a box against the picture's edge, so its top and left sides are
    // measured again here.
    if (saturate<int>(cv::norm(b[0] - b[1])) <= 3 || saturate<int>(cv::norm(b[0] - b[3])) <= 3) continue;
    boxes.push_back(b);
  }
  sort_boxes(boxes);
  return boxes;
}

void sort_boxes(std::vector<Quad>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
    if (nan_last_less(a[0].y, b[0].y)) return true;
    if (nan_last_less(b[0].y, a[0].y)) return false;
    return nan_last_less(a[0].x, b[0].x);
  });
  // The tolerance of 10 cannot go into the sort's comparison: tops 0, 8 and 16 would match
  // pairwise but not end to end, which is no valid order. Instead each box moves back past
  // neighbours of similar top that lie further right: (50, 100), (10, 106) become (10, 106), (50,
  // 100).
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::fabs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x)
        std::swap(boxes[j], boxes[j + 1]);
      else break;
    }
  }
}

}  // namespace qarn::ocr
