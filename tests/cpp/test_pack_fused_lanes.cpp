// Every tier of the fused stages' lane paths gives the bits of the scalar
// formulas (4PN weights, squared amplitudes, window scan) or of the generic
// variant (pieces, blend, dc grid), including chunks whose ends do not fill a
// vector and the fit orders with and without a fixed-order body.
#include "pack/fused_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace radiredide;
using namespace radiredide::fused;

namespace {

constexpr Isa kTiers[] = {Isa::generic, Isa::avx2, Isa::avx512, Isa::avx512vl};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> table_of(double q, double c1, double c2) {
  std::vector<double> t(kModeCoeffCount);
  mode_coeffs(q, c1, c2, t.data());
  return t;
}

// run(isa) at every tier the processor runs gives the bits of `ref`.
template <class Run>
void expect_tiers(const std::vector<double>& ref, const Run& run, const char* what) {
  for (Isa isa : kTiers) {
    if (!runs(isa)) continue;
    EXPECT_TRUE(same_bits(ref, run(isa))) << what << " tier " << int(isa);
  }
}

template <class T>
V1<const T> view(const std::vector<T>& v) {
  return V1<const T>(v.data(), v.size());
}

}  // namespace

TEST(FusedLanes, WeightsBlockTiersMatchModeWeights) {
  const std::vector<double> t = table_of(2.0, 0.4, -0.3);
  double v[kWeightsBlock];
  for (int l = 0; l < kWeightsBlock; ++l) v[l] = 0.08 + 0.021 * l;
  const int64_t N = 40, n0 = 7;
  for (int valid : {1, 3, 4, 5, 15, 16}) {
    std::vector<double> ref(2 * kModeSlots * N, -7.0);
    for (int l = 0; l < valid; ++l) {
      double re[kModeSlots], im[kModeSlots];
      mode_weights(v[l], t.data(), re, im);
      for (int s = 0; s < kModeSlots; ++s) {
        ref[2 * (s * N + n0 + l)] = re[s];
        ref[2 * (s * N + n0 + l) + 1] = im[s];
      }
    }
    expect_tiers(ref, [&](Isa isa) {
      std::vector<double> W(ref.size(), -7.0);
      weights_block(v, valid, t.data(), W.data(), N, n0, isa);
      return W;
    }, "weights_block");
  }
}

// Squares re * re + im * im of the used slots, their range and the unsafe
// flags; a NaN sample marks every used slot unsafe.
TEST(FusedLanes, MagnitudeChunkTiersMatchSquares) {
  const std::vector<double> t = table_of(3.0, -0.5, 0.2);
  const int32_t N = 45, n0 = 3, n1 = 42;
  const uint32_t used = 0b10110101;
  const MagPlanes planes(used, N);
  for (bool with_nan : {false, true}) {
    std::vector<double> v(N);
    for (int32_t n = 0; n < N; ++n) v[n] = 0.1 + 0.007 * n;
    if (with_nan) v[20] = std::numeric_limits<double>::quiet_NaN();
    auto run = [&](Isa isa) {
      std::vector<double> mag(8 * N, -7.0), range(16);
      unsigned char unsafe[8] = {};
      magnitude_chunk(v.data(), n0, n1, t.data(), used, mag.data(), planes.at, unsafe,
                      range.data(), isa);
      for (int s = 0; s < 8; ++s) mag.push_back(unsafe[s]);
      mag.insert(mag.end(), range.begin(), range.end());
      return mag;
    };
    const std::vector<double> ref = run(Isa::generic);
    expect_tiers(ref, run, with_nan ? "magnitude_chunk with NaN" : "magnitude_chunk");
    for (int s = 0; s < kModeSlots; ++s) {
      if (!(used & (1u << s))) continue;
      EXPECT_EQ(ref[8 * N + s], with_nan ? 1.0 : 0.0) << s;
      if (with_nan) continue;
      double lo = INFINITY, hi = -INFINITY;
      for (int32_t n = n0; n < n1; ++n) {
        double re[kModeSlots], im[kModeSlots];
        mode_weights(v[n], t.data(), re, im);
        const double q = re[s] * re[s] + im[s] * im[s];
        EXPECT_EQ(std::memcmp(&q, &ref[planes.at[s] + n], 8), 0) << s << " " << n;
        lo = q < lo ? q : lo;
        hi = q > hi ? q : hi;
      }
      EXPECT_EQ(ref[8 * N + 8 + 2 * s], lo);
      EXPECT_EQ(ref[8 * N + 8 + 2 * s + 1], hi);
    }
  }
}

TEST(FusedLanes, WindowScanTiersMatchLoop) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  for (int32_t N : {0, 5, 8, 37}) {
    std::vector<double> q(N);
    for (auto& x : q) x = ud(rng);
    if (N > 4) q[4] = 0.4;  // on the band's edge
    std::vector<int32_t> want;
    int32_t below = 0;
    for (int32_t n = 0; n < N; ++n) {
      if (q[n] < 0.25) ++below;
      else if (q[n] <= 0.4) want.push_back(n);
    }
    for (Isa isa : {Isa::generic, Isa::avx2}) {
      if (!runs(isa)) continue;
      std::vector<int32_t> idx(N + 1, -1);
      int32_t under = -1;
      const int32_t c = window_scan(q.data(), N, 0.25, 0.4, idx.data(), under, isa);
      idx.resize(c);
      EXPECT_EQ(idx, want) << N << " tier " << int(isa);
      EXPECT_EQ(under, below) << N << " tier " << int(isa);
    }
  }
}

namespace {

// blend_project's inputs for two rows: pieces of order O on E elements, four
// modes (direct alone, blended, zero median, and blended on another slot).
struct BlendFixture {
  int32_t B = 2, R = 5, E = 6, O, N = 23, K = 4;
  std::vector<double> craw, ucoord, tables, phase, vD, pvR, calR, stw, p2s, med, vR;
  std::vector<int32_t> elem, modes{0, 2, 0, 2, 3, -1, 3, 1, 2, 4, 7, 3, 4, 3, 5, 2};
  std::vector<int64_t> i0;
  BlendInputs in;

  explicit BlendFixture(int32_t order) : O(order) {
    std::mt19937_64 rng(order);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(-1.0, 1.0);
    for (int32_t b = 0; b < B; ++b)
      for (int32_t r = 0; r < R; ++r)
        for (int32_t e = 0; e < E; ++e)
          for (int32_t o = 0; o < O; ++o) {
            const double scale = (r == 1 ? 1e-3 : 1.0) * std::pow(0.5, o);
            craw.push_back(nd(rng) * scale + (r == 1 && o == 0 ? 0.055 : 0.0));
            craw.push_back(nd(rng) * scale);
          }
    for (int32_t n = 0; n < N; ++n) {
      elem.push_back(static_cast<int32_t>(n * E / N));
      ucoord.push_back(ud(rng));
    }
    for (int32_t b = 0; b < B; ++b) {
      const std::vector<double> t = table_of(1.5 + b, 0.3 - 0.5 * b, 0.1);
      tables.insert(tables.end(), t.begin(), t.end());
    }
    for (int32_t k = 0; k < K; ++k) {
      double re, im;
      phase_factor(modes[4 * k + 3], re, im);
      phase.push_back(re);
      phase.push_back(im);
      calR.push_back(1.0 + k);
    }
    for (int32_t i = 0; i < B * K; ++i) {
      vD.push_back(0.5 + 0.1 * i);
      pvR.push_back(0.02 + 0.01 * i);
      med.push_back(i % K == 2 ? 0.0 : 0.3 + 0.05 * i);
      vR.push_back(0.04 + 0.01 * i);
    }
    in = BlendInputs{B, R, E, O, N, K, 1, 1, 0, 1, view(craw), view(elem), view(ucoord),
                     view(tables), view(phase), view(modes), view(vD), view(pvR), view(calR),
                     view(i0), view(stw), view(p2s)};
  }
};

// Rows cut into the chunks [0, 11), [11, 22), [22, 23).
template <class F>
void for_chunks(const BlendFixture& f, const F& chunk) {
  for (int32_t b = 0; b < f.B; ++b)
    for (int32_t n0 = 0; n0 < f.N; n0 += 11) chunk(b, n0, n0 + 11 < f.N ? n0 + 11 : f.N);
}

}  // namespace

TEST(FusedLanes, PiecesAndBlendTiersMatchGeneric) {
  for (int32_t O : {8, 12, 25, 5}) {
    const BlendFixture f(O);
    const size_t BN = static_cast<size_t>(f.B) * f.N;
    auto pieces = [&](Isa isa) {
      std::vector<double> out((1 + 16) * BN, -7.0);
      for_chunks(f, [&](int32_t b, int32_t n0, int32_t n1) {
        pieces_chunk(f.in, out.data(), out.data() + BN, b, n0, n1, isa);
      });
      return out;
    };
    const std::vector<double> pw = pieces(Isa::generic);
    for (double x : pw) ASSERT_TRUE(std::isfinite(x) && x != -7.0) << O;
    expect_tiers(pw, pieces, "pieces_chunk");

    auto blend = [&](Isa isa) {
      std::vector<double> out(2 * BN * f.K, -7.0);
      for_chunks(f, [&](int32_t b, int32_t n0, int32_t n1) {
        blend_chunk(f.in, pw.data() + BN, f.med.data(), f.vR.data(), out.data(), b, n0, n1, isa);
      });
      return out;
    };
    const std::vector<double> bl = blend(Isa::generic);
    for (double x : bl) ASSERT_TRUE(std::isfinite(x) && x != -7.0) << O;
    expect_tiers(bl, blend, "blend_chunk");
  }
}

TEST(FusedLanes, DcGridTiersMatchGeneric) {
  const int32_t B = 2, G = 12, N = 23, K = 3;
  std::mt19937_64 rng(9);
  std::normal_distribution<double> nd;
  std::vector<double> vals(2 * B * G * N), v(B * N), dv(3 * B * N), W(B * K), dW(3 * B * K);
  for (auto& x : vals) x = nd(rng);
  for (int32_t i = 0; i < B * N; ++i) v[i] = 0.2 + 0.2 * (i % N) / N + 0.01 * (i / N);
  for (auto& x : dv) x = 0.01 * nd(rng);
  for (auto& x : W) x = 0.5 + 0.1 * nd(rng);
  for (auto& x : dW) x = nd(rng);
  std::vector<double> tables, dtables(static_cast<size_t>(B) * kDModeCoeffCount), phase;
  for (int32_t b = 0; b < B; ++b) {
    const std::vector<double> t = table_of(1.7 + b, -0.2, 0.3 * b);
    tables.insert(tables.end(), t.begin(), t.end());
    dmode_coeffs(1.7 + b, -0.2, 0.3 * b, dtables.data() + b * kDModeCoeffCount);
  }
  const std::vector<int32_t> modes{0, 4, 0, 4, -1, 2, 8, -1, 7};  // (dIdx, rIdx, pnIdx)
  for (int32_t k = 0; k < K; ++k) {
    double re, im;
    phase_factor(k + 1, re, im);
    phase.push_back(re);
    phase.push_back(im);
  }
  auto run = [&](Isa isa) {
    std::vector<double> out(2 * 3 * static_cast<size_t>(B) * K * N, -7.0);
    const DcGridKernel kern{.split = ChunkSplit{3, 11, N},
                            .G = G,
                            .N = N,
                            .K = K,
                            .vals = view(vals),
                            .v = view(v),
                            .dv = view(dv),
                            .tables = view(tables),
                            .dtables = view(dtables),
                            .modes = view(modes),
                            .phase = view(phase),
                            .W = view(W),
                            .dW = view(dW),
                            .out = V1<double>(out.data(), out.size()),
                            .isa = isa};
    for (int64_t i = 0; i < 3 * B; ++i) kern(i);
    return out;
  };
  const std::vector<double> ref = run(Isa::generic);
  for (double x : ref) ASSERT_TRUE(std::isfinite(x) && x != -7.0);
  expect_tiers(ref, run, "dc grid");
}
