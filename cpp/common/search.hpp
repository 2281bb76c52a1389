#pragma once
// Searches of sorted tables.  Each form states what it returns for a NaN
// query and for a NaN entry: the callers rely on those answers (a NaN sample
// evaluates on element 0, a NaN window bound keeps the whole row or none of
// it), so a change of predicate here is a change of result.
//
// NumPy's own search for np.interp, with its guesses and its range start,
// lives beside the interpolation in common/interp.hpp.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace radiredide::search {

// How a NaN entry of the table compares in last_at_or_below: above every
// query (the entry is skipped to its left), or below every number (a number
// query moves past it to the right).  The two agree on NaN-free tables.
enum class NanKnot { above, below };

// The element of x among the n elements starting at knots[0] ... knots[n-1]:
// the largest i in [0, n - 1] with knots[i] <= x, and 0 when there is none,
// when n <= 1, and when x is NaN.
template <NanKnot R = NanKnot::above, class T>
KOKKOS_INLINE_FUNCTION int32_t last_at_or_below(const T* knots, int32_t n, T x) {
  int32_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo + 1) / 2;  // (lo + hi + 1) / 2 without overflow
    bool right;
    if constexpr (R == NanKnot::above)
      right = knots[mid] <= x;
    else
      right = !(x < knots[mid] || x != x);
    if (right)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// std::lower_bound: the first i in [0, n] with !(p[i] < x), so n when every
// entry is below x.  A NaN x gives 0; a NaN entry counts as not below x.
KOKKOS_INLINE_FUNCTION int32_t lower_bound(const double* p, int32_t n, double x) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    if (x > p[mid])
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// std::upper_bound: the first i in [0, n] with x < p[i], so n when no entry
// is above x.  A NaN x gives n; a NaN entry counts as not above x.
KOKKOS_INLINE_FUNCTION int32_t upper_bound(const double* p, int32_t n, double x) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    if (p[mid] > x)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace radiredide::search
