#pragma once
// One body for a kernel's one-sample path and its lanes: the operations whose
// spelling differs between a lane vector of doubles (common/lanes.hpp) and a
// plain double, which is one lane.  A load of one V is RR_LANES_LOAD for
// either, and the arithmetic operators are the same IEEE operations on
// either, so a body written over V gives every lane the bits of the one-sample
// path.
#include "common/lanes.hpp"

namespace radiredide {

template <class V>
struct LaneOps {
  static constexpr int W = lanes::width<V>;
  RR_INLINE static void set(V& x, int l, double s) { x[l] = s; }
  // (re, im) pairs at p: one pair per lane.
  RR_INLINE static void load_pairs(const double* p, V& re, V& im) { lanes::load_pairs(p, re, im); }
  RR_INLINE static void store_pairs(double* p, const V& re, const V& im) {
    lanes::store_pairs(p, re, im);
  }
};

template <>
struct LaneOps<double> {
  static constexpr int W = 1;
  RR_INLINE static void set(double& x, int, double s) { x = s; }
  RR_INLINE static void load_pairs(const double* p, double& re, double& im) {
    re = p[0];
    im = p[1];
  }
  RR_INLINE static void store_pairs(double* p, const double& re, const double& im) {
    p[0] = re;
    p[1] = im;
  }
};

}  // namespace radiredide
