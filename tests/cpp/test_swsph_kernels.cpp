// The instruction-set variants of the merger-ringdown contraction (kernel rows
// and the tiled apply) and of the spheroidal scalar maps give the bits of the
// generic code, including the training-point, column and batch-row tails that
// do not fill a vector or a register block.
#include "swsph/swsph_kernels.hpp"
#include "swsph/theta_contract.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace radiredide;

namespace {

std::vector<double> uniform(std::mt19937_64& rng, std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> ud(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = ud(rng);
  return v;
}

constexpr double kFill = -7.0;

// ---------------------------------------------------------------- tiled apply

// One group of the contraction: B batch rows, tg trend rows and n_train kernel
// rows per (batch row, channel), cg stored columns padded to wg, and the
// output position of every stored column.
struct ApplyCase {
  int32_t B, tg, n_train, cg, wg;
  int order;  // 0: columns side by side, 1: reversed, 2: every other position
};

struct ApplyFixture {
  ApplyCase c;
  int64_t PEO;
  std::vector<double> re, im, trend, krows;
  std::vector<int64_t> pos;

  explicit ApplyFixture(const ApplyCase& c_, uint64_t seed) : c(c_) {
    std::mt19937_64 rng(seed);
    const int32_t nrows = c.tg + c.n_train;
    re = spread(rng, static_cast<std::size_t>(nrows) * c.wg);
    im = spread(rng, static_cast<std::size_t>(nrows) * c.wg);
    trend = spread(rng, static_cast<std::size_t>(c.B) * 4 * c.tg);
    krows = spread(rng, static_cast<std::size_t>(c.B) * 4 * c.n_train);
    PEO = 2 * int64_t(c.cg) + 3;
    for (int32_t j = 0; j < c.cg; ++j)
      pos.push_back(c.order == 0 ? j + 1 : c.order == 1 ? c.cg - 1 - j : 2 * j);
  }

  double row_value(int32_t b, int ch, int32_t r) const {
    return r < c.tg ? trend[(int64_t(b) * 4 + ch) * c.tg + r]
                    : krows[(int64_t(b) * 4 + ch) * c.n_train + (r - c.tg)];
  }

  // C (B, PEO) then dC (B, 3, PEO), real pairs, filled with kFill where no
  // column lands.
  std::vector<double> run(Isa isa) const {
    std::vector<double> C(2 * std::size_t(c.B) * PEO, kFill), dC(6 * std::size_t(c.B) * PEO, kFill);
    for (int32_t c0 = 0; c0 < c.wg; c0 += mr::kApplyWidth) {
      const int32_t width = (c0 + mr::kApplyWidth <= c.wg) ? mr::kApplyWidth : 8;
      const int32_t ncols = std::min(width, c.cg - c0);
      for (int32_t b0 = 0; b0 < c.B; b0 += mr::kApplyRowChunk) {
        const mr::ApplyTileArgs a{.wre = re.data() + c0,
                                  .wim = im.data() + c0,
                                  .wg = c.wg,
                                  .trend = trend.data(),
                                  .trend_b = 4 * int64_t(c.tg),
                                  .trend_ch = c.tg,
                                  .krows = krows.data(),
                                  .krow_b = 4 * int64_t(c.n_train),
                                  .krow_ch = c.n_train,
                                  .tg = c.tg,
                                  .nrows = c.tg + c.n_train,
                                  .b0 = b0,
                                  .b1 = std::min(c.B, b0 + mr::kApplyRowChunk),
                                  .width = width,
                                  .pos = pos.data() + c0,
                                  .ncols = ncols,
                                  .C = C.data(),
                                  .dC = dC.data(),
                                  .PEO = PEO};
        mr::apply_tile(a, isa);
      }
    }
    C.insert(C.end(), dC.begin(), dC.end());
    return C;
  }

  // The documented order: block rows in chunks of 32, each chunk's products
  // summed in increasing row from +0.0, the chunk sums added to a total
  // started from +0.0.
  std::vector<double> oracle() const {
    std::vector<double> C(2 * std::size_t(c.B) * PEO, kFill), dC(6 * std::size_t(c.B) * PEO, kFill);
    const int32_t nrows = c.tg + c.n_train;
    for (int32_t b = 0; b < c.B; ++b)
      for (int ch = 0; ch < 4; ++ch)
        for (int32_t j = 0; j < c.cg; ++j) {
          double tot[2] = {0.0, 0.0};
          for (int32_t r0 = 0; r0 < nrows; r0 += mr::kApplyChunk) {
            double part[2] = {0.0, 0.0};
            for (int32_t r = r0; r < std::min(nrows, r0 + mr::kApplyChunk); ++r) {
              const double v = row_value(b, ch, r);
              part[0] = part[0] + v * re[int64_t(r) * c.wg + j];
              part[1] = part[1] + v * im[int64_t(r) * c.wg + j];
            }
            tot[0] = tot[0] + part[0];
            tot[1] = tot[1] + part[1];
          }
          double* d = (ch == 0) ? &C[2 * (int64_t(b) * PEO + pos[j])]
                                : &dC[2 * ((int64_t(b) * 3 + ch - 1) * PEO + pos[j])];
          d[0] = tot[0];
          d[1] = tot[1];
        }
    C.insert(C.end(), dC.begin(), dC.end());
    return C;
  }
};

}  // namespace

TEST(ThetaContract, ApplyTileTiersMatchTheSumOrder) {
  // Batch rows past one row chunk (24) and pair counts that leave 4-pair
  // tails; a trend/kernel boundary inside a chunk and past the first chunk;
  // 16-column items, lone 8-column tiles, padding columns and scattered
  // positions.
  const ApplyCase cases[] = {
      {1, 3, 5, 5, 8, 2},     {29, 5, 61, 21, 24, 0}, {7, 0, 40, 32, 32, 1},
      {24, 35, 0, 16, 16, 0}, {5, 2, 1, 8, 8, 0},     {26, 33, 30, 40, 40, 2},
  };
  uint64_t seed = 1;
  for (const ApplyCase& c : cases) {
    const ApplyFixture f(c, seed++);
    expect_tiers(
        kTiersToAvx512, f.oracle(), [&](Isa isa) { return f.run(isa); },
        ::testing::Message() << "B=" << c.B << " tg=" << c.tg << " n_train=" << c.n_train
                             << " cg=" << c.cg);
  }
}

// ---------------------------------------------------------------- kernel rows

TEST(ThetaContract, KernelRowTiersMatchOnePointAtATime) {
  for (int32_t n : {1, 3, 13, 37}) {
    std::mt19937_64 rng(100 + n);
    const int32_t B = 3, G = 2;
    auto u = uniform(rng, B * 3, -1.0, 1.0);
    auto jac = spread(rng, B * 9);
    auto U = uniform(rng, std::size_t(n) * 3, -1.0, 1.0);
    const std::vector<double> sign = {1.0, -1.0};
    auto ls = uniform(rng, G * 3, 0.5, 1.5);
    auto run = [&](Isa isa) {
      std::vector<double> rows(std::size_t(B) * G * 4 * n, kFill);
      const mr::ContractRowsKernel k{.u = make_view(u.data(), B, 3),
                                     .jac = make_view(jac.data(), B, 3, 3),
                                     .trainU = make_view(U.data(), n, 3),
                                     .sign = make_view(sign.data(), G),
                                     .ls = make_view(ls.data(), G, 3),
                                     .rows = make_view(rows.data(), B, G, 4, n),
                                     .n_train = n,
                                     .isa = isa};
      for (int64_t b = 0; b < B; ++b)
        for (int64_t g = 0; g < G; ++g) k(b, g);
      return rows;
    };
    // The one-point form: every training point through the double path.
    std::vector<double> ref(std::size_t(B) * G * 4 * n, kFill);
    for (int32_t b = 0; b < B; ++b)
      for (int32_t g = 0; g < G; ++g) {
        mr::KernelRowArgs a;
        for (int d = 0; d < 3; ++d) {
          a.uu[d] = u[3 * b + d];
          a.l[d] = ls[3 * g + d];
          for (int m = 0; m < 3; ++m) a.J[d][m] = jac[9 * b + 3 * d + m];
        }
        a.um[0] = -a.uu[0];
        a.um[1] = a.uu[1];
        a.um[2] = -a.uu[2];
        a.s = sign[g];
        a.U = U.data();
        a.out = ref.data() + (int64_t(b) * G + g) * 4 * n;
        a.n = n;
        mr::kernel_rows_with<double>(a);
      }
    for (double v : ref) EXPECT_NE(v, kFill);
    expect_tiers(kTiersToAvx512, ref, run, ::testing::Message() << "n=" << n);
  }
}

TEST(ThetaContract, KernelRowIsTheSquaredExponentialOfTheGprUnit) {
  // The symmetrised value row against the GPR unit's kernel row and its
  // parity symmetrisation, at a point whose mirror differs from it.
  std::mt19937_64 rng(9);
  const int32_t n = 11;
  auto U = uniform(rng, std::size_t(n) * 3, -1.0, 1.0);
  const double x[3] = {0.3, -0.2, 0.7}, l[3] = {0.6, 0.9, 1.3};
  std::vector<double> rows(4 * n, kFill);
  mr::KernelRowArgs a{};
  for (int d = 0; d < 3; ++d) {
    a.uu[d] = x[d];
    a.l[d] = l[d];
    a.J[d][d] = 1.0;
  }
  a.um[0] = -x[0];
  a.um[1] = x[1];
  a.um[2] = -x[2];
  a.s = -1.0;  // odd parity
  a.U = U.data();
  a.out = rows.data();
  a.n = n;
  mr::kernel_rows_with<double>(a);
  std::vector<double> k(n), scratch(n);
  gpr::rbf_row(x, U.data(), n, l, k.data(), 1);
  gpr::symmetrise(x, U.data(), n, l, 1, k.data(), 1, scratch.data());
  for (int32_t i = 0; i < n; ++i) {
    // ((km * s) + k) * 0.5 and (s * km + k) * 0.5 are the same IEEE operations.
    EXPECT_EQ(rows[i], k[i]) << i;
  }
}

// ---------------------------------------------------------------- scalar maps

namespace {

struct MapFixture {
  int32_t B, n_train, degree;
  std::vector<double> thetas, trend, U, ls, alpha;
  std::vector<int32_t> terms;

  MapFixture(int32_t B_, int32_t n_train_, int32_t degree_, uint64_t seed)
      : B(B_), n_train(n_train_), degree(degree_) {
    std::mt19937_64 rng(seed);
    for (int32_t b = 0; b < B; ++b) {
      const auto r = uniform(rng, 3, -0.8, 0.8);
      thetas.push_back(r[0] + 1.0);
      thetas.push_back(r[1]);
      thetas.push_back(r[2]);
    }
    for (int32_t i = 0; i <= degree; ++i)
      for (int32_t j = 0; i + j <= degree; ++j)
        for (int32_t k = 0; i + j + k <= degree; ++k) terms.insert(terms.end(), {i, j, k});
    trend = spread(rng, terms.size() / 3);
    U = uniform(rng, std::size_t(n_train) * 3, -1.0, 1.0);
    ls = {0.6, 0.8, 1.1};
    alpha = spread(rng, n_train);
  }

  swsph::MapInputs inputs() const {
    const int32_t n_terms = static_cast<int32_t>(terms.size() / 3);
    return swsph::MapInputs{.thetas = make_view(thetas.data(), B, 3),
                            .L0 = 2.0,
                            .chi_lo = -0.8,
                            .w = 1.6,
                            .A0 = 0.8,
                            .degree = degree,
                            .terms = make_view(terms.data(), n_terms, 3),
                            .trend = make_view(trend.data(), n_terms),
                            .n_terms = n_terms,
                            .U = make_view(U.data(), n_train, 3),
                            .ls = make_view(ls.data(), 3),
                            .alpha = make_view(alpha.data(), n_train),
                            .n_train = n_train};
  }

  // The value column, then the four gradient columns, row by row.
  std::vector<double> run(Isa isa) const {
    std::vector<double> val(B, kFill), grad(std::size_t(B) * 4, kFill);
    const swsph::ScalarMapKernel vk{.in = inputs(), .out = make_view(val.data(), B), .isa = isa};
    const swsph::ScalarMapGradKernel gk{
        .in = inputs(), .out = make_view(grad.data(), B, 4), .isa = isa};
    for (int32_t b = 0; b < B; ++b) {
      vk(b);
      gk(b);
    }
    val.insert(val.end(), grad.begin(), grad.end());
    return val;
  }
};

}  // namespace

TEST(SwsphScalarMap, TiersMatchGeneric) {
  // Training-point counts below one lane vector, with a lane tail, and past
  // NumPy's unrolled pairwise blocks (8 and 128).
  for (int32_t n : {1, 7, 13, 301}) {
    const MapFixture f(5, n, 4, 200 + n);
    const auto ref = f.run(Isa::generic);
    for (double v : ref) EXPECT_NE(v, kFill);
    expect_tiers(
        {Isa::avx2, Isa::avx512vl}, ref, [&](Isa isa) { return f.run(isa); },
        ::testing::Message() << "n=" << n);
  }
}

TEST(SwsphScalarMap, GradientValueColumnIsTheValue) {
  // Both kernels sum the same kernel terms in the same pairwise order.
  const MapFixture f(6, 37, 3, 5);
  const auto out = f.run(detected_isa());
  for (int32_t b = 0; b < f.B; ++b) EXPECT_EQ(out[b], out[f.B + 4 * b]) << b;
}
