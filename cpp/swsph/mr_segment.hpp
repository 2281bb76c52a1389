#pragma once
// Merger-ringdown segment kernel: per sample, the ringdown pieces rewound and
// mixed block by block, blended into the plunge fit, with the parameter
// gradients and, when asked for, the time derivative.
#include "common/chebyshev.hpp"
#include "common/constants.hpp"
#include "common/search.hpp"
#include "common/staging.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>

namespace radiredide::mr {

constexpr int kMaxNl = 4;  // mixing-block slots a segment kernel item holds on its stack

// Clamp to [lo, hi]; a NaN x stays NaN.
KOKKOS_INLINE_FUNCTION double mr_clamp(double x, double lo, double hi) {
  if (x < lo) return lo;
  return (hi < x) ? hi : x;
}

struct Cx {
  double re, im;
};

// Chebyshev sum (three-term form, common/chebyshev.hpp) of O coefficients
// stored as real pairs, at u.
KOKKOS_INLINE_FUNCTION Cx mr_clenshaw(const double* c, int32_t O, double u) {
  Cx r;
  cheb::three_term_complex(c, O, u, r.re, r.im);
  return r;
}

// Value and time derivative (the derivative recurrence run alongside; half is
// the half width of the element).
KOKKOS_INLINE_FUNCTION Cx mr_clenshaw_dt(const double* c, int32_t O, double u, double half,
                                         Cx* deriv) {
  Cx r;
  cheb::three_term_complex_d(c, O, u, half, r.re, r.im, deriv->re, deriv->im);
  return r;
}

// The fit's value at u and, when want_dt, its time derivative in *deriv
// (left as it is otherwise).
KOKKOS_FORCEINLINE_FUNCTION Cx mr_fit(const double* c, int32_t O, double u, double half,
                                      bool want_dt, Cx* deriv) {
  if (want_dt) return mr_clenshaw_dt(c, O, u, half, deriv);
  return mr_clenshaw(c, O, u);
}

KOKKOS_INLINE_FUNCTION void cmul_acc(Cx& acc, double xr, double xi, double yr, double yi) {
  acc.re = acc.re + ((xr * yr) - (xi * yi));
  acc.im = acc.im + ((xr * yi) + (xi * yr));
}

struct SegmentKernel {
  const double* rbrk;
  const double* pbrk;
  const double* rc;  // (B, P, Er, O) real pairs
  const double* rg;  // (B, 3, P, Er, O)
  const double* pc;  // (B, P, Ep, O)
  const double* pg;  // (B, 3, P, Ep, O)
  UView<const double, 2> rate;
  UView<const double, 3> drate;
  UView<const int32_t, 2> blocks;
  const double* mix;  // (B, nblk, nl, nl) real pairs
  const double* dmix;
  UView<const double, 2> dchi;
  UView<const double, 2> t;
  double* h;     // (B, P, N) real pairs
  double* dh;    // (B, 3, P, N)
  double* dhdt;  // (B, P, N) or null
  double ts, te;
  double rb0, rbE, pb0, pbE;
  int32_t Er, Ep, nblk, nl, O;
  int64_t P, N;
  bool want_dt;

  KOKKOS_INLINE_FUNCTION void operator()(int64_t b, int64_t n) const {
    const double x = t(b, n);
    double w, dw;
    if (ts < te) {
      double s = (x - ts) / (te - ts);
      s = (s < 0) ? 0.0 : ((1.0 < s) ? 1.0 : s);
      const double sp = s * kPi;
      w = (1 - std::cos(sp)) * 0.5;
      dw = (ts < x && x < te) ? (std::sin(sp) * kHalfPi) / (te - ts) : 0.0;
    } else {
      w = (ts <= x) ? 1.0 : 0.0;
      dw = 0.0;
    }
    const double tr = mr_clamp(x, rb0, rbE);
    const double tp = mr_clamp(x, pb0, pbE);
    // The element of each clamped time: the last knot not above it, 0 for NaN.
    const int32_t er = search::last_at_or_below(rbrk, Er, tr);
    const int32_t ep = search::last_at_or_below(pbrk, Ep, tp);
    const double wr = rbrk[er + 1] - rbrk[er];
    const double ur = ((tr - rbrk[er]) + (tr - rbrk[er])) / wr - 1;
    const double halfr = wr * 0.5;
    const double wp = pbrk[ep + 1] - pbrk[ep];
    const double up = ((tp - pbrk[ep]) + (tp - pbrk[ep])) / wp - 1;
    const double halfp = wp * 0.5;
    const int64_t EOr = int64_t(Er) * O, EOp = int64_t(Ep) * O;

    for (int32_t k = 0; k < nblk; ++k) {
      Cx rot[kMaxNl] = {}, trot[kMaxNl] = {}, grot[3][kMaxNl] = {};
      int32_t piece[kMaxNl];
      int32_t L = 0;
      while (L < nl && blocks(k, L) >= 0) {
        piece[L] = blocks(k, L);
        ++L;
      }
      for (int32_t q = 0; q < L; ++q) {
        const int64_t p = piece[q];
        const double* cr = rc + 2 * ((b * P + p) * EOr + int64_t(er) * O);
        Cx Rd{0.0, 0.0};
        const Cx R = mr_fit(cr, O, ur, halfr, want_dt, &Rd);
        const double om = rate(b, p);
        const double arg = om * tr;
        const double c = std::cos(arg);
        const double sg = std::sin(arg);
        rot[q] = Cx{c * R.re - R.im * sg, R.re * sg + c * R.im};
        for (int m = 0; m < 3; ++m) {
          const double* cg = rg + 2 * ((((b * 3 + m) * P) + p) * EOr + int64_t(er) * O);
          const Cx G = mr_clenshaw(cg, O, ur);
          const double kap = tr * drate(b, m, p);
          // R x 1j kap as NumPy multiplies complex numbers, (0 + i kap) with a
          // real part of +0.0: the products by 0.0 stay, because they decide
          // the signed zeros and turn an infinite R into NaN as NumPy does.
          // The time derivative's R x 1j om below is the same product.
          const double a = ((R.re * 0.0) - (kap * R.im)) + G.re;
          const double be = ((R.re * kap) + (R.im * 0.0)) + G.im;
          grot[m][q] = Cx{a * c - be * sg, c * be + a * sg};
        }
        if (want_dt) {
          const double a = Rd.re + ((R.re * 0.0) - (om * R.im));
          const double be = Rd.im + ((R.re * om) + (R.im * 0.0));
          trot[q] = Cx{c * a - be * sg, a * sg + c * be};
        }
      }
      for (int32_t j = 0; j < L; ++j) {
        const int64_t p = piece[j];
        const int64_t mrow = ((b * nblk + k) * nl + j) * nl;  // M[b, k, j, 0]
        Cx mixed{0.0, 0.0}, slope{0.0, 0.0}, tmix{0.0, 0.0};
        Cx gmix[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
        for (int32_t q = 0; q < L; ++q) {
          const double Mr = mix[2 * (mrow + q)], Mi = mix[2 * (mrow + q) + 1];
          const double Sr = dmix[2 * (mrow + q)], Si = dmix[2 * (mrow + q) + 1];
          cmul_acc(mixed, rot[q].re, rot[q].im, Mr, Mi);
          cmul_acc(slope, Sr, Si, rot[q].re, rot[q].im);
          for (int m = 0; m < 3; ++m) cmul_acc(gmix[m], grot[m][q].re, grot[m][q].im, Mr, Mi);
          if (want_dt) cmul_acc(tmix, trot[q].re, trot[q].im, Mr, Mi);
        }
        const double* cp = pc + 2 * ((b * P + p) * EOp + int64_t(ep) * O);
        Cx Pd{0.0, 0.0};
        const Cx Pv = mr_fit(cp, O, up, halfp, want_dt, &Pd);
        const int64_t out = 2 * (b * P + p) * N + 2 * n;
        h[out] = (Pv.re * (1 - w)) + (w * mixed.re);
        h[out + 1] = (Pv.im * (1 - w)) + (w * mixed.im);
        for (int m = 0; m < 3; ++m) {
          const double* cq = pg + 2 * ((((b * 3 + m) * P) + p) * EOp + int64_t(ep) * O);
          const Cx Q = mr_clenshaw(cq, O, up);
          const double d = dchi(b, m);
          const int64_t o = 2 * (((b * 3 + m) * P + p) * N + n);
          dh[o] = (((slope.re * d) + gmix[m].re) * w) + (Q.re * (1 - w));
          dh[o + 1] = (((slope.im * d) + gmix[m].im) * w) + (Q.im * (1 - w));
        }
        if (want_dt) {
          dhdt[out] = ((w * tmix.re) + (Pd.re * (1 - w))) + ((mixed.re - Pv.re) * dw);
          dhdt[out + 1] = ((w * tmix.im) + (Pd.im * (1 - w))) + ((mixed.im - Pv.im) * dw);
        }
      }
    }
  }
};

}  // namespace radiredide::mr
