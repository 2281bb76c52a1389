#pragma once
// The kernels of the 4PN weight grids: stage 2 of the weights on one v grid,
// and on rows times sample chunks of a batch, the samples in lanes.  Stage 1
// (mode_coeffs / dmode_coeffs) is formed by the caller, once per parameter
// point.
#include "common/chunking.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"
#include "pack/pn4.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace radiredide::pn4 {

// Writes lane l of slot k to element (k, s + l) of a complex (Slots, n) row.
struct RowSink {
  double* out;
  int64_t n, s;
  int valid;
  RR_INLINE void operator()(int k, int l, double re, double im) const {
    if (l < valid) {
      const int64_t o = 2 * (static_cast<int64_t>(k) * n + s + l);
      out[o] = re;
      out[o + 1] = im;
    }
  }
};

// Stage 2 over samples [s0, s1) of one row, W samples per step (the lanes
// take exactly the scalar operations, so the bits are those of mode_weights /
// dmode_weights at each sample, whatever W).  v is the caller's buffer, read
// in place but possibly misaligned: its samples are loaded bytewise.
template <int W, bool Partials>
RR_INLINE void stage2_span(const double* v, int64_t s0, int64_t s1, const double* table,
                           double* out, int64_t n) {
  int64_t s = s0;
  for (; s + W <= s1; s += W) {
    double vv[W];
    for (int l = 0; l < W; ++l) vv[l] = load_unaligned(v, s + l);
    pn4::eval_weights_to<Partials, W>(vv, table, RowSink{out, n, s, W});
  }
  if (s < s1) {
    double vv[W];
    for (int l = 0; l < W; ++l) vv[l] = load_unaligned(v, s + l < s1 ? s + l : s1 - 1);
    pn4::eval_weights_to<Partials, W>(vv, table, RowSink{out, n, s, static_cast<int>(s1 - s)});
  }
}

// The span at tier isa (common/variants.hpp): eight samples per step with
// AVX-512, whose 32 vector registers hold a slot's sums and the powers of v;
// four with AVX2 and in the generic build.
template <bool Partials>
void stage2_chunk(Isa isa, const double* v, int64_t s0, int64_t s1, const double* table,
                  double* out, int64_t n) {
  variants::run<Isa::avx512, Isa::avx2, Isa::generic>(
      isa,
      []<Isa I>(const double* vv, int64_t a, int64_t b, const double* t, double* o, int64_t m)
          RR_INLINE_LAMBDA {
            stage2_span<(I >= Isa::avx512 ? 8 : 4), Partials>(vv, a, b, t, o, m);
          },
      v, s0, s1, table, out, n);
}

// One v grid, sample i: the span of one sample, one sample per step.
struct WeightsGridKernel {
  UView<const double, 1> v;
  UView<const double, 1> table;
  UView<double, 1> out;  // (8, N) complex as 16 N doubles
  int32_t n;
  KOKKOS_INLINE_FUNCTION void operator()(const int32_t i) const {
    stage2_span<1, false>(v.data(), i, i + 1, table.data(), out.data(), n);
  }
};

// Rows times chunks over a (B, N) v grid; out is (B, Slots, N) complex.
template <int Slots, int TableSize, bool Partials>
struct BatchKernel {
  UView<const double, 2> v;       // (B, N)
  UView<const double, 1> tables;  // B * TableSize
  UView<double, 1> out;           // (B, Slots, N) complex as doubles
  int32_t n, chunks, len;
  Isa isa;
  KOKKOS_INLINE_FUNCTION void operator()(const int32_t i) const {
    const ChunkRange r = chunk_range(i, chunks, len, n);
    if (r.begin == r.end) return;
    const int32_t b = r.row;
    const int64_t start = r.begin, stop = r.end;
    const double* table = tables.data() + static_cast<int64_t>(b) * TableSize;
    const double* vrow = v.data() + static_cast<int64_t>(b) * n;
    double* orow = out.data() + 2 * static_cast<int64_t>(b) * Slots * n;
    stage2_chunk<Partials>(isa, vrow, start, stop, table, orow, n);
  }
};

}  // namespace radiredide::pn4
