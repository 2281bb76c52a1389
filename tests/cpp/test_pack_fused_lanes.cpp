// Every tier of the fused stages' lane paths gives the bits of the scalar
// formulas (4PN weights, squared amplitudes, window scan, pieces, blend, dc
// grid), including chunks whose ends do not fill a vector and the fit orders
// with and without a fixed-order body.
#include "common/chebyshev.hpp"
#include "pack/fused_kernels.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace radiredide;
using namespace radiredide::fused;

namespace {

// Fills one kModeCoeffCount-long coefficient table from the three parameters through mode_coeffs;
// the fixtures stack one such table per batch row, so row b's table starts at b * kModeCoeffCount.
std::vector<double> table_of(double q, double c1, double c2) {
  std::vector<double> t(kModeCoeffCount);
  mode_coeffs(q, c1, c2, t.data());
  return t;
}

// Wraps a vector's storage and length as a read-only V1, so BlendInputs and DcGridKernel fields
// can be filled straight from the fixtures' vectors.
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
  // The valid counts cover a single lane, partial blocks and a full block; lanes at or past valid
  // keep the -7.0 fill in ref, so a tier that writes beyond them fails the comparison.
  for (int valid : {1, 3, 4, 5, 15, 16}) {
    // Reference layout is interleaved re/im, slot-major with row stride N, samples starting at n0:
    // slot 1, lane 2 lands at 2 * (1 * 40 + 7 + 2) = 98.
    std::vector<double> ref(2 * kModeSlots * N, -7.0);
    for (int l = 0; l < valid; ++l) {
      double re[kModeSlots], im[kModeSlots];
      mode_weights(v[l], t.data(), re, im);
      for (int s = 0; s < kModeSlots; ++s) {
        ref[2 * (s * N + n0 + l)] = re[s];
        ref[2 * (s * N + n0 + l) + 1] = im[s];
      }
    }
    // Each tier's freshly -7.0-filled buffer from weights_block is compared against ref built lane
    // by lane from mode_weights.
    expect_tiers(
        kEveryTier, ref,
        [&](Isa isa) {
          std::vector<double> W(ref.size(), -7.0);
          weights_block(v, valid, t.data(), W.data(), N, n0, isa);
          return W;
        },
        "weights_block");
  }
}

// Squares re * re + im * im of the used slots, their range and the unsafe
// flags; a NaN sample marks every used slot unsafe.
TEST(FusedLanes, MagnitudeChunkTiersMatchSquares) {
  const std::vector<double> t = table_of(3.0, -0.5, 0.2);
  const int32_t N = 45, n0 = 3, n1 = 42;
  // The mask selects slots 0, 2, 4, 5 and 7; the other three slots must be skipped by every tier.
  const uint32_t used = 0b10110101;
  const MagPlanes planes(used, N);
  for (bool with_nan : {false, true}) {
    std::vector<double> v(N);
    for (int32_t n = 0; n < N; ++n) v[n] = 0.1 + 0.007 * n;
    if (with_nan) v[20] = std::numeric_limits<double>::quiet_NaN();
    auto run = [&](Isa isa) {
      std::vector<double> mag(8 * N, -7.0), range(16);
      unsigned char unsafe[8] = {};
      // Only samples in [n0, n1) = [3, 42) are written, so the three leading and three trailing
      // samples of each plane must stay at -7.0.
      magnitude_chunk(v.data(), n0, n1, t.data(), used, mag.data(), planes.at, unsafe, range.data(),
                      isa);
      // The eight unsafe flags and the 16 range values are appended, so one vector carries
      // everything: flag s sits at 8 * N + s, and slot s's low and high at 8 * N + 8 + 2s and the
      // next index.
      for (int s = 0; s < 8; ++s) mag.push_back(unsafe[s]);
      mag.insert(mag.end(), range.begin(), range.end());
      return mag;
    };
    // The generic tier's own output serves as the reference for the other tiers, and the loop
    // below checks it against the scalar formula.
    const std::vector<double> ref = run(Isa::generic);
    expect_tiers(kEveryTier, ref, run, with_nan ? "magnitude_chunk with NaN" : "magnitude_chunk");
    for (int s = 0; s < kModeSlots; ++s) {
      if (!(used & (1u << s))) continue;
      EXPECT_EQ(ref[8 * N + s], with_nan ? 1.0 : 0.0) << s;
      if (with_nan) continue;
      // For each used slot, the minimum and maximum of the recomputed squares over [n0, n1) must
      // equal the stored range.
      double lo = INFINITY, hi = -INFINITY;
      for (int32_t n = n0; n < n1; ++n) {
        double re[kModeSlots], im[kModeSlots];
        mode_weights(v[n], t.data(), re, im);
        const double q = re[s] * re[s] + im[s] * im[s];
        EXPECT_TRUE(same_bits(q, ref[planes.at[s] + n])) << s << " " << n;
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
  // N = 0 runs the empty scan; 5, 8 and 37 leave tails that do not fill a vector.
  for (int32_t N : {0, 5, 8, 37}) {
    std::vector<double> q(N);
    for (auto& x : q) x = ud(rng);
    if (N > 4) q[4] = 0.4;  // on the band's edge
    std::vector<int32_t> want;
    int32_t below = 0;
    // Reference classification: a value below 0.25 only raises the count, a value in [0.25, 0.4]
    // has its index kept, anything above is dropped.
    for (int32_t n = 0; n < N; ++n) {
      if (q[n] < 0.25)
        ++below;
      else if (q[n] <= 0.4)
        want.push_back(n);
    }
    for (Isa isa : running({Isa::generic, Isa::avx2})) {
      // The output is cut to the returned count c before comparison, so only the first c entries
      // matter.
      std::vector<int32_t> idx(N + 1, -1);
      int32_t under = -1;
      const int32_t c = window_scan(q.data(), N, 0.25, 0.4, idx.data(), under, isa);
      idx.resize(c);
      EXPECT_EQ(idx, want) << N << " at tier " << tier_name(isa);
      EXPECT_EQ(under, below) << N << " at tier " << tier_name(isa);
    }
  }
}

namespace {

// blend_project's inputs for two rows: pieces of order O on E elements, four
// modes (direct alone, blended, zero median, and blended on another slot).
struct BlendFixture {
  // B rows, R pieces per element, E elements, fit order O, N samples and K modes; modes holds four
  // entries per mode, read below as (direct piece, estimate piece, weight slot, phase argument).
  int32_t B = 2, R = 5, E = 6, O, N = 23, K = 4;
  std::vector<double> craw, ucoord, tables, phase, vD, pvR, calR, stw, p2s, med, vR;
  // With med zero at k = 2, mode 0 blends, mode 1 has no estimate piece (-1), mode 2 uses the
  // estimate alone, and mode 3 blends on slot 5.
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
            // Coefficients halve with each order; piece 1 is scaled by 1e-3 around an order-0 real
            // part of 0.055, so its sum stays near 0.055.
            const double scale = (r == 1 ? 1e-3 : 1.0) * std::pow(0.5, o);
            craw.push_back(nd(rng) * scale + (r == 1 && o == 0 ? 0.055 : 0.0));
            craw.push_back(nd(rng) * scale);
          }
    for (int32_t n = 0; n < N; ++n) {
      // Elements are contiguous runs of samples: with N = 23 and E = 6, samples 0 to 3 map to
      // element 0, sample 4 to element 1 and sample 22 to element 5.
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
      // Every index with i % K == 2 gets a zero median, which selects the estimate-only case for
      // mode 2 in both rows.
      med.push_back(i % K == 2 ? 0.0 : 0.3 + 0.05 * i);
      vR.push_back(0.04 + 0.01 * i);
    }
    in = BlendInputs{B,
                     R,
                     E,
                     O,
                     N,
                     K,
                     1,
                     1,
                     0,
                     1,
                     view(craw),
                     view(elem),
                     view(ucoord),
                     view(tables),
                     view(phase),
                     view(modes),
                     view(vD),
                     view(pvR),
                     view(calR),
                     view(i0),
                     view(stw),
                     view(p2s)};
  }
};

// Rows cut into the chunks [0, 11), [11, 22), [22, 23).
template <class F>
void for_chunks(const BlendFixture& f, const F& chunk) {
  // The last chunk holds the single sample 22, so every tier's tail path runs on both rows.
  for (int32_t b = 0; b < f.B; ++b)
    for (int32_t n0 = 0; n0 < f.N; n0 += 11) chunk(b, n0, n0 + 11 < f.N ? n0 + 11 : f.N);
}

}  // namespace

TEST(FusedLanes, PiecesAndBlendTiersMatchScalarSums) {
  // Each order builds a fresh fixture whose random coefficients are seeded by the order itself.
  for (int32_t O : {8, 12, 25, 5}) {
    const BlendFixture f(O);
    const size_t BN = static_cast<size_t>(f.B) * f.N;
    auto pieces = [&](Isa isa) {
      // Output is BN tau values, one per (row, sample), then 16 * BN interleaved weights for 8
      // slots, at BN + 2 * ((b * 8 + s) * N + n).
      std::vector<double> out((1 + 16) * BN, -7.0);
      for_chunks(f, [&](int32_t b, int32_t n0, int32_t n1) {
        pieces_chunk(f.in, out.data(), out.data() + BN, b, n0, n1, isa);
      });
      return out;
    };
    // tau and v = sqrt(max(x, 1e-8)) from the scalar three-term sums of the
    // pieces' real parts, and the weights at v from mode_weights.
    std::vector<double> pw((1 + 16) * BN);
    for (int32_t b = 0; b < f.B; ++b)
      for (int32_t n = 0; n < f.N; ++n) {
        // Sums only the real parts c[2k] of the sample's piece in its element, at its local
        // coordinate.
        const auto sum = [&](int32_t r) {
          const double* c = f.in.piece(b, r, f.elem[n]);
          return cheb::three_term_sum(
              O, [c](int32_t k, int) { return c[2 * k]; }, f.ucoord[n]);
        };
        pw[b * f.N + n] = sum(f.in.p_tau);
        double x = sum(f.in.p_xpc);
        // The clamp keeps the square root finite when the fitted sum falls below 1e-8 or goes
        // negative.
        if (x < 1e-8) x = 1e-8;
        double re[kModeSlots], im[kModeSlots];
        mode_weights(std::sqrt(x), f.tables.data() + b * kModeCoeffCount, re, im);
        for (int s = 0; s < kModeSlots; ++s) {
          pw[BN + 2 * ((b * kModeSlots + s) * f.N + n)] = re[s];
          pw[BN + 2 * ((b * kModeSlots + s) * f.N + n) + 1] = im[s];
        }
      }
    expect_tiers(kEveryTier, pw, pieces, "pieces_chunk");

    auto blend = [&](Isa isa) {
      std::vector<double> out(2 * BN * f.K, -7.0);
      for_chunks(f, [&](int32_t b, int32_t n0, int32_t n1) {
        // Every tier blends from the reference weights pw, so a mismatch here comes from
        // blend_chunk alone and not from pieces_chunk.
        blend_chunk(f.in, pw.data() + BN, f.med.data(), f.vR.data(), out.data(), b, n0, n1, isa);
      });
      return out;
    };
    // The phased weight times the direct piece (no estimate piece), times the
    // estimate piece (zero median), or the inverse-variance blend of the two.
    std::vector<double> bl(2 * BN * f.K);
    for (int32_t b = 0; b < f.B; ++b)
      for (int32_t k = 0; k < f.K; ++k) {
        const int32_t d = f.modes[4 * k], r = f.modes[4 * k + 1], s = f.modes[4 * k + 2];
        const int32_t bk = b * f.K + k;
        // how is 0 with no estimate piece, 1 for a blend with nonzero median, 2 for the estimate
        // piece alone; here mode 1 takes 0, mode 2 takes 2, modes 0 and 3 take 1.
        const int how = r < 0 ? 0 : (f.med[bk] != 0.0 ? 1 : 2);
        // Outside the blend case the variances are set to 1.0 and never used.
        const double vd = how == 1 ? f.vD[bk] : 1.0, vr = how == 1 ? f.vR[bk] : 1.0;
        const double den = (1.0 / vr) + (1.0 / vd);
        const double phr = f.phase[2 * k], phi = f.phase[2 * k + 1];
        for (int32_t n = 0; n < f.N; ++n) {
          double D[2], Rr[2];
          cheb::three_term_complex(f.in.piece(b, d, f.elem[n]), O, f.ucoord[n], D[0], D[1]);
          // With no estimate piece the direct piece is evaluated again as a placeholder; Rr is
          // then unused.
          cheb::three_term_complex(f.in.piece(b, r < 0 ? d : r, f.elem[n]), O, f.ucoord[n], Rr[0],
                                   Rr[1]);
          const double* w = &pw[BN + 2 * ((b * kModeSlots + s) * f.N + n)];
          // The slot weight is rotated by the mode's phase factor as a complex product before it
          // multiplies either piece.
          const double wpr = (w[0] * phr) - (w[1] * phi), wpi = (w[0] * phi) + (w[1] * phr);
          const double dr = (D[0] * wpr) - (D[1] * wpi), di = (D[0] * wpi) + (D[1] * wpr);
          const double qr = (Rr[0] * wpr) - (Rr[1] * wpi), qi = (Rr[0] * wpi) + (Rr[1] * wpr);
          double* o = &bl[2 * (static_cast<size_t>(bk) * f.N + n)];
          if (how == 0) {
            o[0] = dr;
            o[1] = di;
          } else if (how == 2) {
            o[0] = qr;
            o[1] = qi;
          } else {
            // Inverse-variance weights normalised by den: for row 0, mode 0, vd = 0.5 and vr =
            // 0.04 give weights 2 and 25 over den = 27.
            o[0] = ((D[0] / vd) + (qr / vr)) / den;
            o[1] = ((D[1] / vd) + (qi / vr)) / den;
          }
        }
      }
    expect_tiers(kEveryTier, bl, blend, "blend_chunk");
  }
}

TEST(FusedLanes, DcGridTiersMatchScalarFormula) {
  // B rows, G value planes, N samples, K modes; plane g of sample n in row b sits at 2 * ((b * G +
  // g) * N + n), and plane index + 1 + p holds that value's derivative for parameter p.
  const int32_t B = 2, G = 12, N = 23, K = 3;
  std::mt19937_64 rng(9);
  std::normal_distribution<double> nd;
  std::vector<double> vals(2 * B * G * N), v(B * N), dv(3 * B * N), W(B * K), dW(3 * B * K);
  for (auto& x : vals) x = nd(rng);
  // v rises from 0.2 across a row by 0.2 * (i % N) / N, with 0.01 added per row.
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
  // Mode 0 blends pieces 0 and 4 on slot 0, while modes 1 and 2 have no estimate piece; the
  // highest plane read is 8 + 1 + 2 = 11, below G.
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
    // Each index below 3 * B is run; the -7.0 fill exposes any sample no index writes.
    for (int64_t i = 0; i < 3 * B; ++i) kern(i);
    return out;
  };
  // dc_k / dtheta_p sample by sample from mode_weights / dmode_weights: with
  // no estimate piece d(D0 h e^{i phase}), else the blend
  // d(w D0 + (1 - w) R0 h e^{i phase}) with the derivative of its weight.
  std::vector<double> ref(2 * 3 * static_cast<size_t>(B) * K * N);
  for (int32_t b = 0; b < B; ++b)
    for (int32_t n = 0; n < N; ++n) {
      // Eight slots of weights, and four derivative entries per slot: entry 4s is the derivative
      // in v, entries 4s + 1 + p the partials in parameter p.
      double hr[8], hi[8], dre[32], dim[32];
      mode_weights(v[b * N + n], tables.data() + b * kModeCoeffCount, hr, hi);
      dmode_weights(v[b * N + n], dtables.data() + b * kDModeCoeffCount, dre, dim);
      for (int32_t k = 0; k < K; ++k) {
        const int32_t d = modes[3 * k], r = modes[3 * k + 1], s = modes[3 * k + 2];
        const double h[2] = {hr[s], hi[s]}, ph[2] = {phase[2 * k], phase[2 * k + 1]};
        const auto at = [&](int32_t g) {
          return &vals[2 * ((static_cast<size_t>(b) * G + g) * N + n)];
        };
        const auto mul = [](const double* a, const double* c, double* o) {
          o[0] = (a[0] * c[0]) - (a[1] * c[1]);
          o[1] = (a[0] * c[1]) + (a[1] * c[0]);
        };
        for (int p = 0; p < 3; ++p) {
          const double dv_p = dv[(b * 3 + p) * N + n];
          // Chain rule for the slot weight: its v-derivative times dv_p plus its direct partial in
          // parameter p.
          const double dh[2] = {(dre[4 * s] * dv_p) + dre[4 * s + 1 + p],
                                (dim[4 * s] * dv_p) + dim[4 * s + 1 + p]};
          // Output layout is interleaved re/im indexed by ((b * 3 + p) * K + k) * N + n.
          double* o = &ref[2 * (((static_cast<size_t>(b) * 3 + p) * K + k) * N + n)];
          double t1[2], t2[2], x[2];
          const int32_t src = r < 0 ? d : r;
          // Product rule: the source's derivative plane times h plus the source value times dh,
          // then rotated by the phase.
          mul(at(src + 1 + p), h, t1);
          mul(at(src), dh, t2);
          x[0] = t1[0] + t2[0];
          x[1] = t1[1] + t2[1];
          double y[2];
          mul(x, ph, y);
          if (r < 0) {
            o[0] = y[0];
            o[1] = y[1];
            continue;
          }
          double z[2], zp[2];
          mul(at(r), h, z);
          mul(z, ph, zp);
          const double w = W[b * K + k], dWp = dW[(b * 3 + p) * K + k];
          // m is the direct value minus the phased estimate; times dW_p it gives the blend
          // weight's own derivative term.
          const double m[2] = {at(d)[0] - zp[0], at(d)[1] - zp[1]};
          const double* D = at(d + 1 + p);
          o[0] = ((w * D[0]) + (y[0] * (1.0 - w))) + (m[0] * dWp);
          o[1] = ((w * D[1]) + (y[1] * (1.0 - w))) + (m[1] * dWp);
        }
      }
    }
  // Every tier's dc grid must give the bits of this sample-by-sample reference.
  expect_tiers(kEveryTier, ref, run, "dc grid");
}
