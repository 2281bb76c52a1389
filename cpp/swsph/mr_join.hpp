#pragma once
// The differentiated inspiral/merger-ringdown join, applied in place to a
// window of h and dh.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace radiredide::mr {

// One work item per (b, p) row: a plain loop over the window's samples with
// every row's base address formed once.
struct JoinKernel {
  int64_t start;
  const double* ramp;  // (B, Nw)
  double* h;           // (B, P, N) real pairs
  const double* hm;    // (B, P, Nw) real pairs
  const double* hmdt;  // (B, P, Nw) real pairs
  const double* dhm;   // (B, 3, P, Nw) real pairs
  const double* dte;   // (B, 3)
  double* dh;          // (B, 3, P, N) real pairs
  const double* dw;    // (B, 3, Nw)
  int64_t P, N, Nw;

  KOKKOS_INLINE_FUNCTION void operator()(const int64_t row) const {
    const int64_t b = row / P, p = row - b * P;
    const double* wr = ramp + b * Nw;
    double* hr = h + 2 * (row * N + start);
    const double* mr = hm + 2 * row * Nw;
    const double* mtr = hmdt + 2 * row * Nw;
    const double* dmr[3];
    double* dhr[3];
    const double* dwr[3];
    double tau[3];
    for (int i = 0; i < 3; ++i) {
      dmr[i] = dhm + 2 * (((b * 3 + i) * P + p) * Nw);
      dhr[i] = dh + 2 * (((b * 3 + i) * P + p) * N + start);
      dwr[i] = dw + (b * 3 + i) * Nw;
      tau[i] = dte[b * 3 + i];
    }
    for (int64_t n = 0; n < Nw; ++n) {
      const double w = wr[n];
      const double v = 1.0 - w;
      const double hre = hr[2 * n], him = hr[2 * n + 1];
      const double mre = mr[2 * n], mim = mr[2 * n + 1];
      const double tre = mtr[2 * n], tim = mtr[2 * n + 1];
      const double diff_re = mre - hre, diff_im = mim - him;
      for (int i = 0; i < 3; ++i) {
        const double g = dwr[i][n];
        double* d = dhr[i] + 2 * n;
        d[0] = ((v * d[0]) + (((tau[i] * tre) + dmr[i][2 * n]) * w)) + (g * diff_re);
        d[1] = ((v * d[1]) + (((tau[i] * tim) + dmr[i][2 * n + 1]) * w)) + (g * diff_im);
      }
      hr[2 * n] = (hre * v) + (mre * w);
      hr[2 * n + 1] = (him * v) + (mim * w);
    }
  }
};

}  // namespace radiredide::mr
