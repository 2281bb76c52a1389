// The synthesis kernels.  The hybrid ones: every tier of the ragged-batch kernel against
// the one-row kernel run on each row (its twin, bit for bit), on rows whose
// blocks of 16 samples lie in one interval, straddle one knot or spread over
// many, with partial blocks, chunk boundaries, negative m and |m| beyond the
// power table; rows with unsorted knots or NaN samples are compared across
// tiers.  The IMR assembly: its tiers against one another.
#include "synthesis/synthesis_assemble.hpp"
#include "synthesis/synthesis_hybrid.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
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
  bool sorted = true;  // false: the last row's knots are shuffled
  bool nan_samples = false;

  std::vector<double> tk, pk, pc;  // flat knots; pc (4, C)
  std::vector<cplx> mc;            // (K, 4, C)
  std::vector<int64_t> off, coff;
  std::vector<double> t;  // (B, J)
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
      if (b == 0 && J >= 20) std::fill(row + 3, row + 20, row[3]);  // blocks inside one interval
      if (nan_samples) row[J / 2] = std::numeric_limits<double>::quiet_NaN();
    }
  }

  std::vector<cplx> batch(Isa isa, int32_t chunks) const {
    std::vector<cplx> out(size_t(B()) * K() * J, cplx(-7.0, -7.0));
    hybrid::BatchKernel k{.pack = {.t_knots = make_view(tk.data(), int64_t(tk.size())),
                                   .phi_knots = make_view(pk.data(), int64_t(pk.size())),
                                   .phi_c = make_view(pc.data(), 4, C),
                                   .mode_c = make_view(mc.data(), K(), 4, C),
                                   .m = make_view(m.data(), K())},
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
    hybrid::RowKernel k{.pack = {.t_knots = make_view(tk.data() + off[b], nb),
                                 .phi_knots = make_view(pk.data() + off[b], nb),
                                 .phi_c = make_view(prow.data(), 4, nb - 1),
                                 .mode_c = make_view(mrow.data(), K(), 4, nb - 1),
                                 .m = make_view(m.data(), K())},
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
    expect_tiers(
        kTiersToAvx512, ref, [&](Isa isa) { return h.batch(isa, c.chunks); },
        ::testing::Message() << "rows " << h.B() << " J=" << c.J);
  }
}

// The same bits, but a NaN matches any NaN: which sign a NaN sample's result
// carries depends on how the compiler orders a negation against the NaN's
// arithmetic (instrumented builds order it differently), not on the tier.
bool same_bits_or_nan(const std::vector<cplx>& a, const std::vector<cplx>& b) {
  if (a.size() != b.size()) return false;
  const auto same = [](double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || same_bits(x, y);
  };
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i].real(), b[i].real()) || !same(a[i].imag(), b[i].imag())) return false;
  return true;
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
  for (Isa isa : running({Isa::avx2, Isa::avx512}))
    EXPECT_TRUE(same_bits_or_nan(ref, h.batch(isa, 2))) << "at tier " << tier_name(isa);
}

namespace {

// Inputs of the IMR assembly for B rows of N samples: inspiral samples up to
// i0, the blend after it, and row edges (tau0, t_start, mr_hi) that cut the
// mask in the middle of a vector.
template <class T>
struct AssembleRows {
  using C = std::complex<T>;
  int32_t B = 3, N = 75, K = 3, Ki = 4, Km = 2, i0 = 50;
  std::vector<C> h_insp, h_mr, wp, wm;
  std::vector<T> t_geo, tau0, t_start, tau_end;
  std::vector<int32_t> idx{3, 0, 2}, jdx{1, 0, 1};
  T mr_hi = T(60), b0 = T(20), blend1 = T(45);

  explicit AssembleRows(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    auto cfill = [&](std::vector<C>& v, size_t n) {
      v.resize(n);
      for (auto& z : v) z = C(T(nd(rng)), T(nd(rng)));
    };
    cfill(h_insp, size_t(B) * Ki * N);
    cfill(h_mr, size_t(B) * Km * (N - i0));
    cfill(wp, size_t(B) * K);
    cfill(wm, size_t(B) * K);
    t_geo.resize(size_t(B) * N);
    for (int32_t b = 0; b < B; ++b)
      for (int32_t n = 0; n < N; ++n) t_geo[size_t(b) * N + n] = T(-20 + n) + T(0.25) * T(b);
    tau0 = {T(-13.5), T(-30), T(3.1)};
    t_start = {T(-11.2), T(-25), T(7.7)};
    tau_end = {T(30), T(70), T(41)};
  }

  std::vector<T> run(Isa isa, int32_t L) const {
    std::vector<T> hp(size_t(B) * N, T(-7)), hc(size_t(B) * N, T(-7));
    assemble::Kernel<T> k;
    k.h_insp = make_view(h_insp.data(), B, Ki, N);
    k.h_mr = make_view(h_mr.data(), B, Km, N - i0);
    k.t_geo = make_view(t_geo.data(), B, N);
    k.tau0 = make_view(tau0.data(), B);
    k.t_start = make_view(t_start.data(), B);
    k.tau_end = make_view(tau_end.data(), B);
    k.idx = make_view(idx.data(), K);
    k.jdx = make_view(jdx.data(), K);
    k.wp = make_view(wp.data(), B, K);
    k.wm = make_view(wm.data(), B, K);
    k.hp = make_view(hp.data(), B, N);
    k.hc = make_view(hc.data(), B, N);
    k.mr_hi = mr_hi;
    k.b0 = b0;
    k.blend1 = blend1;
    k.N = N;
    k.K = K;
    k.i0 = i0;
    k.L = L;
    k.len = (N + L - 1) / L;
    k.isa = isa;
    for (int32_t item = 0; item < B * L; ++item) k(item);
    hp.insert(hp.end(), hc.begin(), hc.end());
    return hp;
  }
};

template <class T>
class SynthesisAssemble : public ::testing::Test {};

}  // namespace

// The assembly's lane path and per-sample path give the same bits at every
// tier (the generic tier's two lanes, AVX2's four and AVX-512's eight
// doubles, twice that many floats), with vectors cut by the mask's edges,
// by the inspiral's end and by the chunk ends.
TYPED_TEST_SUITE(SynthesisAssemble, FloatTypes, FloatTypeNames);
TYPED_TEST(SynthesisAssemble, TiersAgree) {
  using T = TypeParam;
  const AssembleRows<T> a(5);
  for (int32_t L : {1, 4}) {
    const auto ref = a.run(Isa::generic, L);
    for (T v : ref) ASSERT_NE(v, T(-7));
    expect_tiers(
        {Isa::avx2, Isa::avx512}, ref, [&](Isa isa) { return a.run(isa, L); },
        ::testing::Message() << "L=" << L);
  }
}
