#pragma once
// Searches of sorted tables, always inlined into the named searches and the
// kernels that call them (so each caller's code is what it was when it held
// the loop itself).  Each form states what it returns for a NaN
// query and for a NaN entry: the callers rely on those answers (a NaN sample
// evaluates on element 0, a NaN window bound keeps the whole row or none of
// it), so a change of predicate here is a change of result.
//
// NumPy's own search for np.interp, with its guesses and its range start,
// lives beside the interpolation in common/interp.hpp.
#include "common/variants.hpp"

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
RR_INLINE int32_t last_at_or_below(const T* knots, int32_t n, T x) {
  int32_t lo = 0, hi = n - 1;
  if constexpr (R == NanKnot::above) {
    while (lo < hi) {
      const int32_t mid = lo + (hi - lo + 1) / 2;  // (lo + hi + 1) / 2 without overflow
      if (knots[mid] <= x)
        lo = mid;
      else
        hi = mid - 1;
    }
  } else {
    while (lo < hi) {
      const int32_t mid = (lo + hi + 1) / 2;
      if (x < knots[mid] || x != x)
        hi = mid - 1;
      else
        lo = mid;
    }
  }
  return lo;
}

// std::partition_point: the first i in [0, n] at which below(p[i]) is false,
// for a predicate that holds on a prefix of the table.
template <class Below>
RR_INLINE int32_t partition_point(const double* p, int32_t n, const Below& below) {
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    if (below(p[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// std::lower_bound: the first i in [0, n] with !(p[i] < x), so n when every
// entry is below x.  A NaN x gives 0; a NaN entry counts as not below x.
RR_INLINE int32_t lower_bound(const double* p, int32_t n, double x) {
  return partition_point(p, n, [x](double v) RR_INLINE_LAMBDA { return x > v; });
}

// std::upper_bound: the first i in [0, n] with x < p[i], so n when no entry
// is above x.  A NaN x gives n; a NaN entry counts as not above x.
RR_INLINE int32_t upper_bound(const double* p, int32_t n, double x) {
  return partition_point(p, n, [x](double v) RR_INLINE_LAMBDA { return !(v > x); });
}

// upper_bound over increasing entries, started from a guess: when no entry
// before `hint` is above x, the answer lies at or after it and is found by a
// short walk (then bisection); otherwise by bisection over all n.  Either way
// the index is upper_bound's, so a caller that walks through increasing x
// keeps the previous answer as the next guess.
RR_INLINE int32_t upper_bound_from(const double* p, int32_t n, double x, int32_t hint) {
  if (hint < 0 || hint > n || (hint > 0 && x < p[hint - 1])) return upper_bound(p, n, x);
  for (int32_t steps = 0; steps < 8; ++steps, ++hint) {
    if (hint == n || x < p[hint]) return hint;
  }
  return hint + upper_bound(p + hint, n - hint, x);
}

}  // namespace radiredide::search
