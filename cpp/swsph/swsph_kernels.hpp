#pragma once
// Spheroidal-mixing kernels: the scalar map (value and closed-form gradient)
// of a batch of parameter rows, and the rewind rates and padded mixing
// tensors of the merger-ringdown stage.
//
// Every sum over trend terms or training points follows NumPy's pairwise order
// (pairwise_sum), and every expression is written in the order the host
// package's NumPy body evaluates it, so that the results are that body's bits.
#include "common/interp.hpp"
#include "common/lanes.hpp"
#include "common/pairwise.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"
#include "gpr/gpr_math.hpp"
#include "swsph/swsph_common.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace radiredide::swsph {

// Highest Chebyshev index the per-row tables hold: the trend degree cap the
// GPR unit's tables share.
using gpr::kMaxDegree;

// What both map kernels read, in the order the kernels hold it.
struct MapInputs {
  UView<const double, 2> thetas;  // (B, 3): log q, chi1z, chi2z
  double L0;
  double chi_lo;
  double w;  // spin width: chi_hi - chi_lo, or 1.0 for an empty or NaN interval
  double A0;
  int32_t degree;
  UView<const int32_t, 2> terms;  // (n_terms, 3)
  UView<const double, 1> trend;   // (n_terms,)
  int32_t n_terms;
  UView<const double, 2> U;      // (n_train, 3)
  UView<const double, 1> ls;     // (3,)
  UView<const double, 1> alpha;  // (n_train,)
  int32_t n_train;
};

// Row locals shared by the value and gradient kernels: the mapped point, its
// mirror under exchange of the bodies, and the Chebyshev tables (slot k holds
// T_k of that coordinate; slots above degree are never written or read).
struct MapRow {
  double x[3];
  double xm[3];
  double T[3][kMaxDegree + 1];
};

KOKKOS_INLINE_FUNCTION void map_row(const MapInputs& in, int32_t b, MapRow& r) {
  const double lq = in.thetas(b, 0);
  const double c1 = in.thetas(b, 1);
  const double c2 = in.thetas(b, 2);
  r.x[0] = lq / in.L0;
  r.x[1] = (((((c1 + c2) * 0.5) - in.chi_lo) * 2.0) / in.w) - 1.0;
  r.x[2] = ((c1 - c2) * 0.5) / in.A0;
  r.xm[0] = r.x[0] * -1.0;
  r.xm[1] = r.x[1];
  r.xm[2] = r.x[2] * -1.0;
  for (int a = 0; a < 3; ++a) {
    double* T = r.T[a];
    const double xa = r.x[a];
    T[0] = 1.0;
    if (in.degree >= 1) T[1] = xa;
    for (int k = 2; k <= in.degree; ++k) T[k] = (T[k - 1] * (xa + xa)) - T[k - 2];
  }
}

// A row's scalars that enter the kernel values, in the operand type V of the
// loop over the training points: double for one point at a time, or
// lanes::d8 for eight, each scalar in every lane.  The lane form is built once
// per row and read from memory inside the loop (whose exponential calls leave
// no vector register live), instead of being broadcast again for every eight
// points.
template <class V>
struct RowAt {
  V x[3];
  V xm[3];
  V ls[3];
};

// Every lane of v set to x (v = x for a double).
template <class V>
RR_INLINE void fill_lanes(V& v, double x) {
  for (int l = 0; l < lanes::width<V>; ++l) lanes::set_lane(v, l, x);
}

template <class V>
RR_INLINE void row_at(const MapInputs& in, const MapRow& r, RowAt<V>& rl) {
  for (int a = 0; a < 3; ++a) {
    fill_lanes(rl.x[a], r.x[a]);
    fill_lanes(rl.xm[a], r.xm[a]);
    fill_lanes(rl.ls[a], in.ls(a));
  }
}

// Coordinates and weight of training point j, or of points j ... j + 7 as the
// lanes of vectors.
template <class V>
RR_INLINE void train_at(const MapInputs& in, int32_t j, V (&u)[3], V& a) {
  if constexpr (std::is_same_v<V, double>) {
    for (int c = 0; c < 3; ++c) u[c] = in.U(j, c);
    a = in.alpha(j);
  } else {
    for (int l = 0; l < lanes::width<V>; ++l) {
      u[0][l] = in.U(j + l, 0);
      u[1][l] = in.U(j + l, 1);
      u[2][l] = in.U(j + l, 2);
      a[l] = in.alpha(j + l);
    }
  }
}

// Squared-exponential kernel values (gpr::se_kernel_pair) of the training
// points u at the mapped point (k) and at the mirrored point (km).  The mirror
// leaves coordinate 1 unchanged (xm[1] is x[1]), so its offset is the direct
// one, bit for bit, and is formed once.
template <class V>
RR_INLINE void rbf_pair(const RowAt<V>& rl, const V (&u)[3], V& k, V& km) {
  const V d0 = (rl.x[0] - u[0]) / rl.ls[0];
  const V dm0 = (rl.xm[0] - u[0]) / rl.ls[0];
  const V d1 = (rl.x[1] - u[1]) / rl.ls[1];
  const V d2 = (rl.x[2] - u[2]) / rl.ls[2];
  const V dm2 = (rl.xm[2] - u[2]) / rl.ls[2];
  gpr::se_kernel_pair(d0, d1, d2, dm0, d1, dm2, k, km);
}

// The scalar map's kernel term of training point j (or of j ... j + 7).
template <class V>
RR_INLINE V map_term(const MapInputs& in, const RowAt<V>& rl, int32_t j) {
  V u[3], a, k, km;
  train_at(in, j, u, a);
  rbf_pair(rl, u, k, km);
  return ((k + km) * 0.5) * a;
}

// The gradient's four kernel terms of training point j (or of j ... j + 7):
// the value's and the three coordinate derivatives', lam the squared length
// scales.
template <class V>
RR_INLINE Sums<V, 4> map_grad_term(const MapInputs& in, const RowAt<V>& rl, const V (&lam)[3],
                                   int32_t j) {
  const double sigma[3] = {-1.0, 1.0, -1.0};
  V u[3], a, k, km;
  train_at(in, j, u, a);
  rbf_pair(rl, u, k, km);
  Sums<V, 4> v;
  v.v[0] = ((k + km) * 0.5) * a;
  for (int p = 0; p < 3; ++p) {
    // For p = 1 the mirrored offset is the direct one (xm[1] is x[1]).
    const V e = (u[p] - rl.x[p]) / lam[p];
    const V em = (p == 1) ? e : (u[p] - rl.xm[p]) / lam[p];
    v.v[1 + p] = (((((em * km) * sigma[p]) + (e * k)) * 0.5) * a);
  }
  return v;
}

RR_INLINE double scalar_map_row(const MapInputs& in, const int32_t b) {
  MapRow r;
  map_row(in, b, r);
  RowAt<double> r1;
  row_at(in, r, r1);
  RowAt<lanes::d8> r8;
  row_at(in, r, r8);
  const double tr = pairwise_sum(
      [&](int64_t ii) RR_INLINE_LAMBDA {
        const int32_t i = static_cast<int32_t>(ii);
        return ((r.T[0][in.terms(i, 0)] * r.T[1][in.terms(i, 1)]) * r.T[2][in.terms(i, 2)]) *
               in.trend(i);
      },
      in.n_terms);
  const double gp = pairwise_sum_lanes(
      [&](int64_t j) RR_INLINE_LAMBDA { return map_term(in, r8, static_cast<int32_t>(j)); },
      [&](int64_t j) RR_INLINE_LAMBDA { return map_term(in, r1, static_cast<int32_t>(j)); },
      in.n_train);
  return gp + tr;
}

// The gradient kernel takes its four trend sums in one pass over the terms
// and its four kernel sums (value and three derivatives) in one pass over the
// training points.  Each component of a SumVec is added in exactly the order
// of a separate pairwise sum, so the bits are those of eight separate sums;
// the pass merely evaluates each training point's two exponentials once
// instead of four times.
RR_INLINE void scalar_map_grad_row(const MapInputs& in, const int32_t b, double* out) {
  MapRow r;
  map_row(in, b, r);

  // Derivative tables: D[k] = k U_(k-1), with U the Chebyshev polynomials of
  // the second kind.
  double D[3][kMaxDegree + 1];
  for (int a = 0; a < 3; ++a) {
    const double xa = r.x[a];
    D[a][0] = 0.0;
    if (in.degree >= 1) {
      double V[kMaxDegree + 1];
      V[0] = 1.0;
      if (in.degree >= 2) V[1] = xa + xa;
      for (int k = 2; k <= in.degree - 1; ++k) V[k] = (V[k - 1] * (xa + xa)) - V[k - 2];
      for (int k = 1; k <= in.degree; ++k) D[a][k] = static_cast<double>(k) * V[k - 1];
    }
  }

  const SumVec<4> trs = pairwise_sum(
      [&](int64_t ii) RR_INLINE_LAMBDA {
        const int32_t i = static_cast<int32_t>(ii);
        const int32_t t0 = in.terms(i, 0), t1 = in.terms(i, 1), t2 = in.terms(i, 2);
        const double c = in.trend(i);
        SumVec<4> v;
        v.v[0] = ((r.T[0][t0] * r.T[1][t1]) * r.T[2][t2]) * c;
        v.v[1] = ((D[0][t0] * r.T[1][t1]) * r.T[2][t2]) * c;
        v.v[2] = ((r.T[0][t0] * D[1][t1]) * r.T[2][t2]) * c;
        v.v[3] = ((r.T[0][t0] * r.T[1][t1]) * D[2][t2]) * c;
        return v;
      },
      in.n_terms);

  double lam[3];
  for (int p = 0; p < 3; ++p) lam[p] = in.ls(p) * in.ls(p);
  RowAt<double> r1;
  row_at(in, r, r1);
  RowAt<lanes::d8> r8;
  row_at(in, r, r8);
  lanes::d8 lam8[3];
  for (int p = 0; p < 3; ++p) fill_lanes(lam8[p], lam[p]);

  const SumVec<4> kgs = pairwise_sum_lanes(
      [&](int64_t j)
          RR_INLINE_LAMBDA { return map_grad_term(in, r8, lam8, static_cast<int32_t>(j)); },
      [&](int64_t j)
          RR_INLINE_LAMBDA { return map_grad_term(in, r1, lam, static_cast<int32_t>(j)); },
      in.n_train);

  const double y = kgs.v[0] + trs.v[0];
  const double g0 = kgs.v[1] + trs.v[1];
  const double g1 = kgs.v[2] + trs.v[2];
  const double g2 = kgs.v[3] + trs.v[3];
  out[0] = y;
  out[1] = g0 / in.L0;
  out[2] = ((g2 / in.A0) * 0.5) + (g1 / in.w);
  out[3] = (g1 / in.w) - ((g2 / in.A0) * 0.5);
}

// Rows run the widest vector variant of the processor (every variant gives
// the same bits); the AVX-512 one is compiled for the whole x86-64-v4 level,
// which runs these rows faster than AVX-512F alone.
struct ScalarMapKernel {
  MapInputs in;
  UView<double, 1> out;  // (B,)
  Isa isa;

  void operator()(const int32_t b) const {
    out(b) = variants::run<Isa::avx512vl, Isa::avx2, Isa::generic>(
        isa,
        []<Isa>(const MapInputs& m, int32_t row)
            RR_INLINE_LAMBDA { return scalar_map_row(m, row); },
        in, b);
  }
};

struct ScalarMapGradKernel {
  MapInputs in;
  UView<double, 2> out;  // (B, 4)
  Isa isa;

  void operator()(const int32_t b) const {
    double v[4];
    variants::run<Isa::avx512vl, Isa::avx2, Isa::generic>(
        isa,
        []<Isa>(const MapInputs& m, int32_t row, double* o)
            RR_INLINE_LAMBDA { scalar_map_grad_row(m, row, o); },
        in, b, v);
    for (int c = 0; c < 4; ++c) out(b, c) = v[c];
  }
};

// interp_at at one x whose interval j on the grid is known, with what depends
// on x and the grid alone (the answering node of the end and on-node cases,
// the offset from node j and the node spacing) formed once for every table
// row read there.  The values and the order of operations are interp_at's.
struct InterpAtX {
  const double* xp;
  double x, dx, dg;
  int32_t j;
  int32_t node;  // >= 0: the result is that node's table value

  KOKKOS_FORCEINLINE_FUNCTION InterpAtX(double x_, const double* xp_, int32_t n, int32_t j_)
      : xp(xp_), x(x_), dx(0.0), dg(1.0), j(j_), node(-1) {
    if (j == -1)
      node = 0;
    else if (j == n || j == n - 1)
      node = n - 1;
    else if (xp[j] == x)
      node = j;
    else {
      dx = x - xp[j];
      dg = xp[j + 1] - xp[j];
    }
  }

  KOKKOS_FORCEINLINE_FUNCTION double at(const double* fp) const {
    if (node >= 0) return fp[node];
    const double slope = (fp[j + 1] - fp[j]) / dg;
    double f = dx * slope + fp[j];
    if (std::isnan(f)) {
      f = (x - xp[j + 1]) * slope + fp[j + 1];
      if (std::isnan(f) && fp[j] == fp[j + 1]) f = fp[j];
    }
    return f;
  }
};

// Both kernels take one batch row per work item: the row's spin is located on
// the grid once and every table row of the item is interpolated there
// (interp_row's search depends on the spin and the grid only).
template <class R>
struct RatesKernel {
  UView<R, 2> rates;  // (B, P)
  UView<const int32_t, 1> is_mode;
  UView<const double, 1> chi_f;
  UView<const double, 1> chi_grid;
  UView<const double, 2> wtab;  // (P, G)
  int32_t G;
  double s_rot;
  UView<const double, 1> M_f;
  int64_t P;

  KOKKOS_FORCEINLINE_FUNCTION void operator()(const int64_t b) const {
    const double x = chi_f(b);
    const bool nan = std::isnan(x);
    const InterpAtX at(x, chi_grid.data(), G, nan ? 0 : interp_search(x, chi_grid.data(), G));
    const double m = M_f(b);
    for (int64_t p = 0; p < P; ++p) {
      if (is_mode(p) == 0) {
        rates(b, p) = R(0);
        continue;
      }
      const double v = nan ? x : at.at(wtab.data() + p * int64_t(G));
      rates(b, p) = static_cast<R>((v * s_rot) / m);
    }
  }
};

template <class R>
struct MixingKernel {
  int64_t nlmax;
  int64_t nblk;
  UView<const int32_t, 1> kvalid;
  UView<R, 4> mix;  // (B, nblk, nlmax, 2 nlmax): real part at 2j, imaginary at 2j + 1
  int32_t G;
  UView<const double, 1> chi_f;
  UView<const double, 1> chi_grid;
  UView<const double, 4> ctab_re;  // (nblk, nlmax, nlmax, G)
  UView<const double, 4> ctab_im;

  KOKKOS_FORCEINLINE_FUNCTION void operator()(const int64_t b) const {
    const double x = chi_f(b);
    const bool nan = std::isnan(x);
    const InterpAtX at(x, chi_grid.data(), G, nan ? 0 : interp_search(x, chi_grid.data(), G));
    for (int64_t k = 0; k < nblk; ++k) {
      const int64_t kv = static_cast<int64_t>(kvalid(k));
      for (int64_t i = 0; i < nlmax; ++i) {
        for (int64_t j = 0; j < nlmax; ++j) {
          if (i < kv && j < kv) {
            const int64_t off = ((k * nlmax + i) * nlmax + j) * int64_t(G);
            const double re = nan ? x : at.at(ctab_re.data() + off);
            mix(b, k, i, 2 * j) = static_cast<R>(re);
            const double im = nan ? x : at.at(ctab_im.data() + off);
            mix(b, k, i, 2 * j + 1) = static_cast<R>(im);
          } else {
            mix(b, k, i, 2 * j) = R(0);
            mix(b, k, i, 2 * j + 1) = R(0);
          }
        }
      }
    }
  }
};

}  // namespace radiredide::swsph
