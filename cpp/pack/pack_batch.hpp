#pragma once
// The two items of the batched extension-pack builder: building whole rows
// ("pack_batch_rows") and copying them into the ragged flat arrays
// ("pack_batch_compact"), and the order in which a launch deals them out.
#include <Kokkos_Core.hpp>

#include "common/variants.hpp"

#if RR_X86
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "pack/pack_row.hpp"

namespace radiredide {

// The rows 0 .. B-1 in the order the items of a launch over B items take
// them.  The launch gives each of its P threads a contiguous block of
// ceil(B / P) items (the last one shorter) and lets threads that run dry take
// items from the ends of the other blocks.  Ranked by key, largest first, the
// rows are dealt to the blocks back and forth (1, 2, .., P, P, .., 2, 1, 1,
// ..), so that every block starts with a large row, the blocks' totals are
// close and the items left to be taken from their ends are small.  The order
// depends on the keys and P alone: a row is built by the same thread in every
// call with the same inputs.
inline std::vector<int32_t> dealt_order(int32_t B, const auto& key) {
  std::vector<int32_t> ranked(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) ranked[b] = b;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](int32_t a, int32_t b) { return key(a) > key(b); });
  const int64_t P = std::max<int64_t>(1, Kokkos::DefaultExecutionSpace().concurrency());
  const int64_t L = (B + P - 1) / P;
  std::vector<int64_t> filled(static_cast<size_t>(P), 0);
  std::vector<int32_t> order(static_cast<size_t>(B));
  for (int64_t j = 0; j < B; ++j) {
    const int64_t pos = j % P;
    int64_t t = ((j / P) % 2 == 0) ? pos : P - 1 - pos;
    // A full block passes the row on to the next one with room.
    while (filled[t] == std::min<int64_t>(L, std::max<int64_t>(0, B - t * L))) t = (t + 1) % P;
    order[t * L + filled[t]++] = ranked[j];
  }
  return order;
}

// "pack_batch_rows", row b: one whole row, built sequentially on the worker
// thread that takes it.  Nothing is thrown out of the item: an allocation
// failure or any other exception becomes the row's status.
struct PackBatchRowsItem {
  const int32_t* order;
  PackRowRequest shared;
  const double* thetas;
  const double* f_low;
  ExtensionPackRow* rows;
  int32_t* status;

  void operator()(int32_t i) const {
    const int32_t b = order[i];
    PackRowRequest r = shared;
    const int64_t eo = static_cast<int64_t>(shared.E) * shared.O;
    r.tau_coefs = shared.tau_coefs + 2 * b * eo;
    r.J_coefs = shared.J_coefs + 2 * b * eo;
    r.mode_coefs = shared.mode_coefs + 2 * b * static_cast<int64_t>(shared.K) * eo;
    r.q = thetas[3 * static_cast<int64_t>(b)];
    r.chi1z = thetas[3 * static_cast<int64_t>(b) + 1];
    r.chi2z = thetas[3 * static_cast<int64_t>(b) + 2];
    r.f_low = f_low[b];
    try {
      status[b] = pack_one_row(r, rows[b], /*use_kernels=*/false);
    } catch (const std::bad_alloc&) {
      status[b] = kPackNoMemory;
    } catch (...) {
      status[b] = kPackInternal;
    }
  }
};

// n doubles from src to dst with streaming stores: the flat arrays are far
// larger than the caches and are not read again here, so their lines are
// written without first being fetched.  A bitwise copy.
inline void stream_copy(double* dst, const double* src, size_t n) {
#if RR_X86
  if (n != 0 && (reinterpret_cast<uintptr_t>(dst) & 15) != 0) {
    *dst++ = *src++;
    --n;
  }
  size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_stream_pd(dst + i, _mm_loadu_pd(src + i));
  if (i < n) dst[i] = src[i];
#else
  if (n != 0) std::memcpy(dst, src, n * sizeof(double));
#endif
}

// Orders the streaming stores before what follows.
inline void stream_fence() {
#if RR_X86
  _mm_sfence();
#endif
}

// "pack_batch_compact", row b: copy the row's knots and phase spline into
// their slices of the flat arrays and fit its mode splines straight into
// theirs, then release the row's vectors.  An allocation failure of the fit
// becomes the row's status.
struct PackBatchCompactItem {
  const int32_t* order;
  ExtensionPackRow* rows;
  const int64_t* offsets;
  const int64_t* coffsets;
  double* t_knots;
  double* phi_knots;
  double* phi_c;   // (4, Ct)
  double* mode_c;  // (K, 4, Ct) interleaved
  int32_t* status;
  int64_t Ct;
  int32_t K;

  void operator()(int32_t i) const {
    const int32_t b = order[i];
    ExtensionPackRow& row = rows[b];
    const int32_t n = row.C;
    if (n <= 0) return;
    const int64_t o = offsets[b], co = coffsets[b], nc = n - 1;
    stream_copy(t_knots + o, row.t_knots.data(), static_cast<size_t>(n));
    stream_copy(phi_knots + o, row.phi_knots.data(), static_cast<size_t>(n));
    for (int64_t r = 0; r < 4; ++r)
      stream_copy(phi_c + r * Ct + co, row.phi_c.data() + r * nc, static_cast<size_t>(nc));
    for (int64_t k = 0; k < K; ++k)
      for (int64_t r = 0; r < 4; ++r)
        stream_copy(mode_c + 2 * ((k * 4 + r) * Ct + co), row.mode_c.data() + 2 * (k * 4 + r) * nc,
                    static_cast<size_t>(nc) * 2);
    stream_fence();  // the streamed lines are visible before the launch ends
    PackDoubles().swap(row.t_knots);
    std::vector<double>().swap(row.phi_knots);
    PackDoubles().swap(row.phi_c);
    PackComplexVector().swap(row.mode_c);
  }
};

}  // namespace radiredide
