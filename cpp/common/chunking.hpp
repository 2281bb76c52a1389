#pragma once
// How batched kernels split their work into chunks whose bounds depend on the
// input's shape and the thread count only, never on the schedule: the two
// rules for the number of sample chunks per row, the samples of one chunk, and
// the split of a flat table into contiguous chunks.
#include "common/kokkos_compat.hpp"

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

// The evaluator kernels, mixing pass, hybrid synthesis and assembly take
// sample_chunk_count for the threads that run the launch (see launch_chunked
// in common/launch.hpp); the 4PN batch kernels and the fused stages take
// pn_sample_chunks, at the default execution space's thread count.
inline int32_t pn_sample_chunks(int32_t n_rows, int32_t n_samples) {
  const int threads = compat::default_concurrency();
  return pn_sample_chunk_count(n_samples, n_rows, threads > 0 ? threads : 1);
}

// The samples of one work item of a batch of rows of n samples, each row cut
// into `chunks` chunks of `len` samples (len = chunk_length(n, chunks), the
// last chunk shorter): item i serves row i / chunks and the samples [begin,
// end) of chunk i % chunks, clipped to n (begin = end = n for a chunk past the
// end of its row).
struct ChunkRange {
  int32_t row;
  int64_t begin, end;
};
KOKKOS_INLINE_FUNCTION int64_t chunk_length(int64_t n, int32_t chunks) {
  return (n + chunks - 1) / chunks;
}
KOKKOS_INLINE_FUNCTION ChunkRange chunk_range(int64_t i, int32_t chunks, int64_t len, int64_t n) {
  ChunkRange r;
  r.row = static_cast<int32_t>(i / chunks);
  const int64_t begin = (i % chunks) * len;
  r.end = begin + len < n ? begin + len : n;
  r.begin = begin < n ? begin : n;
  return r;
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
