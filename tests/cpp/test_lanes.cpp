// The lane-vector kernels give the same bits at every instruction set: the
// value block (double and float, power table, repeated products, rates), the
// ragged batch synthesis and the assembly, each run work item by work item
// at every tier the processor runs (common/variants.hpp).
#include "common/element_fit.hpp"
#include "evaluator/evaluator_kernels.hpp"
#include "synthesis/synthesis_assemble.hpp"
#include "synthesis/synthesis_hybrid.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

using namespace radiredide;

namespace {

// N = 203 is odd, so no power-of-two lane width divides it, and every vector tier meets a tail.
template <class T>
void value_kernel_case(const std::vector<int32_t>& emm, bool shared, bool with_rates) {
  const int32_t B = 4, P = static_cast<int32_t>(emm.size()), E = 6, O = 7, N = 203;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> ud(-1.0, 1.0);
  std::vector<T> breaks(E + 1);
  // Gaps of 1.5 with a jitter of at most 0.3 at each end stay positive, so the breaks increase.
  for (int32_t e = 0; e <= E; ++e) breaks[e] = static_cast<T>(e * 1.5 + 0.3 * ud(rng));
  // When shared, x has a single row of points read by every batch row; otherwise it has B rows.
  std::vector<T> coefs(2 * B * P * E * O), rates(B * P), x((shared ? 1 : B) * N);
  for (auto& c : coefs) c = static_cast<T>(ud(rng));
  for (auto& r : rates) r = static_cast<T>(ud(rng));
  // The points span [-1, 10), while the breaks lie within about [-0.3, 9.3], so some points fall
  // outside the first and last elements.
  for (auto& v : x) v = static_cast<T>(-1.0 + 11.0 * (ud(rng) + 1.0) * 0.5);
  fit::ElementFitRef<T> f;
  f.breaks = breaks.data();
  f.E = E;
  f.emm = emm.data();
  f.P = P;
  f.phase_sign = T(-1);
  f.coefs = coefs.data();
  f.O = O;
  f.rates = with_rates ? rates.data() : nullptr;
  auto run = [&](Isa isa) {
    std::vector<T> out(2 * B * P * N, T(-7));
    // chunks * B = 12 work items are run in order.
    const int32_t chunks = 3;
    ValueKernel<T> k{f,
                     x.data(),
                     shared,
                     out.data(),
                     N,
                     chunks,
                     0,
                     fit::max_abs_mode(emm.data(), 0, P),
                     value_row_group(B, shared),
                     isa};
    for (int64_t i = 0; i < int64_t(chunks) * B; ++i) k(i);
    return out;
  };
  const auto ref = run(Isa::generic);
  // The check requires every output slot to be written.
  for (T v : ref) ASSERT_NE(v, T(-7));
  expect_tiers(kEveryTier, ref, run, "value kernel");
}

// a + s, a - s and s * a with the scalar s at p over eight lanes, as the
// helpers form them at tier I with the tier's vectors (with AVX-512 the
// broadcast in the memory operand).
struct BcastOps {
  template <Isa I>
  RR_INLINE void operator()(const double* a, const double* p, double* out) const {
    using V = lanes::vec_t<double, I>;
    // h advances by the vector's lane count, so the eight doubles take 8 / width iterations.
    for (int h = 0; h < 8; h += lanes::width<V>) {
      const V x = RR_LANES_LOAD(V, a + h);
      // The output holds the sums in [0, 8), the differences in [8, 16) and the products in [16,
      // 24).
      lanes::store(out + h, lanes::add_bcast<I>(x, p));
      lanes::store(out + 8 + h, lanes::sub_bcast<I>(x, p));
      lanes::store(out + 16 + h, lanes::mul_bcast<I>(p, x));
    }
  }
};

}  // namespace

// The operand order is the scalar code's: a - s (not s - a), and signed zeros
// and a NaN scalar come out with the scalar operation's bits.
TEST(Lanes, BroadcastOperandsKeepTheScalarOperations) {
  // The lanes include both signed zeros, a huge value that overflows when multiplied by -1e300,
  // and a subnormal.
  const double a[8] = {1.0, -0.0, 0.0, 3.25, -2.5, 1e300, -1e-310, 7.0};
  // The NaN is built with __builtin_nan, so its payload bits are compared as well.
  const double nan = __builtin_nan("0x5");
  for (const double s : {1.5, -0.0, 0.0, -1e300, nan}) {
    std::vector<double> want(24);
    for (int l = 0; l < 8; ++l) {
      want[l] = a[l] + s;
      want[8 + l] = a[l] - s;
      want[16 + l] = s * a[l];
    }
    expect_tiers(
        kEveryTier, want,
        [&](Isa isa) {
          std::vector<double> got(24, -7.0);
          // variants::run instantiates BcastOps at avx512vl, avx512, avx2 or generic, chosen by
          // isa.
          variants::run<Isa::avx512vl, Isa::avx512, Isa::avx2, Isa::generic>(isa, BcastOps{}, a, &s,
                                                                             got.data());
          return got;
        },
        ::testing::Message() << "s=" << s);
  }
}

template <class T>
class LaneKernels : public ::testing::Test {};
TYPED_TEST_SUITE(LaneKernels, FloatTypes, FloatTypeNames);

// Modes within the power table and |m| beyond it, first and last.
TYPED_TEST(LaneKernels, ValueKernelBitsAtEveryWidth) {
  // The loops cover 2 * 2 * 3 = 12 cases for each type.
  for (bool shared : {true, false})
    for (bool rates : {false, true})
      for (const std::vector<int32_t>& emm :
           {std::vector<int32_t>{2, 0, -3, 1}, std::vector<int32_t>{2, 0, -17, 1},
            std::vector<int32_t>{17, 0, -3, 1}})
        value_kernel_case<TypeParam>(emm, shared, rates);
}

TEST(Lanes, BatchSynthesisBitsAtEveryWidth) {
  const int32_t B = 3, K = 3, J = 301;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> ud(0.0, 1.0);
  std::vector<int64_t> off{0}, coff{0};
  std::vector<double> tk, pk;
  for (int32_t b = 0; b < B; ++b) {
    // The rows have 9, 13 and 17 knots.
    const int32_t n = 9 + 4 * b;
    for (int32_t i = 0; i < n; ++i) {
      // Row 2's fifth t knot is raised by 30 to 32.5, so that row's knots are out of order.
      tk.push_back(10.0 * i / (n - 1) + (b == 2 && i == 4 ? 30.0 : 0.0));  // row 2 unsorted
      pk.push_back(20.0 * i / (n - 1));
    }
    off.push_back(off.back() + n);
    // Each row has n - 1 intervals: off becomes {0, 9, 22, 39} and coff becomes {0, 8, 20, 36},
    // giving C = 36.
    coff.push_back(coff.back() + n - 1);
  }
  const int32_t C = static_cast<int32_t>(coff.back());
  std::vector<double> pc(4 * C);
  for (int32_t c = 0; c < C; ++c) {
    pc[c] = 0.01 * ud(rng);
    pc[C + c] = 0.02 * ud(rng);
    // The third coefficient row is the constant 2.0 in every interval.
    pc[2 * C + c] = 2.0;
    pc[3 * C + c] = 2.0 * ud(rng);
  }
  std::vector<std::complex<double>> mc(K * 4 * C);
  for (auto& v : mc) v = {ud(rng) - 0.5, ud(rng) - 0.5};
  std::vector<double> t(B * J);
  for (int32_t b = 0; b < B; ++b)
    for (int32_t j = 0; j < J; ++j)
      t[b * J + j] = -1.0 + 12.0 * j / (J - 1) + (j % 37 == 0 ? 0.7 : 0.0);
  for (const std::vector<int32_t>& m :
       {std::vector<int32_t>{2, -1, 0}, std::vector<int32_t>{17, -2, 1}}) {
    // M is the largest |m| and neg says whether any mode is negative: {2, -1, 0} gives M = 2 with
    // neg true, and {17, -2, 1} gives M = 17 with neg true.
    int32_t M = 0;
    bool neg = false;
    for (int32_t v : m) {
      M = std::max(M, v < 0 ? -v : v);
      neg = neg || v < 0;
    }
    auto run = [&](Isa isa) {
      std::vector<std::complex<double>> out(B * K * J, {-7.0, -7.0});
      hybrid::BatchKernel f;
      f.pack.t_knots = UView<const double, 1>(tk.data(), tk.size());
      f.pack.phi_knots = UView<const double, 1>(pk.data(), pk.size());
      f.pack.phi_c = UView<const double, 2>(pc.data(), 4, C);
      f.pack.mode_c = UView<const std::complex<double>, 3>(mc.data(), K, 4, C);
      f.pack.m = UView<const int32_t, 1>(m.data(), K);
      f.off = UView<const int64_t, 1>(off.data(), B + 1);
      f.coff = UView<const int64_t, 1>(coff.data(), B + 1);
      f.t = UView<const double, 2>(t.data(), B, J);
      f.out = UView<std::complex<double>, 3>(out.data(), B, K, J);
      f.s = -1.0;
      f.C = C;
      f.K = K;
      f.M = M;
      f.any_negative = neg;
      f.J = J;
      f.chunks = 2;
      f.isa = isa;
      // B * chunks = 6 items are run.
      for (int64_t i = 0; i < int64_t(B) * f.chunks; ++i) f(i);
      return out;
    };
    const auto ref = run(Isa::generic);
    // Only the real part is checked against the -7 fill.
    for (auto v : ref) ASSERT_NE(v.real(), -7.0);
    expect_tiers(kEveryTier, ref, run, "batch synthesis");
  }
}

template <class T>
void assemble_case() {
  using C = std::complex<T>;
  // h_mr has N - i0 = 117 samples per row and per Ki entry, against N = 517 for h_insp.
  const int32_t B = 3, Ki = 4, K = 3, N = 517, i0 = 400;
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> ud(-1.0, 1.0);
  auto cfill = [&](std::size_t n) {
    std::vector<C> v(n);
    for (auto& x : v) x = C(static_cast<T>(ud(rng)), static_cast<T>(ud(rng)));
    return v;
  };
  std::vector<C> hi = cfill(B * Ki * N), hm = cfill(B * Ki * (N - i0)), wp = cfill(B * K),
                 wm = cfill(B * K);
  std::vector<T> tg(B * N), tau0{T(-90), T(-80.5), T(-95)}, ts{T(-85), T(-90), T(-60.25)},
      te{T(50), T(12), T(30)};
  for (int32_t b = 0; b < B; ++b)
    for (int32_t n = 0; n < N; ++n) tg[b * N + n] = static_cast<T>(-100.0 + 0.25 * n);
  // idx values stay below Ki = 4.
  std::vector<int32_t> idx{2, 0, 3}, jdx{1, 1, 0};
  auto run = [&](Isa isa) {
    std::vector<T> hp(B * N, T(-7)), hc(B * N, T(-7));
    assemble::Kernel<T> f;
    f.h_insp = UView<const C, 3>(hi.data(), B, Ki, N);
    f.h_mr = UView<const C, 3>(hm.data(), B, Ki, N - i0);
    f.t_geo = UView<const T, 2>(tg.data(), B, N);
    f.tau0 = UView<const T, 1>(tau0.data(), B);
    f.t_start = UView<const T, 1>(ts.data(), B);
    f.tau_end = UView<const T, 1>(te.data(), B);
    f.idx = UView<const int32_t, 1>(idx.data(), K);
    f.jdx = UView<const int32_t, 1>(jdx.data(), K);
    f.wp = UView<const C, 2>(wp.data(), B, K);
    f.wm = UView<const C, 2>(wm.data(), B, K);
    f.hp = UView<T, 2>(hp.data(), B, N);
    f.hc = UView<T, 2>(hc.data(), B, N);
    f.mr_hi = T(20);
    f.b0 = T(0);
    f.blend1 = T(15);
    f.N = N;
    f.K = K;
    f.i0 = i0;
    f.L = 2;
    // L = 2 pieces of len = 259 per row, for B * L = 6 items, and the second piece ends at N.
    f.len = (N + 1) / 2;
    f.isa = isa;
    for (int32_t i = 0; i < B * f.L; ++i) f(i);
    // hp and hc are joined so that one comparison checks both outputs.
    hp.insert(hp.end(), hc.begin(), hc.end());
    return hp;
  };
  const auto ref = run(Isa::generic);
  for (T v : ref) ASSERT_NE(v, T(-7));
  expect_tiers(kEveryTier, ref, run, "assembly");
}

// The assembly case runs once for each type in FloatTypes.
TYPED_TEST(LaneKernels, AssemblyBitsAtEveryWidth) { assemble_case<TypeParam>(); }
