#include "ocr/engine/line_crops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

namespace {

using Histogram = std::array<std::array<int, 256>, 3>;

// Per channel, the smallest value that at least `half` samples do not exceed.
std::array<int, 3> channel_medians(const Histogram& hist, int half) {
  std::array<int, 3> m{};
  for (int c = 0; c < 3; ++c) {
    int seen = 0, v = 0;
    while (v < 255 && (seen += hist[c][v]) < half) ++v;
    m[c] = v;
  }
  return m;
}

// The backdrop as with_margin and blank_columns take it: the median of the
// first and last rows.
std::array<int, 3> edge_rows_backdrop(const cv::Mat& line) {
  Histogram hist{};
  for (const int y : {0, line.rows - 1}) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  return channel_medians(hist, line.cols);  // of 2 * cols samples
}

// The median of every pixel of a 3-channel picture (or part of one): a
// line's backdrop, where text covers well under half of it.
std::array<int, 3> all_pixels_backdrop(const cv::Mat& bgr) {
  Histogram hist{};
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* p = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x, p += 3)
      for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
  }
  return channel_medians(hist, (bgr.rows * bgr.cols + 1) / 2);
}

}  // namespace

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
  const std::array<int, 3> b = edge_rows_backdrop(line);
  const cv::Scalar bg(b[0], b[1], b[2]);
  cv::Mat out;
  cv::copyMakeBorder(line, out, m, m, 0, 0, cv::BORDER_CONSTANT, bg);
  return out;
}

std::vector<bool> blank_columns(const cv::Mat& line) {
  std::vector<bool> blank(static_cast<std::size_t>(std::max(line.cols, 0)), true);
  if (line.rows < 1 || line.cols < 1) return blank;
  const std::array<int, 3> bg = edge_rows_backdrop(line);
  constexpr int kInk = 48;
  for (int y = 0; y < line.rows; ++y) {
    const std::uint8_t* p = line.ptr<std::uint8_t>(y);
    for (int x = 0; x < line.cols; ++x, p += 3)
      if (std::abs(p[0] - bg[0]) > kInk || std::abs(p[1] - bg[1]) > kInk || std::abs(p[2] - bg[2]) > kInk)
        blank[static_cast<std::size_t>(x)] = false;
  }
  return blank;
}

namespace {

// A window's border beside the line: a column of the picture that stands
// out of the line's backdrop in one colour along the line and well beyond
// it, above and below (or through the whole picture), which no letter does.
// A light one (the grey frames of today's themes, some 47 levels from
// white) is fainter than the ink that text is told by, and was read as an
// "I", "l", "]", "|" or "[". Such columns at either end of the line, before
// its first and after its last ink, are painted with the line's backdrop.
void paint_out_borders(cv::Mat& line, const cv::Mat& img, const Quad& q, const cv::Rect2f& picture) {
  const int cols = line.cols, rows = line.rows;
  if (cols < 3 || rows < 3 || img.channels() != 3) return;
  const float h = static_cast<float>(std::max(cv::norm(q[0] - q[3]), cv::norm(q[1] - q[2])));
  const float w = static_cast<float>(std::max(cv::norm(q[0] - q[1]), cv::norm(q[2] - q[3])));
  // Level lines only, as the screen's are; a border runs straight down.
  if (!(h > 0) || h * 1.5f > w || std::abs(q[1].y - q[0].y) > 0.05f * w || std::abs(q[2].y - q[3].y) > 0.05f * w)
    return;
  // The backdrop as the margin added later takes it: a stripe painted in
  // any other colour would be read as a letter itself.
  const std::array<int, 3> bg = edge_rows_backdrop(line);
  constexpr int kStandsOut = 16, kOneColour = 24;
  auto near = [](const std::uint8_t* p, const std::array<int, 3>& m, int by) {
    return std::abs(p[0] - m[0]) <= by && std::abs(p[1] - m[1]) <= by && std::abs(p[2] - m[2]) <= by;
  };
  auto blank = [&](int x) {
    for (int y = 0; y < rows; ++y)
      if (!near(line.ptr<std::uint8_t>(y) + 3 * x, bg, kOneColour)) return false;
    return true;
  };
  const float pic_top = std::max(picture.y, 0.0f), pic_bottom = std::min(picture.y + picture.height, float(img.rows));
  const float pic_left = std::max(picture.x, 0.0f), pic_right = std::min(picture.x + picture.width, float(img.cols));
  const int pic_rows_top = static_cast<int>(std::ceil(pic_top)),
            pic_rows_bottom = static_cast<int>(std::floor(pic_bottom));
  auto dev = [&](const std::uint8_t* p) {
    return std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
  };
  // How a stroke down the line goes on past one side of its box.
  enum class Past { None, NoRoom, ToTheEdge, Far, Corner };
  // Whether the picture's column `col` is a frame beside the line, whose
  // box there runs from `top` to `bottom`.
  auto border_column = [&](int col, int x, const cv::Point2f& top, const cv::Point2f& bottom) {
    // A frame that is the picture's first or last column is blended with
    // the backdrop beyond it when the picture is scaled.
    if (static_cast<float>(col) < pic_left - 1 || static_cast<float>(col) >= pic_right + 1) return false;
    // Along the line's own rows: one colour that stands out of its backdrop.
    const int r0 = std::max(static_cast<int>(std::ceil(top.y)), pic_rows_top),
              r1 = std::min(static_cast<int>(std::floor(bottom.y)), pic_rows_bottom);
    if (r1 - r0 < 2) return false;
    Histogram ch{};
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* p = img.ptr<std::uint8_t>(r) + 3 * col;
      for (int c = 0; c < 3; ++c) ++ch[c][p[c]];
    }
    const std::array<int, 3> m = channel_medians(ch, (r1 - r0 + 1) / 2);
    const int stands_out = std::max({std::abs(m[0] - bg[0]), std::abs(m[1] - bg[1]), std::abs(m[2] - bg[2])});
    if (stands_out < kStandsOut) return false;
    // One colour: nearer to its own than to the backdrop by far. The soft
    // edge of a letter's stem, faint along the letter and backdrop above
    // and below it, is not.
    const int by = std::min(kOneColour, stands_out / 3);
    auto same = [&](int r) { return near(img.ptr<std::uint8_t>(r) + 3 * col, m, by); };
    for (int r = r0; r < r1; ++r)
      if (!same(r)) return false;
    // A frame goes on past the line's box, to the picture's edge, or well
    // beyond the line, or to a corner where the window's top or bottom
    // edge turns inward along the line; a letter's stroke does none of it.
    // Where the box reaches the picture's edge nothing is seen beyond it.
    const float room = std::max(1.0f, 0.1f * h);
    const int inward = x < cols / 2 ? 1 : -1;
    const int along = std::max(3, saturate<int>(std::lround(2.0f * h)));
    auto rule_at = [&](int r) {
      if (r < pic_rows_top || r >= pic_rows_bottom) return false;
      const std::uint8_t* row = img.ptr<std::uint8_t>(r);
      const int need = std::max(kStandsOut / 2, stands_out / 2);
      int c = col, run = 0;
      while (c >= 0 && c < img.cols && run < along && dev(row + 3 * c) >= need) c += inward, ++run;
      return run >= along;
    };
    auto past = [&](int step) {
      int r = step < 0 ? r0 - 1 : r1;
      const float space = step < 0 ? top.y - pic_top : pic_bottom - bottom.y;
      if (space < room) return Past::NoRoom;
      int run = 0;
      while (r >= pic_rows_top && r < pic_rows_bottom && same(r)) r += step, ++run;
      // The picture's last rows are blended with the backdrop it was framed
      // with when it was scaled.
      if (static_cast<float>(run) >= 0.5f * h) return Past::Far;
      const int to_edge = step < 0 ? r - pic_rows_top + 1 : pic_rows_bottom - r;
      if (static_cast<float>(to_edge) <= room) return run > 0 ? Past::ToTheEdge : Past::None;
      const int last = r - step;
      if (run > 0 && (rule_at(last) || rule_at(r) || rule_at(last - step))) return Past::Corner;
      return Past::None;
    };
    const Past above = past(-1), below = past(1);
    auto strong = [](Past p) { return p == Past::Far || p == Past::Corner; };
    auto seen = [&](Past p) { return strong(p) || p == Past::ToTheEdge; };
    return (seen(above) && seen(below)) || (above == Past::NoRoom && strong(below)) ||
           (below == Past::NoRoom && strong(above));
  };
  // A column of the crop is a frame where one of the picture's columns it
  // was drawn from is: a box slanted by a pixel, or starting between two
  // pixels, draws a frame's one column of the picture into two of its own,
  // neither standing out along the whole line.
  auto border = [&](int x) {
    // The crop's column x is drawn from the picture at x / cols along the
    // box (a plain copy: exactly the picture's column).
    const float t = static_cast<float>(x) / static_cast<float>(cols);
    const cv::Point2f top = q[0] + (q[1] - q[0]) * t, bottom = q[3] + (q[2] - q[3]) * t;
    const float lo = std::min(top.x, bottom.x), hi = std::max(top.x, bottom.x);
    for (int col = static_cast<int>(std::floor(lo)); col <= static_cast<int>(std::ceil(hi)); ++col)
      if (col >= 0 && col < img.cols && border_column(col, x, top, bottom)) return true;
    return false;
  };
  const cv::Scalar fill(bg[0], bg[1], bg[2]);
  // With a border found, the faint columns beside it go too: the crop's
  // columns fall between the picture's, and a frame's soft edge that the
  // backdrop nearly hides was still read as a thin "l".
  auto from_end = [&](int begin, int end, int step) {
    bool found = false;
    int x = begin;
    for (; x != end; x += step) {
      if (border(x)) {
        found = true;
        continue;
      }
      if (!blank(x)) break;
    }
    if (!found) return;
    for (int c = begin; c != x; c += step) line.col(c).setTo(fill);
  };
  from_end(0, cols, 1);
  from_end(cols - 1, -1, -1);
}

cv::Mat crop_framed_text(const cv::Mat& img, const Quad& q, const cv::Rect2f& picture) {
  cv::Mat line = crop_line(img, q);
  const float h = static_cast<float>(std::max(cv::norm(q[0] - q[3]), cv::norm(q[1] - q[2])));
  const float w = static_cast<float>(std::max(cv::norm(q[0] - q[1]), cv::norm(q[2] - q[3])));
  // Turned (vertical) lines and slivers are left as they are.
  if (line.rows < 3 || line.cols < 3 || !(h > 0) || h * 1.5f > w) return line;
  // The same line with a quarter of its height of the image above and
  // below: a frame goes on there, a letter does not.
  const int room = std::max(2, saturate<int>(std::lround(0.25f * h)));
  auto normal = [&](const cv::Point2f& top, const cv::Point2f& bottom) {
    const cv::Point2f d = bottom - top;
    const float n = static_cast<float>(cv::norm(d));
    return n > 0 ? d * (static_cast<float>(room) / n) : cv::Point2f(0, static_cast<float>(room));
  };
  const cv::Point2f up_left = normal(q[0], q[3]), up_right = normal(q[1], q[2]);
  const cv::Mat tall = crop_line(img, {q[0] - up_left, q[1] - up_right, q[2] + up_right, q[3] + up_left});
  if (tall.cols != line.cols || tall.rows < line.rows + 2 * room - 1) return line;

  const std::array<int, 3> bg = all_pixels_backdrop(tall);
  cv::Mat1b dev(tall.rows, tall.cols);
  int most = 0;
  for (int y = 0; y < tall.rows; ++y) {
    const std::uint8_t* p = tall.ptr<std::uint8_t>(y);
    std::uint8_t* d = dev.ptr<std::uint8_t>(y);
    for (int x = 0; x < tall.cols; ++x, p += 3) {
      d[x] =
          static_cast<std::uint8_t>(std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])}));
      most = std::max<int>(most, d[x]);
    }
  }
  // Ink as survey_ink takes it: half the crop's contrast, at most 48.
  const int ink = std::clamp(most / 2, 1, 48);
  cv::Mat1b is_ink = dev > ink;

  // A box's top or bottom edge: a row near the line's top or bottom with
  // ink unbroken along three times the line's height (letters leave gaps,
  // even at a baseline of touching serifs). A box a pixel off level draws
  // the edge across two rows of the crop.
  auto rule = [&](int y) {
    const std::uint8_t* r = is_ink.ptr<std::uint8_t>(y);
    const std::uint8_t* next = is_ink.ptr<std::uint8_t>(std::min(y + 1, tall.rows - 1));
    int run = 0;
    for (int x = 0; x < tall.cols; ++x)
      if ((run = r[x] || next[x] ? run + 1 : 0) >= 3 * line.rows) return true;
    return false;
  };
  // Only rows of the picture count: a snipe's frame runs through the
  // whole snipe, not through the backdrop it was padded with.
  const cv::Point2f top_mid = (q[0] - up_left + q[1] - up_right) * 0.5f,
                    bottom_mid = (q[3] + up_left + q[2] + up_right) * 0.5f;
  auto in_picture = [&](int y) {
    return picture.contains(top_mid + (bottom_mid - top_mid) * ((static_cast<float>(y) + 0.5f) / tall.rows));
  };
  int top = 0, bottom = tall.rows;
  while (top < bottom && !in_picture(top)) ++top;
  while (bottom > top && !in_picture(bottom - 1)) --bottom;
  const int reach = room + line.rows / 4, inside_top = top, inside_bottom = bottom;
  for (int y = inside_top; y < inside_top + reach && y < inside_bottom; ++y)
    if (rule(y)) top = y + 1;
  for (int y = inside_bottom - 1; y >= inside_bottom - reach && y >= top; --y)
    if (rule(y)) bottom = y;
  if (bottom - top < line.rows / 2) return line;

  // Per column its rows of ink between those: a frame has ink in every
  // one of them, no letter has.
  std::vector<int> ink_rows(static_cast<std::size_t>(tall.cols), 0);
  for (int y = top; y < bottom; ++y) {
    const std::uint8_t* r = is_ink.ptr<std::uint8_t>(y);
    for (int x = 0; x < tall.cols; ++x) ink_rows[static_cast<std::size_t>(x)] += r[x] ? 1 : 0;
  }
  const int span = bottom - top;
  auto full = [&](int x) { return ink_rows[static_cast<std::size_t>(x)] == span; };
  auto stroke_like = [&](int x) { return 4 * ink_rows[static_cast<std::size_t>(x)] >= 3 * span; };
  auto blank = [&](int x) { return ink_rows[static_cast<std::size_t>(x)] == 0; };
  // From the left end inward: a run of ink holding a frame's column is cut
  // to the gap after it (the page beyond a box's border with it), or, when
  // the text touches it, just past the stroke's own columns.
  // The stroke's blurred edge may lie beyond its solid columns.
  const int halo = std::max(1, line.rows / 8);
  int left = 0, right = tall.cols;
  for (int x = 0;;) {
    while (x < right && blank(x)) ++x;
    int end = x, f = -1, outer = -1;
    while (end < right && !blank(end)) {
      if (full(end)) f = end, outer = outer < 0 ? end : outer;
      ++end;
    }
    // The frame is the run's outer end: a frame at its far end (a run
    // that the box's top and bottom edges join into one) is the other end's.
    if (f < 0 || end >= right || outer - x > halo) break;
    int g = f + 1;
    while (g < end && stroke_like(g)) ++g;
    if (end - g > halo) {
      left = g;
      break;
    }
    int next = end;
    while (next < right && blank(next)) ++next;
    left = (end + next + 1) / 2;
    x = next;
  }
  for (int x = tall.cols;;) {
    while (x > left && blank(x - 1)) --x;
    int begin = x, f = -1, outer = -1;
    while (begin > left && !blank(begin - 1)) {
      --begin;
      if (full(begin)) f = begin, outer = outer < 0 ? begin : outer;
    }
    if (f < 0 || begin <= left || x - 1 - outer > halo) break;
    int g = f;
    while (g > begin && stroke_like(g - 1)) --g;
    if (g - begin > halo) {
      right = g;
      break;
    }
    int next = begin;
    while (next > left && blank(next - 1)) --next;
    right = (begin + next) / 2;
    x = next;
  }
  // A stroke reaches above or below all the text's ink; in a snipe cut to
  // the ink a first "l" spans the rows as a frame would, and stays.
  if (left > 0 || right < tall.cols) {
    int text_top = bottom, text_bottom = top - 1;
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* r = is_ink.ptr<std::uint8_t>(y);
      if (std::any_of(r + left, r + right, [](std::uint8_t v) { return v != 0; }))
        text_top = std::min(text_top, y), text_bottom = y;
    }
    if (text_top <= top && text_bottom >= bottom - 1) left = 0, right = tall.cols;
  }
  const int cut_top = std::clamp(top - room, 0, line.rows), cut_bottom = std::clamp(bottom - room, 0, line.rows);
  if (left == 0 && right == tall.cols && cut_top == 0 && cut_bottom == line.rows) return line;
  const cv::Scalar fill(bg[0], bg[1], bg[2]);
  if (cut_top > 0) line.rowRange(0, cut_top).setTo(fill);
  if (cut_bottom < line.rows) line.rowRange(std::max(cut_bottom, cut_top), line.rows).setTo(fill);
  if (left > 0) line.colRange(0, left).setTo(fill);
  if (right < line.cols) line.colRange(right, line.cols).setTo(fill);
  return line;
}

}  // namespace

cv::Mat crop_text(const cv::Mat& img, const Quad& q, const cv::Rect2f& picture) {
  cv::Mat line = crop_framed_text(img, q, picture);
  paint_out_borders(line, img, q, picture);
  return line;
}

namespace {

// The first and one past the last row with ink.
std::pair<int, int> ink_rows(const cv::Mat& line) {
  cv::Mat t;
  cv::transpose(line, t);
  const std::vector<bool> blank = blank_columns(t);
  int top = 0, bottom = line.rows;
  while (top < bottom && blank[static_cast<std::size_t>(top)]) ++top;
  while (bottom > top && blank[static_cast<std::size_t>(bottom - 1)]) --bottom;
  return {top, bottom};
}

}  // namespace

cv::Mat trim_rows(const cv::Mat& line) {
  if (line.rows < 3 || line.cols < 1) return line;
  const auto [top, bottom] = ink_rows(line);
  if (bottom - top < line.rows / 2 || bottom - top < 3) return line;
  return line(cv::Rect(0, top, line.cols, bottom - top)).clone();
}

int ink_height(const cv::Mat& line) {
  if (line.rows < 1 || line.cols < 1) return 0;
  const auto [top, bottom] = ink_rows(line);
  return bottom - top;
}

InkSurvey survey_ink(const cv::Mat& bgr) {
  InkSurvey s;
  if (bgr.rows < 1 || bgr.cols < 1) return s;
  Histogram hist{};
  int n = 0;
  auto add = [&](int x, int y) {
    const std::uint8_t* p = bgr.ptr<std::uint8_t>(y) + 3 * x;
    for (int c = 0; c < 3; ++c) ++hist[c][p[c]];
    ++n;
  };
  for (int x = 0; x < bgr.cols; ++x) add(x, 0), add(x, bgr.rows - 1);
  for (int y = 1; y + 1 < bgr.rows; ++y) add(0, y), add(bgr.cols - 1, y);
  const std::array<int, 3> bg = channel_medians(hist, (n + 1) / 2);
  for (int c = 0; c < 3; ++c) s.backdrop[c] = bg[c];
  auto dev = [&](const std::uint8_t* p) {
    return std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
  };
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* p = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x, p += 3) s.deviation = std::max(s.deviation, dev(p));
  }
  // Ink is what stands out by half the image's contrast, at most by the
  // distance blank_columns takes, so faint text makes bands too.
  const int ink = std::clamp(s.deviation / 2, 1, 48);
  auto inked = [&](const std::uint8_t* p) { return dev(p) > ink; };
  // The bands of rows with ink within rows [y0, y1), the columns with
  // skip[x] left out; a band of one row is a rule or a speck, not a line
  // of text.
  auto bands_in = [&](int y0, int y1, const std::vector<char>& skip) {
    std::vector<int> out;
    int start = -1;
    for (int y = y0; y <= y1; ++y) {
      bool any = false;
      if (y < y1) {
        const std::uint8_t* p = bgr.ptr<std::uint8_t>(y);
        for (int x = 0; x < bgr.cols && !any; ++x, p += 3) any = !skip[static_cast<std::size_t>(x)] && inked(p);
      }
      if (any) {
        if (start < 0) start = y;
        continue;
      }
      if (start >= 0 && y - start > 1) out.push_back(y - start);
      start = -1;
    }
    return out;
  };
  // A column with ink in every row of a band is a frame or a rule down the
  // picture, or down a window sniped past it, not text: counted in, it
  // made every row of the picture or the window ink, their whole height
  // the line's, and the text was read scaled too small. Each band is
  // measured without such columns too; its inner bands count when they
  // are at most half as high as it and there are several of them or they
  // take a quarter of it or more (a picture cut to the stems of its one
  // word, "HI", keeps only a crossbar). A frame tight round its text is
  // left in: the scale it gives reads as well.
  std::vector<int> bands;
  int start = -1;
  for (int y = 0; y <= bgr.rows; ++y) {
    bool any = false;
    if (y < bgr.rows) {
      const std::uint8_t* p = bgr.ptr<std::uint8_t>(y);
      for (int x = 0; x < bgr.cols && !any; ++x, p += 3) any = inked(p);
    }
    if (any) {
      if (start < 0) start = y;
      continue;
    }
    if (start >= 0 && y - start > 1) {
      std::vector<char> skip(static_cast<std::size_t>(bgr.cols), 1);
      for (int r = start; r < y; ++r) {
        const std::uint8_t* p = bgr.ptr<std::uint8_t>(r);
        for (int x = 0; x < bgr.cols; ++x, p += 3)
          if (!inked(p)) skip[static_cast<std::size_t>(x)] = 0;
      }
      const int height = y - start;
      std::vector<int> inner = bands_in(start, y, skip);
      int tallest = 0;
      for (const int b : inner) tallest = std::max(tallest, b);
      const bool framed = !inner.empty() && 2 * tallest <= height && (inner.size() > 1 || 4 * tallest >= height);
      if (framed)
        bands.insert(bands.end(), inner.begin(), inner.end());
      else
        bands.push_back(height);
    }
    start = -1;
  }
  int h = 0;
  if (!bands.empty()) {
    std::nth_element(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(bands.size() / 2), bands.end());
    h = bands[bands.size() / 2];
  }
  s.line_height = h > 0 ? h : bgr.rows;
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

cv::Mat with_end_room(const cv::Mat& line, float room) {
  if (line.rows < 3 || line.cols < 3 || line.channels() != 3) return line;
  const int want = saturate<int>(std::lround(room * static_cast<float>(line.rows)));
  const std::vector<bool> blank = blank_columns(line);
  int left = 0, right = 0;
  while (left < line.cols && blank[static_cast<std::size_t>(left)]) ++left;
  if (left == line.cols) return line;
  while (blank[static_cast<std::size_t>(line.cols - 1 - right)]) ++right;
  const int add_left = std::max(0, want - left), add_right = std::max(0, want - right);
  if (add_left == 0 && add_right == 0) return line;
  const std::array<int, 3> b = edge_rows_backdrop(line);
  cv::Mat out;
  cv::copyMakeBorder(line, out, 0, 0, add_left, add_right, cv::BORDER_CONSTANT, cv::Scalar(b[0], b[1], b[2]));
  return out;
}

Quad through_cut_glyphs(const cv::Mat& img, const Quad& q, const std::vector<Quad>& boxes) {
  const float h = static_cast<float>(cv::norm(q[0] - q[3])), w = static_cast<float>(cv::norm(q[1] - q[0]));
  if (img.channels() != 3 || !(h > 2) || h * 1.5f > w) return q;
  // Level boxes only, as a snipe's lines are.
  const float top = std::max(q[0].y, q[1].y), bottom = std::min(q[2].y, q[3].y);
  if (std::abs(q[0].x - q[3].x) > 0.5f || std::abs(q[1].x - q[2].x) > 0.5f || bottom - top < 0.8f * h) return q;
  const int r0 = std::max(0, static_cast<int>(std::ceil(top))),
            r1 = std::min(img.rows, static_cast<int>(std::floor(bottom)));
  const int c0 = std::max(0, static_cast<int>(std::floor(q[0].x))),
            c1 = std::min(img.cols, static_cast<int>(std::ceil(q[1].x)));
  if (r1 - r0 < 3 || c1 - c0 < 3) return q;
  // The line's backdrop (text covers well under half of it) and ink as
  // the crops tell it: half the contrast, at most 48.
  const std::array<int, 3> bg = all_pixels_backdrop(img(cv::Range(r0, r1), cv::Range(c0, c1)));
  auto dev = [&](int x, int y) {
    const std::uint8_t* p = img.ptr<std::uint8_t>(y) + 3 * x;
    return std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
  };
  int most = 0;
  for (int y = r0; y < r1; ++y)
    for (int x = c0; x < c1; ++x) most = std::max(most, dev(x, y));
  const int ink = std::clamp(most / 2, 1, 48);
  auto inked = [&](int x) {
    if (x < 0 || x >= img.cols) return false;
    for (int y = r0; y < r1; ++y)
      if (dev(x, y) > ink) return true;
    return false;
  };
  // Whether another box takes in the columns [from, to) along these rows.
  auto taken = [&](int from, int to) {
    for (const Quad& b : boxes) {
      const float bx0 = std::min(b[0].x, b[3].x), bx1 = std::max(b[1].x, b[2].x);
      const float by0 = std::min(b[0].y, b[1].y), by1 = std::max(b[2].y, b[3].y);
      if (by1 <= static_cast<float>(r0) || by0 >= static_cast<float>(r1)) continue;
      if (bx1 <= static_cast<float>(from) || bx0 >= static_cast<float>(to)) continue;
      // The line's own box, or one the lengthened box already takes in.
      if (bx0 >= q[0].x - 0.5f && bx1 <= q[1].x + 0.5f) continue;
      return true;
    }
    return false;
  };
  const int reach = std::max(2, static_cast<int>(0.5f * h)), room = std::max(1, static_cast<int>(kEndRoom * h));
  // Whether the column's ink runs on half a line above and below the
  // box, as a frame's does and no glyph's.
  auto through = [&](int x) {
    for (int y = std::max(0, r0 - reach); y < std::min(img.rows, r1 + reach); ++y)
      if (dev(x, y) <= ink) return false;
    return true;
  };
  // The end column inside the box is `edge`; `step` points outward. The
  // new end: the first column past the crop (or, leftward, the one before
  // its first).
  auto moved = [&](int edge, int step) -> std::optional<int> {
    // A glyph a word's blank beyond the end, that detection left out, is
    // the line's too.
    if (!inked(edge)) {
      int x = edge + step, gap = 0;
      while (gap < room && x >= 0 && x < img.cols && !inked(x)) x += step, ++gap;
      if (gap >= room || x < 0 || x >= img.cols || through(x)) return std::nullopt;
      edge = x;
    }
    if (through(edge)) return std::nullopt;
    int x = edge + step, run = 0;
    while (run < reach && x >= 0 && x < img.cols && inked(x) && !through(x)) x += step, ++run;
    if (run >= reach || x < 0 || x >= img.cols || inked(x)) return std::nullopt;
    const int blank = x;
    int gap = 0;
    while (gap < 2 * room && x >= 0 && x < img.cols && !inked(x)) x += step, ++gap;
    const int end = blank + step * std::max(1, (gap + 1) / 2);
    const int lo = std::min(edge + step, end), hi = std::max(edge + step, end);
    if (taken(lo, hi)) return std::nullopt;
    return end;
  };
  Quad out = q;
  if (const auto right = moved(c1 - 1, 1)) {
    const float x = static_cast<float>(std::clamp(*right, 0, img.cols));
    out[1].x = out[2].x = std::max(out[1].x, x);
  }
  if (const auto left = moved(c0, -1)) {
    const float x = static_cast<float>(std::clamp(*left + 1, 0, img.cols));
    out[0].x = out[3].x = std::min(out[0].x, x);
  }
  return out;
}

}  // namespace qarn::ocr
