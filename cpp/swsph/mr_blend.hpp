#pragma once
// Merger-ringdown blend: (1 - w) h_p + w h_r in complex128, with NumPy's
// complex-times-real products.
#include "common/chunking.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace radiredide::mr {

// The flat (B * P) x N samples are split into contiguous chunks of
// kBlendChunk samples (for_chunk_rows); a static schedule gives every thread
// one run of chunks, and within a chunk each (b, p) row is a plain loop over n.
constexpr int64_t kBlendChunk = 4096;

template <class T>
struct BlendKernel {
  UView<const double, 2> w;
  int64_t r;                 // 0 when one weight row serves every batch row
  UView<const T, 3> hp, hr;  // (B, P, 2N)
  UView<double, 3> out;
  int64_t P, N, total;  // total = B * P * N samples
  KOKKOS_INLINE_FUNCTION void operator()(const int64_t c) const {
    for_chunk_rows(c, kBlendChunk, total, N,
                   [&](int64_t row, int64_t rs, int64_t n_lo, int64_t n_hi)
                       RR_INLINE_LAMBDA { blend_row(row / P, rs, n_lo, n_hi); });
  }

  // Samples [n_lo, n_hi) of the row starting at flat sample rs, of batch row b.
  RR_INLINE void blend_row(int64_t b, int64_t rs, int64_t n_lo, int64_t n_hi) const {
    const double* wrow = &w(b * r, 0);
    const T* p_ = hp.data() + 2 * rs;
    const T* q_ = hr.data() + 2 * rs;
    double* o_ = out.data() + 2 * rs;
    for (int64_t n = n_lo; n < n_hi; ++n) {
      const double wv = wrow[n];
      const double v = 1.0 - wv;
      const double pr = static_cast<double>(p_[2 * n]), pi = static_cast<double>(p_[2 * n + 1]);
      const double rr = static_cast<double>(q_[2 * n]), ri = static_cast<double>(q_[2 * n + 1]);
      // NumPy multiplies a complex by a real as by (w + 0j): the products
      // by 0.0 stay, for the signed zeros and the NaN of an infinite part.
      const double Are = (v * pr) - (pi * 0.0);
      const double Aim = (v * pi) + (pr * 0.0);
      const double Wre = (rr * wv) - (ri * 0.0);
      const double Wim = (ri * wv) + (rr * 0.0);
      o_[2 * n] = Wre + Are;
      o_[2 * n + 1] = Wim + Aim;
    }
  }
};

}  // namespace radiredide::mr
