#pragma once
// The symmetrised coefficient-gradient contraction: the Gaussian-process kernel
// rows of every (point, group), then a register-blocked tiled product of the
// rows with the coefficient blocks.
#include "common/lanes.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"
#include "gpr/gpr_math.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace radiredide::mr {

// The kernel rows of one point and group, the lanes of a vector being
// training points: every lane does the scalar sequence of its training point
// (the exponentials one C-library call per value), so any lane count gives
// the same bits.
struct KernelRowArgs {
  double uu[3], um[3], l[3];
  double s;
  double J[3][3];   // J[l][m] of the point
  const double* U;  // training coordinates (n_train, 3)
  double* out;      // rows(b, g, 0, 0); channel ch at ch x n
  int32_t n;
};

// Training points [i, i + lanes of V) (V is double or a lane vector).
template <class V>
RR_INLINE void kernel_rows_at(const KernelRowArgs& a, int32_t i) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  const double sig[3] = {-1.0, 1.0, -1.0};
  V U[3];
  for (int d = 0; d < 3; ++d) {
    double t[L];
    for (int j = 0; j < L; ++j) t[j] = a.U[3 * int64_t(i + j) + d];
    U[d] = RR_LANES_LOAD(V, t);
  }
  V z[3], zm[3];
  for (int d = 0; d < 3; ++d) {
    z[d] = (a.uu[d] - U[d]) / a.l[d];
    zm[d] = (a.um[d] - U[d]) / a.l[d];
  }
  V k, km;
  gpr::se_kernel_pair(z[0], z[1], z[2], zm[0], zm[1], zm[2], k, km);
  const V r0 = ((km * a.s) + k) * 0.5;
  lanes::store(a.out + i, r0);
  V R[3];
  for (int d = 0; d < 3; ++d) {
    const double lam = a.l[d] * a.l[d];
    R[d] = ((((-(a.uu[d] - U[d] * sig[d])) / lam) * km) * a.s + ((-(a.uu[d] - U[d])) / lam) * k) *
           0.5;
  }
  for (int m = 0; m < 3; ++m) {
    const V r = (R[0] * a.J[0][m] + R[1] * a.J[1][m]) + R[2] * a.J[2][m];
    lanes::store(a.out + int64_t(1 + m) * a.n + i, r);
  }
}

template <class V>
RR_INLINE void kernel_rows_with(const KernelRowArgs& a) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  int32_t i = 0;
  for (; i + L <= a.n; i += L) kernel_rows_at<V>(a, i);
  for (; i < a.n; ++i) kernel_rows_at<double>(a, i);
}

struct ContractRowsKernel {
  UView<const double, 2> u;
  UView<const double, 3> jac;
  UView<const double, 2> trainU;
  UView<const double, 1> sign;
  UView<const double, 2> ls;
  UView<double, 4> rows;  // (B, G, 4, n_train)
  int32_t n_train;
  Isa isa;

  KOKKOS_INLINE_FUNCTION void operator()(int64_t b, int64_t g) const {
    if (n_train == 0) return;
    KernelRowArgs a;
    for (int d = 0; d < 3; ++d) {
      a.uu[d] = u(b, d);
      a.l[d] = ls(g, d);
      for (int m = 0; m < 3; ++m) a.J[d][m] = jac(b, d, m);
    }
    a.um[0] = -a.uu[0];
    a.um[1] = a.uu[1];
    a.um[2] = -a.uu[2];
    a.s = sign(g);
    a.U = trainU.data();
    a.out = &rows(b, g, 0, 0);
    a.n = n_train;
    variants::run<Isa::avx512, Isa::avx2, Isa::generic>(
        isa,
        []<Isa I>(const KernelRowArgs& args)
            RR_INLINE_LAMBDA { kernel_rows_with<lanes::vec_t<double, I>>(args); },
        a);
  }
};

// One work item sums two neighbouring column tiles of one group (16 columns;
// a group's last tile alone when its tile count is odd) over batch rows
// [b0, b1).  Each lane performs exactly the scalar sequence of one output:
// block rows r in chunks of 32, each chunk's products (v x weight) added in
// increasing r to a partial sum started from +0.0, the partial then added to
// the column's total (also started from +0.0).  The item runs chunk by chunk.
// It first copies the chunk's block rows of its columns into a small
// contiguous buffer: they lie a whole padded row apart, which crowds them into
// a few cache sets and onto many pages, while the buffer stays in the
// first-level cache for all the item's batch rows.  Then the item's row
// values, (batch row, channel) pairs taken K at a time, are summed from the
// buffer: every weight vector loaded serves K sums and every row value
// broadcast serves all the vectors of both planes; the lanes of a vector are
// columns.  The totals wait in a buffer of the item until its last chunk.
constexpr int32_t kApplyChunk = 32;  // block rows per partial sum

// Batch rows per work item of the apply kernel: items are (column tiles, chunk
// of rows), so that a batch too small for many tiles still spreads over the
// threads.
constexpr int32_t kApplyRowChunk = 24;

// Columns per work item: two column tiles.
constexpr int32_t kApplyWidth = 16;

struct ApplyTileArgs {
  const double* wre;    // block row 0, column c0 of the real plane
  const double* wim;    // the same in the imaginary plane
  int64_t wg;           // block row stride (the padded column count)
  const double* trend;  // trend(0, g, 0, 0)
  int64_t trend_b;      // stride of b in the trend rows (G x 4 x nt_max)
  int64_t trend_ch;     // stride of a channel (nt_max)
  const double* krows;  // kernel rows (0, g, 0, 0)
  int64_t krow_b;       // G x 4 x n_train
  int64_t krow_ch;      // n_train
  int32_t tg, nrows;
  int32_t b0, b1;
  int32_t width;       // columns summed: 8 or 16
  const int64_t* pos;  // output position of each stored column
  int32_t ncols;       // stored columns (the rest is padding)
  double* C;           // (B, P*E*O) real pairs
  double* dC;          // (B, 3, P*E*O) real pairs
  int64_t PEO;
};

// The item's buffers: the chunk's weights as [row][plane][column] and the
// totals as [batch row x 4 + channel][plane][column].
struct ApplyBuffers {
  alignas(64) double w[kApplyChunk * 2 * kApplyWidth];
  alignas(64) double tot[kApplyRowChunk * 4 * 2 * kApplyWidth];
};

// n buffered block rows from w (NV vectors of columns per plane), row values
// src[k][0 .. n - 1].
template <Isa I, class V, int NV, int K>
RR_INLINE void apply_steps(const double* w, const double* const* src, int32_t n, V (&pre)[K][NV],
                           V (&pim)[K][NV]) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  for (int32_t r = 0; r < n; ++r) {
    V wr[NV], wi[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      wr[j] = RR_LANES_LOAD(V, w + 2 * kApplyWidth * r + j * L);
      wi[j] = RR_LANES_LOAD(V, w + 2 * kApplyWidth * r + kApplyWidth + j * L);
    }
#pragma GCC unroll 12
    for (int k = 0; k < K; ++k) {
      const double* v = src[k] + r;  // broadcast inside the multiplies
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) {
        pre[k][j] = lanes::mul_bcast<I>(v, wr[j]) + pre[k][j];
        pim[k][j] = lanes::mul_bcast<I>(v, wi[j]) + pim[k][j];
      }
    }
  }
}

// Block rows [r0, r1) of columns [col, col + NV x lanes) for the K row values
// from the item's pair kb (pair q is batch row b0 + q / 4, channel q % 4),
// added to their totals.  A chunk that holds both trend and kernel rows runs
// the steps twice on the same partial sums, first over its trend rows, then
// over its kernel rows, so the partial sums stay in registers throughout.
template <Isa I, class V, int NV, int K>
RR_INLINE void apply_rows(const ApplyTileArgs& a, ApplyBuffers& buf, int32_t kb, int32_t col,
                          int32_t r0, int32_t r1) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  const double* src[K];
  const auto trend_row = [&](int k) {
    return a.trend + int64_t(a.b0 + (kb + k) / 4) * a.trend_b + ((kb + k) % 4) * a.trend_ch;
  };
  const auto kernel_row = [&](int k) {
    return a.krows + int64_t(a.b0 + (kb + k) / 4) * a.krow_b + ((kb + k) % 4) * a.krow_ch;
  };
  V pre[K][NV], pim[K][NV];
#pragma GCC unroll 12
  for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      pre[k][j] = V{};
      pim[k][j] = V{};
    }
  }
  // Rows below tg multiply the trend rows, the others the kernel rows.
  const int32_t rt = (r1 < a.tg) ? r1 : (r0 > a.tg ? r0 : a.tg);
  if (rt > r0) {
    for (int k = 0; k < K; ++k) src[k] = trend_row(k) + r0;
    apply_steps<I, V, NV, K>(buf.w + col, src, rt - r0, pre, pim);
  }
  if (r1 > rt) {
    for (int k = 0; k < K; ++k) src[k] = kernel_row(k) + (rt - a.tg);
    apply_steps<I, V, NV, K>(buf.w + col + 2 * kApplyWidth * (rt - r0), src, r1 - rt, pre, pim);
  }
  double* tot = buf.tot + 2 * kApplyWidth * kb + col;
#pragma GCC unroll 12
  for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      V tr = RR_LANES_LOAD(V, tot + 2 * kApplyWidth * k + j * L);
      V ti = RR_LANES_LOAD(V, tot + 2 * kApplyWidth * k + kApplyWidth + j * L);
      tr = tr + pre[k][j];
      ti = ti + pim[k][j];
      lanes::store(tot + 2 * kApplyWidth * k + j * L, tr);
      lanes::store(tot + 2 * kApplyWidth * k + kApplyWidth + j * L, ti);
    }
  }
}

// All the item's (batch row, channel) pairs over block rows [r0, r1) of
// columns [col, col + NV x lanes): K at a time, the rest (the pair count is a
// multiple of 4) four and two at a time.
template <Isa I, class V, int NV, int K>
RR_INLINE void apply_pairs(const ApplyTileArgs& a, ApplyBuffers& buf, int32_t col, int32_t r0,
                           int32_t r1) {
  const int32_t n = 4 * (a.b1 - a.b0);
  int32_t kb = 0;
  for (; kb + K <= n; kb += K) apply_rows<I, V, NV, K>(a, buf, kb, col, r0, r1);
  if constexpr (K > 4)
    for (; kb + 4 <= n; kb += 4) apply_rows<I, V, NV, 4>(a, buf, kb, col, r0, r1);
  if constexpr (K % 4 != 0)
    for (; kb + 2 <= n; kb += 2) apply_rows<I, V, NV, 2>(a, buf, kb, col, r0, r1);
}

// Columns are summed NV x lanes at a time: the tiles of a 16-column item with
// K16 row values per step, a lone tile with K8 (when NV x lanes is 16, a lone
// tile takes NV / 2 vectors).
template <Isa I, class V, int NV, int K16, int K8>
RR_INLINE void apply_tile_with(const ApplyTileArgs& a) {
  constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
  constexpr int step = NV * L;
  static_assert(kApplyWidth % step == 0 && (step <= 8 || step == 16), "column steps");
  ApplyBuffers buf;
  const int32_t nb = a.b1 - a.b0;
  for (int32_t i = 0; i < 4 * nb * 2 * kApplyWidth; ++i) buf.tot[i] = 0.0;
  for (int32_t r0 = 0; r0 < a.nrows; r0 += kApplyChunk) {
    const int32_t r1 = (r0 + kApplyChunk < a.nrows) ? r0 + kApplyChunk : a.nrows;
    for (int32_t r = r0; r < r1; ++r) {
      double* w = buf.w + 2 * kApplyWidth * (r - r0);
      if (a.width == kApplyWidth) {
        std::memcpy(w, a.wre + int64_t(r) * a.wg, kApplyWidth * sizeof(double));
        std::memcpy(w + kApplyWidth, a.wim + int64_t(r) * a.wg, kApplyWidth * sizeof(double));
      } else {
        std::memcpy(w, a.wre + int64_t(r) * a.wg, 8 * sizeof(double));
        std::memcpy(w + kApplyWidth, a.wim + int64_t(r) * a.wg, 8 * sizeof(double));
      }
    }
    if (step == 16 && a.width == 8) {
      if constexpr (step == 16) apply_pairs<I, V, NV / 2, K8>(a, buf, 0, r0, r1);
    } else {
      for (int32_t col = 0; col < a.width; col += step)
        apply_pairs<I, V, NV, K16>(a, buf, col, r0, r1);
    }
  }
  // Columns that land side by side (all stored, one piece) are written as
  // interleaved vector pairs, the others one by one.
  bool run = a.ncols == a.width;
  for (int32_t l = 1; run && l < a.ncols; ++l) run = a.pos[l] == a.pos[0] + l;
  for (int32_t bl = 0; bl < nb; ++bl) {
    const int64_t bb = a.b0 + bl;
    for (int ch = 0; ch < 4; ++ch) {
      double* dst = (ch == 0) ? a.C + 2 * (bb * a.PEO) : a.dC + 2 * ((bb * 3 + (ch - 1)) * a.PEO);
      const double* t = buf.tot + 2 * kApplyWidth * (4 * bl + ch);
      if (run) {
        double* d = dst + 2 * a.pos[0];
        for (int32_t c = 0; c < a.width; c += L) {
          const V re = RR_LANES_LOAD(V, t + c);
          const V im = RR_LANES_LOAD(V, t + kApplyWidth + c);
          lanes::store_pairs(d + 2 * c, re, im);
        }
        continue;
      }
      for (int32_t l = 0; l < a.ncols; ++l) {
        dst[2 * a.pos[l]] = t[l];
        dst[2 * a.pos[l] + 1] = t[kApplyWidth + l];
      }
    }
  }
}

// The tile at tier I.  AVX-512's 32 vector registers hold 24 partial sums, 4
// weight vectors, a broadcast row value and a product; AVX2's 16 hold 8
// partial sums, 4 weight vectors, the row value and a product.
struct ApplyTile {
  template <Isa I>
  RR_INLINE void operator()(const ApplyTileArgs& a) const {
    if constexpr (I >= Isa::avx512)
      apply_tile_with<I, lanes::d8, 2, 6, 12>(a);
    else if constexpr (I == Isa::avx2)
      apply_tile_with<I, lanes::d4, 2, 2, 2>(a);
    else
      apply_tile_with<I, lanes::d2, 1, 4, 4>(a);
  }
};

inline void apply_tile(const ApplyTileArgs& a, Isa isa) {
  variants::run<Isa::avx512, Isa::avx2, Isa::generic>(isa, ApplyTile{}, a);
}

struct ContractApplyKernel {
  Kokkos::View<const int32_t*, Kokkos::HostSpace> tile_g, tile_c0;
  UView<const double, 4> trend;  // (B, G, 4, nt_max)
  UView<const double, 4> rows;   // (B, G, 4, n_train)
  UView<const int32_t, 1> nt, nc, np, pofs, pidx;
  UView<const int64_t, 1> bofs;
  const double* re;
  const double* im;
  double* C;   // (B, P*E*O) real pairs
  double* dC;  // (B, 3, P*E*O) real pairs
  int64_t B, PEO;
  int32_t n_train, EO;
  int64_t n_chunks;  // row chunks per tile
  Isa isa;

  // Items are (tile, row chunk).  A tile at an even position of its group
  // also sums the group's next tile, when there is one; a tile at an odd
  // position has nothing left to do.
  KOKKOS_INLINE_FUNCTION void operator()(int64_t t) const {
    const int64_t item = t / n_chunks;
    const int32_t chunk = static_cast<int32_t>(t - item * n_chunks);
    const int32_t g = tile_g(item), c0 = tile_c0(item);
    if (c0 % kApplyWidth != 0) return;
    const int32_t tg = nt(g), cg = nc(g), wg = np(g);
    const int32_t width = (c0 + kApplyWidth <= wg) ? kApplyWidth : 8;
    int64_t pos[kApplyWidth];
    int32_t ncols = 0;
    for (int32_t j = 0; j < width && c0 + j < cg; ++j, ++ncols) {
      const int32_t kcol = c0 + j;
      const int64_t p = pidx(pofs(g) + kcol / EO);
      pos[j] = p * EO + (kcol % EO);
    }
    const int64_t G = int64_t(trend.extent(1));
    const int64_t trend_ch = int64_t(trend.extent(3));
    const int32_t b0 = chunk * kApplyRowChunk;
    const ApplyTileArgs a{
        .wre = re + bofs(g) + c0,
        .wim = im + bofs(g) + c0,
        .wg = wg,
        .trend = trend.data() + int64_t(g) * 4 * trend_ch,
        .trend_b = G * 4 * trend_ch,
        .trend_ch = trend_ch,
        .krows = rows.data() + int64_t(g) * 4 * n_train,
        .krow_b = G * 4 * n_train,
        .krow_ch = n_train,
        .tg = tg,
        .nrows = tg + n_train,
        .b0 = b0,
        .b1 = static_cast<int32_t>((B - b0 < kApplyRowChunk) ? B : b0 + kApplyRowChunk),
        .width = width,
        .pos = pos,
        .ncols = ncols,
        .C = C,
        .dC = dC,
        .PEO = PEO};
    apply_tile(a, isa);
  }
};

}  // namespace radiredide::mr
