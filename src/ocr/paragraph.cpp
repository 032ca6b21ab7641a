#include "ocr/paragraph.hpp"

#include <algorithm>
#include <cmath>

#include "util/saturate.hpp"

namespace qarn {

namespace {

using numeric::fmax_num;
using numeric::fmin_num;

float right(const OcrSegment& s) { return s.bbox.x + s.bbox.w; }
float bottom(const OcrSegment& s) { return s.bbox.y + s.bbox.h; }

// By y, then x; values that are not numbers make two segments equal. The
// relation is only used by a stable sort, and "less" stays irreflexive and
// asymmetric; a NaN never takes part in a strict comparison, so the sort
// cannot run out of bounds.
bool reading_less(const OcrSegment& a, const OcrSegment& b) {
  const float ay = a.bbox.y, by = b.bbox.y;
  if (!std::isnan(ay) && !std::isnan(by) && ay != by) return ay < by;
  const float ax = a.bbox.x, bx = b.bbox.x;
  if (!std::isnan(ax) && !std::isnan(bx) && ax != bx) return ax < bx;
  return false;
}

// The relation above is not transitive once NaN appears (a NaN y falls back
// to x), which std::stable_sort does not allow; an insertion sort needs
// nothing of the kind and keeps equal elements in place. Screens hold tens
// to a few hundred segments.
void reading_sort(std::vector<OcrSegment>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && reading_less(v[i], v[j - 1])) --j;
    if (j != i)
      std::rotate(v.begin() + static_cast<std::ptrdiff_t>(j), v.begin() + static_cast<std::ptrdiff_t>(i),
                  v.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

bool joins_line(const OcrSegment& l, const OcrSegment& b) {
  const float m = fmin_num(l.bbox.h, b.bbox.h);
  if (!(m > 0)) return false;
  const float overlap = fmax_num(fmin_num(bottom(l), bottom(b)) - fmax_num(l.bbox.y, b.bbox.y), 0);
  if (!(overlap >= 0.5f * m)) return false;
  const float gap = fmax_num(b.bbox.x - right(l), l.bbox.x - right(b));
  const float threshold = fmax_num(fmin_num(l.lineHeight, b.lineHeight), 1.0f);
  return threshold > fmax_num(gap, 0);
}

bool joins_paragraph(const OcrSegment& q, const OcrSegment& n) {
  const float m = fmin_num(q.bbox.w, n.bbox.w);
  if (!(m > 0)) return false;
  if (!(std::fabs(n.bbox.x - q.bbox.x) <= 0.5f * q.lineHeight)) return false;
  const float overlap = fmax_num(fmin_num(right(q), right(n)) - fmax_num(q.bbox.x, n.bbox.x), 0);
  if (!(overlap >= 0.5f * m)) return false;
  return fmax_num(n.bbox.y - bottom(q), 0) < 0.5f * q.lineHeight;
}

}  // namespace

void merge_blocks(OcrSegment& a, const OcrSegment& b, bool b_in_front) {
  if (b_in_front) {
    std::string text;
    text.reserve(b.text.size() + 1 + a.text.size());
    text.append(b.text).append(" ").append(a.text);
    a.text = std::move(text);
  } else {
    a.text.append(" ").append(b.text);
  }
  const float left = fmin_num(a.bbox.x, b.bbox.x);
  const float top = fmin_num(a.bbox.y, b.bbox.y);
  const float r = fmax_num(right(a), right(b));
  const float btm = fmax_num(bottom(a), bottom(b));
  a.bbox = OcrBox{left, top, r - left, btm - top};
  a.lineHeight = fmax_num(a.lineHeight, b.lineHeight);
}

std::vector<OcrSegment> group_paragraphs(std::vector<OcrSegment> segments) {
  if (segments.empty()) return {};
  reading_sort(segments);

  std::vector<OcrSegment> lines;
  for (auto& b : segments) {
    bool absorbed = false;
    for (auto& l : lines) {
      if (joins_line(l, b)) {
        merge_blocks(l, b, l.bbox.x > b.bbox.x);
        absorbed = true;
        break;
      }
    }
    if (!absorbed) lines.push_back(std::move(b));
  }
  reading_sort(lines);

  std::vector<OcrSegment> out;
  OcrSegment paragraph = lines.front();
  const OcrSegment* previous = &lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const OcrSegment& n = lines[i];
    if (joins_paragraph(*previous, n)) {
      merge_blocks(paragraph, n, false);
    } else {
      out.push_back(std::move(paragraph));
      paragraph = n;
    }
    previous = &n;
  }
  out.push_back(std::move(paragraph));
  return out;
}

}  // namespace qarn
