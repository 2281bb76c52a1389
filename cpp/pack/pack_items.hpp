#pragma once
// The three inner loops of an extension-pack row, as items: the knots' times
// ("pack_time_map"), every mode's content on the knots ("pack_mode_content")
// and the modes' splines ("pack_mode_splines").  Each runs as one item per
// index (a Kokkos launch) or through run_all, the items in ascending order on
// the calling thread, where knots that share an element go through the lanes
// of the widest tier up to `isa`, with the bits of the one-item path.
#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/chebyshev.hpp"
#include "common/lanes.hpp"
#include "pack/pack_numerics.hpp"
#include "pack/pn4.hpp"

namespace radiredide {

// ---------------------------------------------------------------- items

// pack_local_u of the knots x[0 .. width<V> - 1], all in element e, one per
// lane: the same operations as the one-knot path.
template <class V>
RR_INLINE V local_u_lanes(const double* breaks, int32_t e, const double* x) {
  const V xs = RR_LANES_LOAD(V, x);
  const double b0 = breaks[e];
  const double w = breaks[e + 1] - b0;
  const V d = xs - b0;
  return (d + d) / w - 1.0;
}

// The time values of knots i0 .. i0 + width<V> - 1 above the edge, all in
// element e of the time fit, one knot per lane: each lane takes exactly
// clenshaw_real's steps (the pack form for O >= 3, stride 2) at its own u.
template <class V>
RR_INLINE void time_above_lanes(const double* phi, const PackFit& f, int32_t e, int32_t i0,
                                double* t) {
  const V u = local_u_lanes<V>(f.breaks, e, phi + i0);
  V s[1];
  cheb::pack_long<1>(f.O, cheb::strided(f.coefs + 2 * static_cast<int64_t>(e) * f.O, 2), u, s);
  lanes::store(t + i0, s[0]);
}

// "pack_time_map", knot i.
struct PackTimeMapItem {
  const double* phi_knots;
  double* t_knots;
  int32_t i_edge;
  const double* pn_phase;  // knots of S_t
  const double* S_t;
  int32_t n_int;
  double dt_edge;
  PackFit tau;
  Isa isa;  // the widest tier run_all may use

  // Knot i; `hint` carries the interval search from the previous knot.
  KOKKOS_INLINE_FUNCTION void run(int32_t i, int32_t& hint) const {
    const double x = phi_knots[i];
    if (i < i_edge)
      t_knots[i] = spline_eval_from(pn_phase, S_t, n_int, x, hint) + dt_edge;
    else
      t_knots[i] = chebyshev_fit_eval(tau, x);
  }
  KOKKOS_INLINE_FUNCTION void operator()(int32_t i) const {
    int32_t hint = -1;
    run(i, hint);
  }
  // Below the edge one by one; above it, knots that share an element of the
  // time fit go through the lanes together, a group that straddles an
  // element boundary and the tail one by one.
  void run_all(int32_t n) const {
    int32_t hint = -1;
    const int32_t below = i_edge < n ? i_edge : n;
    int32_t i = 0;
    for (; i < below; ++i) run(i, hint);
    if (tau.O >= 3) {
      const int width = lanes::width_at<double>(isa);
      int32_t eh = -1;  // element search carried from knot to knot
      for (; i + width <= n; i += width) {
        const int32_t e = shared_element(tau.breaks, tau.E, phi_knots + i, width, eh);
        if (e >= 0)
          variants::run<Isa::avx512, Isa::avx2, Isa::generic>(
              isa,
              []<Isa I>(const double* phi, const PackFit& f, int32_t el, int32_t i0, double* t)
                  RR_INLINE_LAMBDA {
                    time_above_lanes<lanes::vec_t<double, I>>(phi, f, el, i0, t);
                  },
              phi_knots, tau, e, i, t_knots);
        else
          for (int l = 0; l < width; ++l) run(i + l, hint);
      }
    }
    for (; i < n; ++i) run(i, hint);
  }
};

// The K content values of knots i0 .. i0 + width<V> - 1 above the edge, all in
// element e, one knot per lane: each lane takes exactly clenshaw_pair's steps
// (the pack form for O >= 3) at its own u, with the element's coefficients
// shared by all lanes.
template <class V>
RR_INLINE void content_above_lanes(const double* phi, const double* breaks, int32_t e,
                                   const double* mode_coefs, int32_t E, int32_t O, int32_t K,
                                   int32_t C, int32_t i0, double* content) {
  const V u = local_u_lanes<V>(breaks, e, phi + i0);
  for (int32_t k = 0; k < K; ++k) {
    const double* c = mode_coefs + 2 * (static_cast<int64_t>(k) * E + e) * O;
    V s[2];
    cheb::pack_long<2>(O, cheb::interleaved(c), u, s);
    lanes::store_pairs(content + 2 * (static_cast<int64_t>(k) * C + i0), s[0], s[1]);
  }
}

// content_above_lanes at tier I.
struct ContentAbove {
  template <Isa I>
  RR_INLINE void operator()(const double* phi, const double* breaks, int32_t e,
                            const double* mode_coefs, int32_t E, int32_t O, int32_t K, int32_t C,
                            int32_t i0, double* content) const {
    content_above_lanes<lanes::vec_t<double, I>>(phi, breaks, e, mode_coefs, E, O, K, C, i0,
                                                 content);
  }
};

// "pack_mode_content", knot i: the K content values of the knot.
struct PackModeContentItem {
  const double* phi_knots;
  int32_t i_edge;
  int32_t C;
  int32_t K;
  const double* pn_phase;  // knots of S_x
  const double* S_x;
  int32_t n_int;
  double phi_edge;
  double roll_width;
  double v_edge;
  const double* weight_table;
  const double* cos_m;
  const double* sin_m;
  const int32_t* widx;
  const double* p_exp;
  const double* R_edge;  // K interleaved
  const unsigned char* no_pn;
  const double* breaks;
  const double* mode_coefs;  // (K, E, O) interleaved
  int32_t E;
  int32_t O;
  double* content;  // (K, C) interleaved
  Isa isa;          // the widest tier run_all may use

  // Knot i; `hint` carries the interval search from the previous knot.  Above
  // the edge every mode's fit is evaluated on the same element at the same u.
  KOKKOS_INLINE_FUNCTION void run(int32_t i, int32_t& hint) const {
    const double phi = phi_knots[i];
    if (i >= i_edge) {
      const int32_t e = pack_element(breaks, E, phi);
      const double u = O == 1 ? 0.0 : pack_local_u(breaks, e, phi);
      for (int32_t k = 0; k < K; ++k) {
        const double* c = mode_coefs + 2 * (static_cast<int64_t>(k) * E + e) * O;
        double* out = content + 2 * (static_cast<int64_t>(k) * C + i);
        clenshaw_pair(u, c, O, out, out + 1);
      }
      return;
    }
    double v, w_roll;
    arm_sample(i, hint, v, w_roll);
    arm_content<double>(i, &v, &w_roll);
  }

  // Below the edge: v and the raised-cosine roll weight of knot i.
  KOKKOS_INLINE_FUNCTION void arm_sample(int32_t i, int32_t& hint, double& v,
                                         double& w_roll) const {
    const double phi = phi_knots[i];
    double xs = spline_eval_from(pn_phase, S_x, n_int, phi, hint);
    if (1e-10 > xs) xs = 1e-10;
    v = std::sqrt(xs);
    double a = (phi - (phi_edge - roll_width)) / roll_width;
    if (0.0 > a) a = 0.0;
    if (1.0 < a) a = 1.0;
    w_roll = (1.0 - std::cos(a * pn4::kPi)) * 0.5;
  }

  // Below the edge: the K content values of knots i0 .. i0 + W - 1 (W the
  // lanes of V; V = double is the one knot i0), one knot per lane, from their
  // v and roll weights: the eight weights of all lanes at once, then for each
  // mode the same operations lane by lane.
  template <class V>
  RR_INLINE void arm_content(int32_t i0, const double* v, const double* w_roll) const;

  KOKKOS_INLINE_FUNCTION void operator()(int32_t i) const {
    int32_t hint = -1;
    run(i, hint);
  }
  // In order; below the edge a group of knots (one per lane, as many as the
  // processor's vectors hold) takes its weights and content together.
  void run_all(int32_t n) const;
};

template <class V>
RR_INLINE void PackModeContentItem::arm_content(int32_t i0, const double* v,
                                                const double* w_roll) const {
  constexpr int W = lanes::width<V>;
  double wre[kModeSlots * W], wim[kModeSlots * W];  // slot s, lane l at s * W + l
  pn4::eval_weights<false, W>(v, weight_table, wre, wim);
  const V roll = RR_LANES_LOAD(V, w_roll);
  for (int32_t k = 0; k < K; ++k) {
    double* out = content + 2 * (static_cast<int64_t>(k) * C + i0);
    if (no_pn[k]) {
      for (int l = 0; l < W; ++l) {
        out[2 * l] = 0.0;
        out[2 * l + 1] = 0.0;
      }
      continue;
    }
    const double cs = cos_m[k], sn = sin_m[k];
    const V wr = RR_LANES_LOAD(V, wre + widx[k] * W);
    const V wi = RR_LANES_LOAD(V, wim + widx[k] * W);
    V B;
    if (p_exp[k] > 0.0) {
      for (int l = 0; l < W; ++l) {
        double r = v[l] / v_edge;
        if (0.0 > r) r = 0.0;
        if (1.0 < r) r = 1.0;
        lanes::set_lane(B, l, std::pow(r, p_exp[k]));
      }
    } else {
      B = roll;
    }
    const V Cr = (R_edge[2 * k] - 1.0) * B + 1.0;
    const V Ci = B * R_edge[2 * k + 1];
    const V Er = Cr * wr - Ci * wi;
    const V Fi = Cr * wi + Ci * wr;
    lanes::store_pairs(out, Er * cs - Fi * sn, Fi * cs + Er * sn);
  }
}

inline constexpr int kArmLanesMax = 8;

inline void PackModeContentItem::run_all(int32_t n) const {
  int32_t hint = -1;
  const int32_t arm = i_edge < n ? i_edge : n;
  int32_t i = 0;
  {
    const int width = lanes::width_at<double>(isa);
    for (; i + width <= arm; i += width) {
      double v[kArmLanesMax], w_roll[kArmLanesMax];
      for (int l = 0; l < width; ++l) arm_sample(i + l, hint, v[l], w_roll[l]);
      variants::run<Isa::avx512, Isa::avx2, Isa::generic>(
          isa,
          []<Isa I>(const PackModeContentItem& it, int32_t i0, const double* vs, const double* wr)
              RR_INLINE_LAMBDA { it.arm_content<lanes::vec_t<double, I>>(i0, vs, wr); },
          *this, i, v, w_roll);
    }
  }
  for (; i < arm; ++i) run(i, hint);
  // Above the edge: knots that share an element go through the lanes
  // together; a group that straddles an element boundary, and the tail, go
  // one by one.
  if (O >= 3) {
    const int width = lanes::width_at<double>(isa);
    int32_t eh = -1;  // element search carried from knot to knot
    for (; i + width <= n; i += width) {
      const int32_t e = shared_element(breaks, E, phi_knots + i, width, eh);
      if (e >= 0)
        variants::run<Isa::avx512, Isa::avx2, Isa::generic>(isa, ContentAbove{}, phi_knots, breaks,
                                                            e, mode_coefs, E, O, K, C, i, content);
      else
        for (int l = 0; l < width; ++l) run(i + l, hint);
    }
  }
  for (; i < n; ++i) run(i, hint);
}

// "pack_mode_splines", mode k: real and imaginary splines of its content over
// the phase knots, whose knot part is formed once for all modes.  An
// allocation failure is recorded for the mode (never thrown out of an item).
struct PackModeSplinesItem {
  const SplineKnots* knots;
  int32_t C;
  const double* content;  // (K, C) interleaved
  double* mode_c;         // (K, 4, C - 1) interleaved
  unsigned char* failed;  // K

  // Modes [k0, k1): each mode's real and imaginary series side by side.
  void fit(int32_t k0, int32_t k1) const {
    const int64_t nt = 4 * static_cast<int64_t>(C - 1);
    std::vector<const double*> y;
    std::vector<double*> out;
    for (int32_t k = k0; k < k1; ++k) {
      y.push_back(content + 2 * static_cast<int64_t>(k) * C);
      out.push_back(mode_c + 2 * static_cast<int64_t>(k) * nt);
    }
    spline_series_pairs(*knots, static_cast<int32_t>(y.size()), y.data(), 2, out.data(), 2);
  }
  void operator()(int32_t k) const {
    try {
      fit(k, k + 1);
    } catch (...) {
      failed[k] = 1;
    }
  }
  void run_all(int32_t K) const {
    try {
      fit(0, K);
    } catch (...) {
      for (int32_t k = 0; k < K; ++k) failed[k] = 1;
    }
  }
};

}  // namespace radiredide
