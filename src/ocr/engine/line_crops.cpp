#include "ocr/engine/line_crops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

cv::Mat crop_line(const cv::Mat& img, const Quad& q) {
  const float w = std::max(cv::norm(q[0] - q[1]), cv::norm(q[2] - q[3]));
  const float h = std::max(cv::norm(q[0] - q[3]), cv::norm(q[1] - q[2]));
  const int cw = saturate<int>(w), ch = saturate<int>(h);
  if (cw < 1 || ch < 1) return {};
  cv::Mat out;
  const bool axis_aligned = q[0].y == q[1].y && q[2].y == q[3].y && q[0].x == q[3].x && q[1].x == q[2].x &&
                            q[0].x == std::floor(q[0].x) && q[0].y == std::floor(q[0].y) &&
                            static_cast<float>(cw) == w && static_cast<float>(ch) == h;
  const int x0 = saturate<int>(q[0].x), y0 = saturate<int>(q[0].y);
  if (axis_aligned && x0 >= 0 && y0 >= 0 && x0 + cw <= img.cols && y0 + ch <= img.rows) {
    // A plain rectangle: the warp would only copy it.
    out = img(cv::Rect(x0, y0, cw, ch)).clone();
  } else {
    const cv::Point2f src[4] = {q[0], q[1], q[2], q[3]};
    const cv::Point2f dst[4] = {{0, 0}, {float(cw), 0}, {float(cw), float(ch)}, {0, float(ch)}};
    cv::warpPerspective(img, out, cv::getPerspectiveTransform(src, dst), cv::Size(cw, ch), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE);
  }
  if (static_cast<float>(out.rows) / static_cast<float>(out.cols) >= 1.5f)
    cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

cv::Mat with_margin(const cv::Mat& line, float margin) {
  const int m = saturate<int>(std::lround(margin * static_cast<float>(line.rows)));
  if (m < 1 || line.cols < 1) return line;
  // The backdrop: per channel, the median of the first and last rows.
  std::array<std::array<int, 256>, 3> hist{};
  for (const int y : {0, line.rows - 1}) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  const int half = line.cols;  // of 2 * cols samples
  cv::Scalar bg;
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < half) ++v;
    bg[c] = v;
  }
  cv::Mat out;
  cv::copyMakeBorder(line, out, m, m, 0, 0, cv::BORDER_CONSTANT, bg);
  return out;
}

std::vector<bool> blank_columns(const cv::Mat& line) {
  std::vector<bool> blank(static_cast<std::size_t>(std::max(line.cols, 0)), true);
  if (line.rows < 1 || line.cols < 1) return blank;
  std::array<std::array<int, 256>, 3> hist{};
  for (const int y : {0, line.rows - 1}) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  std::array<int, 3> bg{};
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < line.cols) ++v;
    bg[c] = v;
  }
  constexpr int kInk = 48;
  for (int y = 0; y < line.rows; ++y) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      if (std::abs(p[0] - bg[0]) > kInk || std::abs(p[1] - bg[1]) > kInk || std::abs(p[2] - bg[2]) > kInk)
        blank[static_cast<std::size_t>(x)] = false;
  }
  return blank;
}

cv::Mat trim_rows(const cv::Mat& line) {
  if (line.rows < 3 || line.cols < 1) return line;
  cv::Mat t;
  cv::transpose(line, t);
  const std::vector<bool> blank = blank_columns(t);
  int top = 0, bottom = line.rows;
  while (top < bottom && blank[static_cast<std::size_t>(top)]) ++top;
  while (bottom > top && blank[static_cast<std::size_t>(bottom - 1)]) --bottom;
  if (bottom - top < line.rows / 2 || bottom - top < 3) return line;
  return line(cv::Rect(0, top, line.cols, bottom - top)).clone();
}

InkSurvey survey_ink(const cv::Mat& bgr) {
  InkSurvey s;
  if (bgr.rows < 1 || bgr.cols < 1) return s;
  std::array<std::array<int, 256>, 3> hist{};
  int n = 0;
  auto add = [&](int x, int y) {
    const std::uint8_t* p = bgr.ptr<std::uint8_t>(y) + 3 * x;
    for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
    ++n;
  };
  for (int x = 0; x < bgr.cols; ++x) add(x, 0), add(x, bgr.rows - 1);
  for (int y = 1; y + 1 < bgr.rows; ++y) add(0, y), add(bgr.cols - 1, y);
  std::array<int, 3> bg{};
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < (n + 1) / 2) ++v;
    bg[c] = v;
    s.backdrop[c] = v;
  }
  std::vector<int> row_dev(static_cast<std::size_t>(bgr.rows), 0);
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* p = bgr.ptr<std::uint8_t>(y);
    int d = 0;
    for (int x = 0; x < bgr.cols; ++x, p += 3)
      d = std::max({d, std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
    row_dev[static_cast<std::size_t>(y)] = d;
    s.deviation = std::max(s.deviation, d);
  }
  // Ink is what stands out by half the image's contrast, at most by the
  // distance blank_columns takes, so faint text makes bands too.
  const int ink = std::clamp(s.deviation / 2, 1, 48);
  std::vector<int> bands;
  int run = 0;
  for (int y = 0; y <= bgr.rows; ++y) {
    if (y < bgr.rows && row_dev[static_cast<std::size_t>(y)] > ink) {
      ++run;
      continue;
    }
    // A band of one row is a rule or a speck, not a line of text.
    if (run > 1) bands.push_back(run);
    run = 0;
  }
  if (bands.empty()) {
    s.line_height = bgr.rows;
    return s;
  }
  std::nth_element(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(bands.size() / 2), bands.end());
  s.line_height = bands[bands.size() / 2];
  return s;
}

Quad lengthened(const Quad& q, float by, int cols, int rows) {
  const float height = static_cast<float>(cv::norm(q[0] - q[3]));
  cv::Point2f along = q[1] - q[0];
  const float length = static_cast<float>(cv::norm(along));
  if (!(length > 0) || !(height > 0)) return q;
  along *= by * height / length;
  Quad out = {q[0] - along, q[1] + along, q[2] + along, q[3] - along};
  for (auto& p : out) {
    p.x = std::clamp(p.x, 0.0f, static_cast<float>(cols));
    p.y = std::clamp(p.y, 0.0f, static_cast<float>(rows));
  }
  return out;
}

}  // namespace qarn::ocr
