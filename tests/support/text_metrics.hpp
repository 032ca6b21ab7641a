#pragma once
// Character error rate of recognised text, shared by the OCR tests and the
// OCR benchmark so both judge a reading the same way.
#include <algorithm>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace qarn::testing {

inline std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> v;
  for (std::size_t i = 0; i < s.size();) v.push_back(utf8::decode(s, i).value_or(0xFFFD));
  return v;
}

// Levenshtein distance over code points.
inline std::size_t edit_distance(std::string_view x, std::string_view y) {
  const auto a = code_points(x), b = code_points(y);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The edit distance divided by the reference length (by 1 for an empty one).
inline double char_error_rate(std::string_view got, std::string_view want) {
  return static_cast<double>(edit_distance(got, want)) /
         static_cast<double>(std::max<std::size_t>(code_points(want).size(), 1));
}

}  // namespace qarn::testing
