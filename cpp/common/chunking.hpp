#pragma once
// How batched kernels split rows into sample chunks.
#include <Kokkos_Core.hpp>

#include <cstdint>

namespace radiredide {

// Evaluator kernels, mixing pass and assembly: ceil(N/256) chunks per row,
// clamped to [1, ceil(4 * threads / B)].
inline int32_t sample_chunk_count(int32_t n_samples, int32_t n_rows, int32_t threads) {
  const int32_t t = threads > 1 ? threads : 1;
  const int32_t by_size = n_samples > 0 ? (n_samples - 1) / 256 + 1 : 1;
  const int32_t want = by_size > 1 ? by_size : 1;
  if (n_rows <= 0) return 1;
  const int64_t cap = (4 * static_cast<int64_t>(t) + n_rows - 1) / n_rows;
  const int64_t c = want < cap ? want : cap;
  return static_cast<int32_t>(c > 1 ? c : 1);
}

// The 4PN batch kernels: max(1, min(ceil(8 * threads / B), ceil(N/4))).
inline int32_t pn_sample_chunk_count(int32_t n_samples, int32_t n_rows, int32_t threads) {
  if (n_rows <= 0) return 1;
  const int64_t by_threads = (8 * static_cast<int64_t>(threads) + n_rows - 1) / n_rows;
  const int64_t by_size = n_samples > 0 ? (static_cast<int64_t>(n_samples) + 3) / 4 : 0;
  const int64_t c = by_threads < by_size ? by_threads : by_size;
  return static_cast<int32_t>(c > 1 ? c : 1);
}

// Kernels over a flat (rows, width) table of `total` elements, split into
// contiguous chunks of `chunk` elements (a static schedule gives every thread
// one run of chunks): chunk c covers the flat range [c * chunk, c * chunk +
// chunk) clipped to total, and f(r, rs, lo, hi) runs for every row r it
// touches, in ascending order, with rs = r * width the row's first element
// and [lo, hi) the row's columns inside the chunk (never empty).
template <class F>
KOKKOS_INLINE_FUNCTION void for_chunk_rows(const int64_t c, const int64_t chunk,
                                           const int64_t total, const int64_t width, const F& f) {
  const int64_t f0 = c * chunk;
  const int64_t f1 = (f0 + chunk < total) ? f0 + chunk : total;
  for (int64_t r = f0 / width; r * width < f1; ++r) {
    const int64_t rs = r * width;
    const int64_t lo = (f0 > rs) ? f0 - rs : 0;
    const int64_t hi = (f1 - rs < width) ? f1 - rs : width;
    f(r, rs, lo, hi);
  }
}

}  // namespace radiredide
