#pragma once
// Kernels of the time-grid glue: the start-time stencil and solve, the span
// packing's bounds, gather and tail, and the row scatter's two passes.  The
// entry points in glue.cpp check the arguments, stage the buffers and launch
// them on the default space and on Serial.
#include "common/chunking.hpp"
#include "common/constants.hpp"
#include "common/interp.hpp"
#include "common/lanes.hpp"
#include "common/search.hpp"
#include "common/staging.hpp"

#include <Kokkos_Core.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace radiredide::glue {

// ------------------------------------------------------------------ fmin_starts

constexpr double kFreqExponent = 1.5;
constexpr double kReachFactor = 1.000000000001;

// The (B, S) node tables are computed over contiguous chunks of their flat
// index (a static schedule gives every thread one run of chunks); node (b, j)
// reads block kidx[j] of row b through plain pointers.
constexpr int64_t kFminChunk = 256;

// Node (b, j) reads two scattered blocks of O coefficients, and its pow call
// leaves the core little room to run ahead to the next node's loads: the
// blocks of the node kFminAhead places further on are prefetched, so their
// lines arrive while the pow calls in between run.  A prefetch is only a
// hint; it changes no value.
constexpr int64_t kFminAhead = 16;

// Rows r[0] ... r[W - 1] of a W x W block become its columns: afterwards
// r[c][l] is the old r[l][c].  Only moves elements.
template <class V>
RR_INLINE void transpose_block(V* r) {
  constexpr int W = lanes::width<V>;
  if constexpr (W == 8) {
    V u[8], w[8];
#pragma GCC unroll 8
    for (int a = 0; a < 4; ++a) {
      u[2 * a] = __builtin_shufflevector(r[2 * a], r[2 * a + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      u[2 * a + 1] = __builtin_shufflevector(r[2 * a], r[2 * a + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
// u[2a + p]: rows 2a, 2a + 1 at c = p, p + 2, p + 4, p + 6.
#pragma GCC unroll 8
    for (int b = 0; b < 2; ++b)
#pragma GCC unroll 8
      for (int p = 0; p < 2; ++p) {
        const V& lo = u[4 * b + p];
        const V& hi = u[4 * b + 2 + p];
        w[4 * b + 2 * p] = __builtin_shufflevector(lo, hi, 0, 1, 8, 9, 4, 5, 12, 13);
        w[4 * b + 2 * p + 1] = __builtin_shufflevector(lo, hi, 2, 3, 10, 11, 6, 7, 14, 15);
      }
// w[4b + 2p + q]: rows 4b ... 4b + 3 at c = p + 2q, then at c = p + 2q + 4.
#pragma GCC unroll 8
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 8
      for (int q = 0; q < 2; ++q) {
        const V& lo = w[2 * p + q];
        const V& hi = w[4 + 2 * p + q];
        r[p + 2 * q] = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11);
        r[p + 2 * q + 4] = __builtin_shufflevector(lo, hi, 4, 5, 6, 7, 12, 13, 14, 15);
      }
  } else if constexpr (W == 4) {
    V u[4];
#pragma GCC unroll 8
    for (int a = 0; a < 2; ++a) {
      u[2 * a] = __builtin_shufflevector(r[2 * a], r[2 * a + 1], 0, 4, 2, 6);
      u[2 * a + 1] = __builtin_shufflevector(r[2 * a], r[2 * a + 1], 1, 5, 3, 7);
    }
#pragma GCC unroll 8
    for (int p = 0; p < 2; ++p) {
      r[p] = __builtin_shufflevector(u[p], u[2 + p], 0, 1, 4, 5);
      r[p + 2] = __builtin_shufflevector(u[p], u[2 + p], 2, 3, 6, 7);
    }
  } else {
    static_assert(W == 2, "lane vectors of 2, 4 or 8 doubles");
    const V r0 = r[0];
    r[0] = __builtin_shufflevector(r0, r[1], 0, 2);
    r[1] = __builtin_shufflevector(r0, r[1], 1, 3);
  }
}

// Nodes (b, j) ... (b, j + W - 1) of one row are contracted side by side as
// the W lanes of V: lane l runs node j + l's two sums, over c in ascending
// order with the product formed first.  W coefficients of the W nodes are
// loaded as rows and turned into columns; the last O mod W are gathered one by
// one.  With V = double (one lane) every coefficient takes that last loop: the
// one-node path of the row tails.  The frequencies are then taken lane by
// lane, one pow call each.
template <class V>
RR_INLINE void fmin_nodes(const double* ct, const double* cx, const int32_t* kidx, const double* v,
                          int32_t o, int64_t e, int64_t b, int64_t j, double* tg, double* fq) {
  constexpr int W = lanes::width<V>;
  const double* pt[W];
  const double* px[W];
  const double* pv = v + j * o;  // row l of the W nodes' weights at pv + l * o
#pragma GCC unroll 8
  for (int l = 0; l < W; ++l) {
    const int64_t blk = (b * e + kidx[j + l]) * o;
    pt[l] = ct + blk;
    px[l] = cx + blk;
  }
  V st{};
  V sx{};
  int32_t c = 0;
  if constexpr (W > 1) {
#pragma GCC unroll 8
    for (; c + W <= o; c += W) {
      V w[W], a[W];
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) w[l] = RR_LANES_LOAD(V, pv + l * o + c);
      transpose_block(w);
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) a[l] = RR_LANES_LOAD(V, pt[l] + c);
      transpose_block(a);
#pragma GCC unroll 8
      for (int q = 0; q < W; ++q) st = st + w[q] * a[q];
#pragma GCC unroll 8
      for (int l = 0; l < W; ++l) a[l] = RR_LANES_LOAD(V, px[l] + c);
      transpose_block(a);
#pragma GCC unroll 8
      for (int q = 0; q < W; ++q) sx = sx + w[q] * a[q];
    }
  }
#pragma GCC unroll 8
  for (; c < o; ++c) {
    V w, a, x;
#pragma GCC unroll 8
    for (int l = 0; l < W; ++l) {
      lanes::set_lane(w, l, pv[l * o + c]);
      lanes::set_lane(a, l, pt[l][c]);
      lanes::set_lane(x, l, px[l][c]);
    }
    st = st + w * a;
    sx = sx + w * x;
  }
  lanes::store(tg, st);
#pragma GCC unroll 8
  for (int l = 0; l < W; ++l) {
    const double s = lanes::lane(sx, l);
    const double m = (s > kXFloor) ? s : kXFloor;
    fq[l] = std::pow(m, kFreqExponent) / kPi;
  }
}

struct FminStencil {
  UView<const double, 3> c_tau, c_x;
  UView<const int32_t, 1> kidx;
  UView<const double, 2> v;
  UView<double, 2> taug, f22;
  int32_t o, s;
  int64_t e, total;  // e: blocks per row; total = B * S
  Isa isa = Isa::generic;

  // The first and last coefficient: both lines of a block of up to eight.
  // (A loop of prefetches would be deleted as a loop without effects.)
  RR_INLINE void prefetch_block(const double* p) const {
    __builtin_prefetch(p);
    __builtin_prefetch(p + (o - 1));
  }

  // Prefetches the blocks of node (ba, ja) and steps it on by one node.
  RR_INLINE void prefetch_node(int64_t& ba, int64_t& ja) const {
    const int64_t ablk = (ba * e + kidx(ja)) * o;
    prefetch_block(c_tau.data() + ablk);
    prefetch_block(c_x.data() + ablk);
    if (++ja == s) {
      ja = 0;
      ++ba;
    }
  }

  template <class V>
  RR_INLINE void chunk(const int64_t ck) const {
    constexpr int W = lanes::width<V>;
    const int64_t f0 = ck * kFminChunk;
    const int64_t f1 = (f0 + kFminChunk < total) ? f0 + kFminChunk : total;
    int64_t b = f0 / s;
    int64_t j = f0 - b * s;
    double* tg = taug.data();
    double* fq = f22.data();
    // The node kFminAhead places on; past the chunk's end it is the next
    // chunk's, which a static schedule mostly gives to the same thread.
    const int64_t fa0 = (f0 + kFminAhead < total) ? f0 + kFminAhead : total;
    int64_t ba = fa0 / s;
    int64_t ja = fa0 - ba * s;
    int64_t f = f0;
    while (f < f1) {
      if (f + W <= f1 && j + W <= s) {
        for (int l = 0; l < W; ++l)
          if (f + l + kFminAhead < total) prefetch_node(ba, ja);
        fmin_nodes<V>(c_tau.data(), c_x.data(), kidx.data(), v.data(), o, e, b, j, tg + f, fq + f);
        f += W;
        j += W;
      } else {
        if (f + kFminAhead < total) prefetch_node(ba, ja);
        fmin_nodes<double>(c_tau.data(), c_x.data(), kidx.data(), v.data(), o, e, b, j, tg + f,
                           fq + f);
        ++f;
        ++j;
      }
      if (j == s) {
        j = 0;
        ++b;
      }
    }
  }

  void operator()(const int64_t ck) const;
};

inline void FminStencil::operator()(const int64_t ck) const {
  variants::run<Isa::avx512, Isa::avx2, Isa::generic>(
      isa,
      []<Isa I>(const FminStencil& k, int64_t c)
          RR_INLINE_LAMBDA { k.chunk<lanes::vec_t<double, I>>(c); },
      *this, ck);
}

struct FminSolve {
  UView<const double, 2> taug, f22;
  UView<const double, 1> f_min;
  UView<double, 1> starts, f22_first;
  UView<uint8_t, 1> low_flag;
  int32_t s;

  KOKKOS_INLINE_FUNCTION void operator()(const int32_t b) const {
    const double first = f22(b, 0);
    f22_first(b) = first;
    const double reach = f_min(b) * kReachFactor;
    low_flag(b) = (first > reach) ? uint8_t(1) : uint8_t(0);
    starts(b) = interp_scalar(f_min(b), &f22(b, 0), &taug(b, 0), s);
  }
};

// ------------------------------------------------------------------ span_pack

struct SpanBounds {
  UView<const double, 2> t_geo;
  UView<const double, 1> tau0;
  UView<int32_t, 1> n0, n1;
  double mr_hi, tol;
  int32_t n;

  KOKKOS_INLINE_FUNCTION void operator()(const int32_t b) const {
    const double* t = &t_geo(b, 0);
    // A NaN bound gives first = 0 and end = n: the whole row.
    const int32_t first = search::lower_bound(t, n, tau0(b) - tol);
    const int32_t end = search::upper_bound(t, n, tol + mr_hi);
    n0(b) = first;
    n1(b) = (end > first + 1) ? end : first + 1;
  }
};

// Gather and clip over the flat (B, J) tables, split into contiguous chunks
// (a static schedule gives every thread one run of them).  Within a row,
// column j reads sample n0 + j up to the row's last in-window sample and
// repeats that sample after it.
constexpr int64_t kSpanChunkElements = 8192;

struct SpanGather {
  UView<const double, 2> t_geo;
  UView<const double, 1> tau0;
  UView<const int32_t, 1> n0, n1;
  UView<double, 2> tg_pack, t_eval;
  double mr_hi;
  int32_t n, J;
  int64_t total;

  KOKKOS_INLINE_FUNCTION void operator()(const int64_t c) const {
    for_chunk_rows(c, kSpanChunkElements, total, J,
                   [this](int64_t b, int64_t rs, int64_t j0, int64_t j1) RR_INLINE_LAMBDA {
                     const int32_t last = (n1(b) - 1 >= n - 1) ? n - 1 : n1(b) - 1;
                     // Columns j with n0 + j < last read sample n0 + j (64-bit: n0 + j can
                     // pass 2^31 for a narrow row of a wide pack).
                     int64_t split = int64_t(last) - n0(b);
                     split = (split < j0) ? j0 : (split > j1 ? j1 : split);
                     const double* row = &t_geo(b, 0);
                     const int64_t first = n0(b);
                     const double t0 = tau0(b);
                     const double hi = mr_hi;
                     double* pk = tg_pack.data() + rs;
                     double* ev = t_eval.data() + rs;
                     for (int64_t j = j0; j < split; ++j) {
                       const double t = row[first + j];
                       pk[j] = t;
                       const double a = (t > t0) ? t : t0;
                       ev[j] = (a < hi) ? a : hi;
                     }
                     if (split < j1) {
                       const double t = row[last];
                       const double a = (t > t0) ? t : t0;
                       const double e = (a < hi) ? a : hi;
                       for (int64_t j = split; j < j1; ++j) {
                         pk[j] = t;
                         ev[j] = e;
                       }
                     }
                   });
  }
};

// The tail over the flat (B, J - i0) table, in the gather's chunks.
struct SpanTail {
  UView<const double, 2> t_eval;
  UView<double, 2> tail;
  double mr_lo, mr_hi;
  int32_t i0, width;
  int64_t total;  // B * width

  KOKKOS_INLINE_FUNCTION void operator()(const int64_t c) const {
    const int64_t J = t_eval.extent(1);
    for_chunk_rows(c, kSpanChunkElements, total, width,
                   [this, J](int64_t b, int64_t rs, int64_t k0, int64_t k1) RR_INLINE_LAMBDA {
                     const double* src = t_eval.data() + b * J + i0;
                     double* dst = tail.data() + rs;
                     for (int64_t k = k0; k < k1; ++k) {
                       const double v = src[k];
                       const double a = (v > mr_lo) ? v : mr_lo;
                       dst[k] = (a < mr_hi) ? a : mr_hi;
                     }
                   });
  }
};

// ------------------------------------------------------------------ scatter_rows

// The scatter only moves elements, as opaque words of the element's size: byte
// copies and zero fills with no arithmetic, so NaN payloads, -0.0 and
// subnormals arrive bit for bit.
struct Word128 {
  double lo, hi;
};
// The word of an element of Size bytes (1, 4, 8 or 16).
template <std::size_t Size>
using word_of = std::conditional_t<
    Size == 1, uint8_t,
    std::conditional_t<Size == 4, float, std::conditional_t<Size == 8, double, Word128>>>;

// Grid indices [lo, hi) that row b's packed columns col, col + 1, ... land on:
// columns j < min(J, n1 - n0) at grid index n0 + j inside [0, N).  The window
// arithmetic is 64-bit, so no n0/n1 values can wrap it.  Empty: lo == hi.
struct ScatterWindow {
  int64_t lo, hi, col;
};

KOKKOS_INLINE_FUNCTION ScatterWindow scatter_window(const int64_t s, const int64_t e,
                                                    const int64_t J, const int64_t N) {
  const int64_t w = e - s;
  const int64_t count = (w < J) ? w : J;
  const int64_t j_lo = (s < 0) ? -s : 0;
  const int64_t j_hi = (N - s < count) ? N - s : count;
  if (j_hi <= j_lo) return {0, 0, 0};
  return {s + j_lo, s + j_hi, j_lo};
}

// Both passes split the flat result (B * L * N elements) into the same chunks
// of kScatterChunkBytes, and a static schedule hands every thread one
// contiguous run of chunks: each thread writes (and, in a fresh result, first
// touches) the same pages in both passes.
constexpr int64_t kScatterChunkBytes = int64_t(64) << 10;

// A result of at least this many bytes is allocated zero-filled by NumPy (as
// np.zeros does): the C library then maps fresh zero pages, and only the
// pages that the scatter pass writes are ever touched.  Smaller results come
// from the heap, where a zero-filled allocation is a serial fill, and get the
// gaps filled in parallel by the zero pass instead; so do results from the
// module's cache of result mappings, whose pages are already there.
constexpr int64_t kScatterZeroAllocBytes = int64_t(32) << 20;

// The work of one chunk of a result whose pages are not yet in memory, in
// chunks of one whose pages are: each write faults a page in, and on some
// virtual machines that costs a hundred times the writes themselves.  A result
// from the cache of result mappings is in memory; a fresh one (the caller
// keeps earlier results alive) is not.  The two are learnt apart, so that the
// team that shares a fresh result's faults is not woken for a resident one.
constexpr int64_t kFreshChunkWork = 64;

struct ScatterChunks {
  int64_t total;  // B * L * N
  int64_t chunk;  // elements per chunk
  int64_t count() const { return (total + chunk - 1) / chunk; }
};

// The rows that chunk c of the flat result touches, with their windows: each
// pass visits them in the same order and keeps to the chunk's range [f0, f1).
struct ScatterChunkRows {
  UView<const int32_t, 1> n0, n1;
  int32_t J, N, L;
  int64_t total, chunk;

  // f(f0, f1, rs, r, win) for row r, whose first element is rs = r * N, with
  // [f0, f1) the part of the chunk's range inside the row.
  template <class F>
  KOKKOS_INLINE_FUNCTION void rows(const int64_t c, const F& f) const {
    for_chunk_rows(c, chunk, total, N,
                   [this, &f](int64_t r, int64_t rs, int64_t lo, int64_t hi) RR_INLINE_LAMBDA {
                     f(rs + lo, rs + hi, rs, r, scatter_window(n0(r / L), n1(r / L), J, N));
                   });
  }
};

// Zero pass: every result element outside its row's window.  The scatter
// pass writes the window, so each element is written once by the two passes.
template <class W>
struct ScatterZero {
  ScatterChunkRows chunks;
  UView<W, 3> out;

  KOKKOS_INLINE_FUNCTION void operator()(const int64_t c) const {
    W* base = out.data();
    const int64_t N = chunks.N;
    chunks.rows(c, [base, N](int64_t f0, int64_t f1, int64_t rs, int64_t, ScatterWindow win) {
      // [rs, rs + lo) and [rs + hi, rs + N), clipped to [f0, f1); an empty
      // window (lo == hi == 0) leaves the whole row to the second range.
      const int64_t g[2][2] = {{rs, rs + win.lo}, {rs + win.hi, rs + N}};
      for (const auto& gap : g) {
        const int64_t a = (gap[0] > f0) ? gap[0] : f0;
        const int64_t e = (gap[1] < f1) ? gap[1] : f1;
        if (e > a) std::memset(static_cast<void*>(base + a), 0, std::size_t(e - a) * sizeof(W));
      }
    });
  }
};

// Scatter pass: the window of every row, as one byte copy per row and chunk.
template <class W>
struct ScatterRows {
  ScatterChunkRows chunks;
  UView<W, 3> out;
  UView<const W, 3> rows;

  KOKKOS_INLINE_FUNCTION void operator()(const int64_t c) const {
    W* base = out.data();
    const W* src0 = rows.data();
    const int64_t J = chunks.J;
    chunks.rows(c,
                [base, src0, J](int64_t f0, int64_t f1, int64_t rs, int64_t r, ScatterWindow win) {
                  const int64_t a = (rs + win.lo > f0) ? rs + win.lo : f0;
                  const int64_t e = (rs + win.hi < f1) ? rs + win.hi : f1;
                  if (e > a) {
                    const W* src = src0 + r * J + win.col + (a - (rs + win.lo));
                    std::memcpy(static_cast<void*>(base + a), static_cast<const void*>(src),
                                std::size_t(e - a) * sizeof(W));
                  }
                });
  }
};

}  // namespace radiredide::glue
