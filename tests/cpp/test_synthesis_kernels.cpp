// The hybrid synthesis kernels: every tier of the ragged-batch kernel against
// the one-row kernel run on each row (its twin, bit for bit), on rows whose
// blocks of 16 samples lie in one interval, straddle one knot or spread over
// many, with partial blocks, chunk boundaries, negative m and |m| beyond the
// power table; rows with unsorted knots or NaN samples are compared across
// tiers.
#include "synthesis_hybrid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace radiredide;
using cplx = std::complex<double>;

namespace {

struct HybridRows {
  std::vector<int32_t> n;  // knots per row
  std::vector<int32_t> m;
  int32_t J = 37;
  bool sorted = true;     // false: the last row's knots are shuffled
  bool nan_samples = false;

  std::vector<double> tk, pk, pc;  // flat knots; pc (4, C)
  std::vector<cplx> mc;            // (K, 4, C)
  std::vector<int64_t> off, coff;
  std::vector<double> t;           // (B, J)
  int32_t C = 0;

  int32_t B() const { return int32_t(n.size()); }
  int32_t K() const { return int32_t(m.size()); }
  int32_t M() const {
    int32_t r = 0;
    for (int32_t v : m) r = std::max(r, v < 0 ? -v : v);
    return r;
  }
  bool any_negative() const {
    return std::any_of(m.begin(), m.end(), [](int32_t v) { return v < 0; });
  }

  void build(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::normal_distribution<double> nd;
    off = {0};
    coff = {0};
    for (int32_t nb : n) {
      std::vector<double> a(nb), b(nb);
      for (auto& x : a) x = 100.0 * u01(rng);
      for (auto& x : b) x = 200.0 * u01(rng);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      a.front() = 0.0;
      a.back() = 100.0;
      tk.insert(tk.end(), a.begin(), a.end());
      pk.insert(pk.end(), b.begin(), b.end());
      off.push_back(off.back() + nb);
      coff.push_back(coff.back() + nb - 1);
    }
    C = int32_t(coff.back());
    if (!sorted) std::reverse(tk.begin() + off[B() - 1], tk.end());
    pc.assign(4 * size_t(C), 0.0);
    for (int32_t r = 0; r < 4; ++r)
      for (int32_t c = 0; c < C; ++c) pc[size_t(r) * C + c] = 0.01 * nd(rng);
    for (int32_t b = 0; b < B(); ++b)
      for (int64_t c = coff[b]; c < coff[b + 1]; ++c) {
        pc[2 * size_t(C) + c] += 2.0;
        pc[3 * size_t(C) + c] = 2.0 * tk[off[b] + (c - coff[b])];
      }
    mc.resize(size_t(K()) * 4 * C);
    for (auto& z : mc) z = cplx(nd(rng), nd(rng));
    t.resize(size_t(B()) * J);
    for (int32_t b = 0; b < B(); ++b) {
      double* row = t.data() + size_t(b) * J;
      for (int32_t j = 0; j < J; ++j) row[j] = -5.0 + 110.0 * u01(rng);
      std::sort(row, row + J);
      if (b == 0) std::fill(row + 3, row + 20, row[3]);  // blocks inside one interval
      if (nan_samples) row[J / 2] = std::numeric_limits<double>::quiet_NaN();
    }
  }

  std::vector<cplx> batch(Isa isa, int32_t chunks) const {
    std::vector<cplx> out(size_t(B()) * K() * J, cplx(-7.0, -7.0));
    hybrid::BatchKernel k{.t_knots = make_view(tk.data(), int64_t(tk.size())),
                          .phi_knots = make_view(pk.data(), int64_t(pk.size())),
                          .phi_c = make_view(pc.data(), 4, C),
                          .mode_c = make_view(mc.data(), K(), 4, C),
                          .m = make_view(m.data(), K()),
                          .off = make_view(off.data(), B() + 1),
                          .coff = make_view(coff.data(), B() + 1),
                          .t = make_view(t.data(), B(), J),
                          .out = make_view(out.data(), B(), K(), J),
                          .s = -1.0,
                          .C = C,
                          .K = K(),
                          .M = M(),
                          .any_negative = any_negative(),
                          .J = J,
                          .chunks = chunks,
                          .isa = isa};
    for (int64_t i = 0; i < int64_t(B()) * chunks; ++i) k(i);
    return out;
  }

  // Row b through the one-row kernel: its (K, J) strain.
  std::vector<cplx> one_row(int32_t b) const {
    const int32_t nb = n[b];
    std::vector<double> prow(4 * size_t(nb - 1));
    std::vector<cplx> mrow(size_t(K()) * 4 * (nb - 1));
    for (int32_t r = 0; r < 4; ++r)
      for (int32_t c = 0; c < nb - 1; ++c) {
        prow[size_t(r) * (nb - 1) + c] = pc[size_t(r) * C + coff[b] + c];
        for (int32_t k = 0; k < K(); ++k)
          mrow[(size_t(k) * 4 + r) * (nb - 1) + c] = mc[(size_t(k) * 4 + r) * C + coff[b] + c];
      }
    std::vector<cplx> strain(size_t(K()) * J, cplx(-7.0, -7.0));
    std::vector<double> phi(J);
    hybrid::RowKernel k{.t_knots = make_view(tk.data() + off[b], nb),
                        .phi_knots = make_view(pk.data() + off[b], nb),
                        .phi_c = make_view(prow.data(), 4, nb - 1),
                        .mode_c = make_view(mrow.data(), K(), 4, nb - 1),
                        .m = make_view(m.data(), K()),
                        .t = make_view(t.data() + size_t(b) * J, J),
                        .w = {},
                        .strain = make_view(strain.data(), K(), J),
                        .phi_of_t = make_view(phi.data(), J),
                        .s = -1.0,
                        .n = nb,
                        .K = K(),
                        .N = J,
                        .M = M(),
                        .weighted = false,
                        .any_negative = any_negative()};
    for (int32_t q = 0; q < (J + hybrid::kItem - 1) / hybrid::kItem; ++q) k(q);
    return strain;
  }
};

bool same_bits(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}

}  // namespace

TEST(SynthesisKernels, HybridBatchTiersMatchOneRowKernel) {
  struct Case {
    std::vector<int32_t> n, m;
    int32_t J, chunks;
  };
  const Case cases[] = {{{2, 9, 40}, {2, -3, 0, 5}, 37, 2},
                        {{5, 300, 3}, {1, -2}, 16, 1},
                        {{60, 2}, {2, -17, 3}, 53, 3},  // |m| beyond the power table
                        {{7}, {4}, 5, 1}};
  uint64_t seed = 3;
  for (const Case& c : cases) {
    HybridRows h;
    h.n = c.n;
    h.m = c.m;
    h.J = c.J;
    h.build(seed++);
    std::vector<cplx> ref;
    for (int32_t b = 0; b < h.B(); ++b) {
      const auto r = h.one_row(b);
      ref.insert(ref.end(), r.begin(), r.end());
    }
    for (const cplx& z : ref) ASSERT_NE(z.real(), -7.0);
    for (Isa isa : {Isa::generic, Isa::avx2, Isa::avx512}) {
      if (!runs(isa)) continue;
      EXPECT_TRUE(same_bits(ref, h.batch(isa, c.chunks)))
          << "rows " << h.B() << " J=" << c.J << " tier " << int(isa);
    }
  }
}

TEST(SynthesisKernels, HybridBatchTiersAgreeOnUnsortedKnotsAndNan) {
  HybridRows h;
  h.n = {12, 30, 9};
  h.m = {2, -1, 3};
  h.J = 45;
  h.sorted = false;
  h.nan_samples = true;
  h.build(11);
  const auto ref = h.batch(Isa::generic, 2);
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (!runs(isa)) continue;
    EXPECT_TRUE(same_bits(ref, h.batch(isa, 2))) << "tier " << int(isa);
  }
}
