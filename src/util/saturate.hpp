#pragma once
// Float-to-integer conversions that saturate (not a number gives 0), and
// min/max that ignore a value that is not a number: the geometry of
// recognised boxes must never hit undefined behaviour on odd input.
#include <cmath>
#include <cstdint>
#include <limits>

namespace qarn::numeric {

template <class Int, class F>
Int saturate(F v) {
  if (std::isnan(v)) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<Int>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

// The number when one side is not a number.
inline float fmin_num(float a, float b) { return std::fmin(a, b); }
inline float fmax_num(float a, float b) { return std::fmax(a, b); }

}  // namespace qarn::numeric
