// The time-grid glue's kernels: every tier of the start-time stencil against a
// plain re-computation of its two sums and frequency, the table searches' NaN
// rules, and the chunk-row walk.
#include "common/chunking.hpp"
#include "common/search.hpp"
#include "glue/glue_kernels.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace radiredide;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FminCase {
  int32_t B, S, E, O;
};

struct FminFixture {
  FminCase c;
  std::vector<double> ct, cx, v;
  std::vector<int32_t> kidx;

  explicit FminFixture(FminCase k, uint64_t seed) : c(k) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> ud(0.0, 1.0);
    ct.resize(size_t(c.B) * c.E * c.O);
    cx.resize(ct.size());
    for (auto& x : ct) x = nd(rng);
    for (auto& x : cx) x = 0.1 * std::abs(nd(rng));
    v.resize(size_t(c.S) * c.O);
    for (auto& x : v) x = ud(rng);
    kidx.resize(c.S);
    for (auto& k : kidx) k = int32_t(rng() % uint64_t(c.E));
    // A node whose frequency sum is NaN and one whose sum lies below the floor.
    cx[size_t(kidx[0]) * c.O] = kNaN;
    if (c.B > 1)
      for (int32_t e = 0; e < c.E; ++e) cx[(size_t(c.E) + e) * c.O] = -1.0;
  }

  // (taug, f22) of every node, each chunk run with the variant of tier isa.
  std::vector<double> run(Isa isa) const {
    const int64_t total = int64_t(c.B) * c.S;
    std::vector<double> taug(total, -7.0), f22(total, -7.0);
    glue::FminStencil k{.c_tau = make_view(ct.data(), c.B, c.E, c.O),
                        .c_x = make_view(cx.data(), c.B, c.E, c.O),
                        .kidx = make_view(kidx.data(), c.S),
                        .v = make_view(v.data(), c.S, c.O),
                        .taug = make_view(taug.data(), c.B, c.S),
                        .f22 = make_view(f22.data(), c.B, c.S),
                        .o = c.O,
                        .s = c.S,
                        .e = c.E,
                        .total = total,
                        .isa = isa};
    for (int64_t ck = 0; ck < (total + glue::kFminChunk - 1) / glue::kFminChunk; ++ck) k(ck);
    taug.insert(taug.end(), f22.begin(), f22.end());
    return taug;
  }

  // The sums over c in ascending order, the product formed first, and the
  // frequency max(sx, 1e-8)^1.5 / pi with a NaN sum taking the floor.
  std::vector<double> oracle() const {
    const int64_t total = int64_t(c.B) * c.S;
    std::vector<double> taug(total), f22(total);
    for (int32_t b = 0; b < c.B; ++b)
      for (int32_t j = 0; j < c.S; ++j) {
        double st = 0.0, sx = 0.0;
        for (int32_t q = 0; q < c.O; ++q) {
          const size_t at = (size_t(b) * c.E + kidx[j]) * c.O + q;
          const double w = v[size_t(j) * c.O + q];
          const double pt = w * ct[at];
          const double px = w * cx[at];
          st = st + pt;
          sx = sx + px;
        }
        taug[size_t(b) * c.S + j] = st;
        f22[size_t(b) * c.S + j] = std::pow(sx > 1e-8 ? sx : 1e-8, 1.5) / 3.141592653589793;
      }
    taug.insert(taug.end(), f22.begin(), f22.end());
    return taug;
  }
};

}  // namespace

// Rows shorter and longer than a vector, node counts and coefficient counts
// that leave tails at every width, and chunks (256 nodes) that end mid-row.
TEST(GlueKernels, FminStencilTiersMatchPlainSums) {
  const FminCase cases[] = {{1, 2, 3, 1},  {23, 13, 17, 11}, {7, 37, 5, 8},
                            {5, 64, 9, 3}, {41, 9, 30, 16},  {3, 100, 4, 21}};
  uint64_t seed = 1;
  for (const FminCase& c : cases) {
    const FminFixture f(c, seed++);
    expect_tiers(
        kTiersToAvx512, f.oracle(), [&](Isa isa) { return f.run(isa); },
        ::testing::Message() << "B=" << c.B << " S=" << c.S << " O=" << c.O);
  }
}

// Each form against its standard-library namesake on NaN-free tables, and the
// stated answers for NaN queries and NaN entries.
TEST(GlueKernels, SearchFormsAndTheirNanRules) {
  const std::vector<double> t = {-2.0, -1.0, -1.0, 0.0, 0.5, 0.5, 0.5, 3.0, 7.0};
  const int32_t n = int32_t(t.size());
  const double xs[] = {-5.0, -2.0, -1.5, -1.0, 0.0, 0.25, 0.5, 2.0, 3.0, 7.0, 9.0};
  for (double x : xs) {
    EXPECT_EQ(search::lower_bound(t.data(), n, x),
              std::lower_bound(t.begin(), t.end(), x) - t.begin())
        << x;
    EXPECT_EQ(search::upper_bound(t.data(), n, x),
              std::upper_bound(t.begin(), t.end(), x) - t.begin())
        << x;
    const int32_t last = int32_t(std::upper_bound(t.begin(), t.end(), x) - t.begin()) - 1;
    EXPECT_EQ(search::last_at_or_below(t.data(), n, x), std::max(last, 0)) << x;
    EXPECT_EQ(search::last_at_or_below<search::NanKnot::below>(t.data(), n, x), std::max(last, 0))
        << x;
  }
  EXPECT_EQ(search::lower_bound(t.data(), n, kNaN), 0);
  EXPECT_EQ(search::upper_bound(t.data(), n, kNaN), n);
  EXPECT_EQ(search::last_at_or_below(t.data(), n, kNaN), 0);
  EXPECT_EQ(search::last_at_or_below<search::NanKnot::below>(t.data(), n, kNaN), 0);
  EXPECT_EQ(search::last_at_or_below(t.data(), 1, 5.0), 0);
  EXPECT_EQ(search::lower_bound(t.data(), 0, 5.0), 0);

  // A NaN entry: skipped to its left by the default rule, passed by a number
  // under NanKnot::below; lower_bound stops at it, upper_bound passes it.
  const std::vector<double> k = {0.0, 1.0, 2.0, kNaN, 4.0, 5.0, 6.0};
  const int32_t m = int32_t(k.size());
  EXPECT_EQ(search::last_at_or_below(k.data(), m, 2.5), 2);
  EXPECT_EQ(search::last_at_or_below<search::NanKnot::below>(k.data(), m, 2.5), 3);
  EXPECT_EQ(search::lower_bound(k.data(), m, 5.0), 3);
  EXPECT_EQ(search::upper_bound(k.data(), m, 4.5), 5);
}

// Every element of a flat (rows, width) table is visited once, in order, by
// the chunks taken one after another.
TEST(GlueKernels, ChunkRowsCoverTheTableOnce) {
  const int64_t shapes[][3] = {{1, 1, 1}, {3, 7, 5}, {4, 5, 64}, {9, 13, 8}, {2, 100, 256}};
  for (const auto& s : shapes) {
    const int64_t rows = s[0], width = s[1], chunk = s[2], total = rows * width;
    std::vector<int64_t> seen;
    for (int64_t c = 0; c < (total + chunk - 1) / chunk; ++c)
      for_chunk_rows(c, chunk, total, width, [&](int64_t r, int64_t rs, int64_t lo, int64_t hi) {
        EXPECT_EQ(rs, r * width);
        EXPECT_LT(lo, hi);
        for (int64_t j = lo; j < hi; ++j) seen.push_back(rs + j);
      });
    ASSERT_EQ(int64_t(seen.size()), total) << rows << "x" << width << " / " << chunk;
    for (int64_t i = 0; i < total; ++i) EXPECT_EQ(seen[i], i);
  }
}
