#include "ocr/engine/line_split.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "util/saturate.hpp"

namespace qarn::ocr {

using numeric::saturate;

namespace {

bool is_blank_char(const ReadChar& c) { return c.text.find_first_not_of(' ') == std::string::npos; }

struct Run {
  int begin;
  int end;
};

std::vector<Run> blank_runs(const std::vector<bool>& blank) {
  std::vector<Run> runs;
  const int w = static_cast<int>(std::min<std::size_t>(blank.size(), 1u << 30));
  for (int x = 0; x < w;) {
    if (!blank[static_cast<std::size_t>(x)]) {
      ++x;
      continue;
    }
    int e = x;
    while (e < w && blank[static_cast<std::size_t>(e)]) ++e;
    runs.push_back({x, e});
    x = e;
  }
  return runs;
}

// The blank column in [lo, hi] nearest to target, or -1.
int nearest_blank(const std::vector<bool>& blank, int lo, int hi, int target) {
  const int w = static_cast<int>(std::min<std::size_t>(blank.size(), 1u << 30));
  lo = std::max(lo, 0), hi = std::min(hi, w - 1);
  int best = -1;
  for (int x = lo; x <= hi; ++x)
    if (blank[static_cast<std::size_t>(x)] && (best < 0 || std::abs(x - target) < std::abs(best - target))) best = x;
  return best;
}

// Two neighbouring pieces' readings joined at seam m; their overlap is
// columns [b_begin, a_end).
std::vector<ReadChar> join_two(std::vector<ReadChar> a, const std::vector<ReadChar>& b, float b_begin, float a_end,
                               float m, float tolerance) {
  // The characters both pieces may have read: inside the overlap, blanks
  // left out (a blank's place in a gap is too loose to match on).
  std::vector<std::size_t> ai, bi;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!is_blank_char(a[i]) && a[i].x >= b_begin) ai.push_back(i);
  for (std::size_t j = 0; j < b.size(); ++j)
    if (!is_blank_char(b[j]) && b[j].x <= a_end) bi.push_back(j);

  // The characters read alike at about the same place, in order, the
  // closer the better: a doubled letter one piece read once is matched with
  // the letter at its own place, not with its neighbour.
  const std::size_t n = ai.size(), k = bi.size();
  auto weight = [&](std::size_t i, std::size_t j) {
    if (a[ai[i]].text != b[bi[j]].text) return 0.0;
    const double d = std::fabs(static_cast<double>(a[ai[i]].x) - b[bi[j]].x);
    return d <= tolerance ? 1.0 - 0.5 * d / (tolerance > 0 ? tolerance : 1.0f) : 0.0;
  };
  std::vector<std::vector<double>> best(n + 1, std::vector<double>(k + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = k; j-- > 0;) {
      const double w = weight(i, j);
      best[i][j] = std::max({best[i + 1][j], best[i][j + 1], w > 0 ? w + best[i + 1][j + 1] : 0.0});
    }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0, j = 0; i < n && j < k;) {
    const double w = weight(i, j);
    if (w > 0 && best[i][j] == w + best[i + 1][j + 1]) {
      pairs.emplace_back(ai[i], bi[j]);
      ++i, ++j;
    } else if (best[i][j] == best[i + 1][j]) {
      ++i;
    } else {
      ++j;
    }
  }

  std::vector<ReadChar> out;
  if (!pairs.empty()) {
    // The matched character nearest the seam comes from b, everything
    // before it from a: each character once, the blanks before it a's.
    const auto at = *std::min_element(pairs.begin(), pairs.end(), [&](const auto& p, const auto& q) {
      return std::fabs((a[p.first].x + b[p.second].x) / 2 - m) < std::fabs((a[q.first].x + b[q.second].x) / 2 - m);
    });
    a.resize(at.first);
    out = std::move(a);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at.second), b.end());
    return out;
  }
  // Nothing read alike (an overlap of blank, or read differently): cut at
  // the seam by place; a blank both sides read there is kept once.
  std::size_t cut_a = 0, cut_b = 0;
  while (cut_a < a.size() && a[cut_a].x < m) ++cut_a;
  while (cut_b < b.size() && b[cut_b].x < m) ++cut_b;
  a.resize(cut_a);
  std::optional<ReadChar> blank;
  while (!a.empty() && is_blank_char(a.back())) blank = a.back(), a.pop_back();
  while (cut_b < b.size() && is_blank_char(b[cut_b])) blank = blank ? blank : b[cut_b], ++cut_b;
  out = std::move(a);
  if (blank && !out.empty() && cut_b < b.size()) out.push_back(*blank);
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(cut_b), b.end());
  return out;
}

}  // namespace

LinePlan plan_line_pieces(const std::vector<bool>& blank, int height, float max_ratio, float overlap) {
  LinePlan plan;
  const int w = static_cast<int>(std::min<std::size_t>(blank.size(), 1u << 30));
  const int limit = saturate<int>(std::floor(static_cast<double>(max_ratio) * height));
  if (!(max_ratio > 0) || height < 1 || limit < 1 || w <= limit) {
    plan.pieces.push_back({0, w});
    return plan;
  }
  const int span = std::max(0, saturate<int>(std::round(static_cast<double>(overlap) * height)));
  const int half = span / 2;
  const std::vector<Run> runs = blank_runs(blank);
  int start = 0;
  while (w - start > limit) {
    // The seam leaves room for half the overlap before the piece's end and
    // moves on by at least half a piece.
    const int lo = start + std::max(span, limit / 2);
    const int hi = std::max(lo, start + limit - half);
    // The widest gap there (a word gap before a letter gap), the rightmost
    // of equals (fewer pieces).
    int m = hi, best_width = 0;
    for (const auto& r : runs) {
      const int c = (r.begin + r.end) / 2;
      if (c < lo || c > hi) continue;
      if (r.end - r.begin >= best_width) best_width = r.end - r.begin, m = c;
    }
    int end = m + half;
    if (const int b = nearest_blank(blank, m + half / 2, m + half, m + half); b >= 0) end = b + 1;
    end = std::min(end, w);
    int next = m - half;
    if (const int b = nearest_blank(blank, m - half, m - half / 2, m - half); b >= 0) next = b;
    next = std::max(next, start + 1);
    plan.pieces.push_back({start, end});
    plan.seams.push_back(static_cast<float>(m) + 0.5f);
    start = next;
  }
  plan.pieces.push_back({start, w});
  return plan;
}

std::vector<ReadChar> join_piece_readings(const LinePlan& plan, const std::vector<std::vector<ReadChar>>& readings,
                                          float tolerance) {
  if (readings.empty()) return {};
  std::vector<ReadChar> out = readings[0];
  for (std::size_t i = 1; i < readings.size() && i < plan.pieces.size() && i - 1 < plan.seams.size(); ++i)
    out = join_two(std::move(out), readings[i], static_cast<float>(plan.pieces[i].begin),
                   static_cast<float>(plan.pieces[i - 1].end), plan.seams[i - 1], tolerance);
  return out;
}

namespace {

// Two neighbouring characters of a reading and the gap between them.
struct GapPair {
  std::size_t left, right;  // indices of the characters
  int gap;                  // the widest blank run between their runs of ink
  bool read_blank;          // the model read a blank between them
};

std::vector<GapPair> gap_pairs(const std::vector<ReadChar>& chars, const std::vector<bool>& blank, int text_height) {
  // The characters' places are those of the model's output steps, a step
  // of 4 or more columns here, and a narrow letter's step often lies in the
  // gap after it. So each character is first put on a run of ink columns,
  // in order, each as near its place as may be while few runs go without a
  // character (letters that touch share one); the gaps between two
  // characters are then the blank runs between their runs of ink.
  std::vector<Run> ink;
  const int w = static_cast<int>(std::min<std::size_t>(blank.size(), 1u << 30));
  for (int x = 0; x < w;) {
    if (blank[static_cast<std::size_t>(x)]) {
      ++x;
      continue;
    }
    int e = x;
    while (e < w && !blank[static_cast<std::size_t>(e)]) ++e;
    ink.push_back({x, e});
    x = e;
  }
  std::vector<std::size_t> marks;  // the characters that are not blanks
  for (std::size_t i = 0; i < chars.size(); ++i)
    if (!is_blank_char(chars[i])) marks.push_back(i);
  const std::size_t n = marks.size(), m = ink.size();
  if (n < 2 || m < 2 || n * m > (1u << 22)) return {};
  const double empty_run = std::max(2.0, 0.25 * text_height);
  constexpr double kLate = 0.5;
  auto away = [&](std::size_t i, std::size_t k) {
    const double x = chars[marks[i]].x;
    return x < ink[k].begin ? ink[k].begin - x : x > ink[k].end ? kLate * (x - ink[k].end) : 0.0;
  };
  std::vector<double> cost(m), next(m);
  std::vector<std::uint32_t> from(n * m, 0);
  for (std::size_t k = 0; k < m; ++k) cost[k] = away(0, k) + empty_run * static_cast<double>(k);
  for (std::size_t i = 1; i < n; ++i) {
    // The best earlier run k' < k costs cost[k'] + empty_run * (k - k' - 1).
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_k = 0;
    for (std::size_t k = 0; k < m; ++k) {
      double c = cost[k];
      std::size_t f = k;
      if (k > 0) {
        const double cand = cost[k - 1] - empty_run * static_cast<double>(k - 1);
        if (cand < best) best = cand, best_k = k - 1;
        const double skip = best + empty_run * static_cast<double>(k - 1);
        if (skip < c) c = skip, f = best_k;
      }
      next[k] = c + away(i, k);
      from[i * m + k] = static_cast<std::uint32_t>(f);
    }
    std::swap(cost, next);
  }
  std::size_t at = 0;
  for (std::size_t k = 1; k < m; ++k)
    if (cost[k] + empty_run * static_cast<double>(m - 1 - k) < cost[at] + empty_run * static_cast<double>(m - 1 - at))
      at = k;
  std::vector<std::size_t> on(n);
  for (std::size_t i = n; i-- > 0;) {
    on[i] = at;
    at = from[i * m + at];
  }

  std::vector<GapPair> pairs;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    int widest = 0;
    for (std::size_t k = on[i]; k < on[i + 1]; ++k) widest = std::max(widest, ink[k + 1].begin - ink[k].end);
    pairs.push_back({marks[i], marks[i + 1], widest, marks[i + 1] > marks[i] + 1});
  }
  return pairs;
}

}  // namespace

void restore_word_blanks(std::vector<std::vector<ReadChar>>& lines, const std::vector<std::vector<bool>>& blanks,
                         const std::vector<int>& text_heights) {
  // Letters, digits and marks of the scripts that part words by blanks
  // (below Hebrew); CJK and the rest are left alone.
  auto spaced_script = [](const ReadChar& c) {
    if (c.text.empty() || is_blank_char(c)) return false;
    const auto lead = static_cast<unsigned char>(c.text[0]);
    if (lead < 0x80) return c.text.size() == 1;
    // Two-byte sequences up to U+058F.
    return c.text.size() == 2 && lead >= 0xC2 && lead <= 0xD6;
  };
  const std::size_t count = std::min({lines.size(), blanks.size(), text_heights.size()});
  std::vector<std::vector<GapPair>> pairs(count);
  for (std::size_t l = 0; l < count; ++l) pairs[l] = gap_pairs(lines[l], blanks[l], text_heights[l]);
  auto quantile = [](std::vector<int> v, double q) {
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[static_cast<std::size_t>(k)];
  };
  auto closing = [](const ReadChar& c) { return c.text.size() == 1 && std::strchr(",.;:!?)]}%", c.text[0]); };
  auto opening = [](const ReadChar& c) { return c.text.size() == 1 && std::strchr("([{", c.text[0]); };
  for (std::size_t l = 0; l < count; ++l) {
    std::vector<int> words, letters;
    auto gather = [&](std::size_t from) {
      for (const auto& p : pairs[from]) (p.read_blank ? words : letters).push_back(p.gap);
    };
    gather(l);
    // A short line (a paragraph's last words) is measured with the lines
    // of its text height.
    if (words.size() < kOwnWordGaps || letters.size() < 2 * kOwnWordGaps) {
      words.clear(), letters.clear();
      const double h = text_heights[l];
      for (std::size_t o = 0; o < count; ++o)
        if (text_heights[o] <= kSameHeight * h && text_heights[o] * kSameHeight >= h) gather(o);
      if (words.size() < kOwnWordGaps || letters.size() < 2 * kOwnWordGaps) continue;
    }
    const int word = quantile(words, 0.5), letter = quantile(letters, 0.75);
    const float at_least =
        std::max({kWordGapShare * static_cast<float>(word), static_cast<float>(letter + kLetterGapLead),
                  kWordGapOfText * static_cast<float>(text_heights[l])});
    std::vector<ReadChar>& chars = lines[l];
    // From the right, so that the indices before each insertion hold.
    for (auto p = pairs[l].rbegin(); p != pairs[l].rend(); ++p) {
      if (p->read_blank || static_cast<float>(p->gap) < at_least) continue;
      if (!spaced_script(chars[p->left]) || !spaced_script(chars[p->right])) continue;
      if (closing(chars[p->right]) || opening(chars[p->left])) continue;
      chars.insert(
          chars.begin() + static_cast<std::ptrdiff_t>(p->right),
          ReadChar{" ", (chars[p->left].x + chars[p->right].x) / 2, (chars[p->left].prob + chars[p->right].prob) / 2});
    }
  }
}

std::string reading_text(const std::vector<ReadChar>& chars) {
  std::string text;
  for (const auto& c : chars) text += c.text;
  return text;
}

float reading_score(const std::vector<ReadChar>& chars) {
  double sum = 0;
  for (const auto& c : chars) sum += c.prob;
  return chars.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(chars.size()));
}

}  // namespace qarn::ocr
