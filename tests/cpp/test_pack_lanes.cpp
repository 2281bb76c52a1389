// Every tier of the pack unit's lane paths gives the bits of its one-sample
// path: the row items' run_all (time map and mode content, below and above
// the edge, with groups that straddle an element boundary and tails) and the
// batched 4PN weight kernels (sample chunks whose ends do not fill a vector).
#include "pack/pack_items.hpp"
#include "pack/pn4_grid_kernels.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

#include <cmath>
#include <random>
#include <vector>

using namespace radiredide;

namespace {

// One row's inputs: knots on [-60, 0] with the edge at knot i_edge, a PN arm
// (phase -> x and phase -> time splines) below it, and element fits of time
// and K modes above it, on breaks that several knots share and some groups of
// knots straddle.
struct RowFixture {
  int32_t C = 121, i_edge = 53, E = 5, O, K = 5;
  std::vector<double> phi, breaks, tau_coefs, mode_coefs;
  std::vector<double> pn_phase, S_x, S_t;
  std::vector<double> table, cos_m, sin_m, p_exp, R_edge;
  std::vector<int32_t> widx{0, 3, 7, 1, 5};
  std::vector<unsigned char> no_pn{0, 0, 1, 0, 0};
  std::mt19937_64 rng{11};

  explicit RowFixture(int32_t order) : O(order) {
    std::normal_distribution<double> nd;
    phi = linspace(-60.0, 0.0, C);
    const double phi_edge = phi[i_edge] - 0.3;
    breaks = linspace(phi_edge, 0.5, E + 1);
    breaks[3] += 0.37;  // uneven elements
    for (int32_t i = 0; i < 2 * E * O; ++i) tau_coefs.push_back(nd(rng) * std::pow(0.5, i % O));
    for (int32_t i = 0; i < 2 * K * E * O; ++i)
      mode_coefs.push_back(nd(rng) * std::pow(0.5, (i / 2) % O));
    // The PN arm: x rising from 0.01 to 0.08 over the phases below the edge.
    const int32_t n = 40;
    pn_phase = linspace(-61.0, phi_edge + 1.0, n);
    std::vector<double> xs(n), ts(n);
    for (int32_t j = 0; j < n; ++j) {
      const double s = (pn_phase[j] - pn_phase[0]) / (pn_phase[n - 1] - pn_phase[0]);
      xs[j] = 0.01 + 0.07 * s * s;
      ts[j] = -5000.0 + 4900.0 * s;
    }
    EXPECT_TRUE(spline_nak(pn_phase, xs.data(), n, S_x));
    EXPECT_TRUE(spline_nak(pn_phase, ts.data(), n, S_t));
    table.resize(kModeCoeffCount);
    mode_coeffs(2.5, 0.3, -0.4, table.data());
    for (int32_t k = 0; k < K; ++k) {
      cos_m.push_back(std::cos(0.7 * k - 1.0));
      sin_m.push_back(std::sin(0.7 * k - 1.0));
      R_edge.push_back(1.0 + 0.1 * nd(rng));
      R_edge.push_back(0.1 * nd(rng));
    }
    p_exp = {-1.0, 0.8, 1.7, -1.0, 2.5};
  }

  PackTimeMapItem time_item(double* t, Isa isa) const {
    return PackTimeMapItem{.phi_knots = phi.data(),
                           .t_knots = t,
                           .i_edge = i_edge,
                           .pn_phase = pn_phase.data(),
                           .S_t = S_t.data(),
                           .n_int = static_cast<int32_t>(pn_phase.size()) - 1,
                           .dt_edge = 3.25,
                           .tau = PackFit{breaks.data(), tau_coefs.data(), E, O},
                           .isa = isa};
  }

  PackModeContentItem content_item(double* content, Isa isa) const {
    return PackModeContentItem{.phi_knots = phi.data(),
                               .i_edge = i_edge,
                               .C = C,
                               .K = K,
                               .pn_phase = pn_phase.data(),
                               .S_x = S_x.data(),
                               .n_int = static_cast<int32_t>(pn_phase.size()) - 1,
                               .phi_edge = breaks[0],
                               .roll_width = 25.0,
                               .v_edge = 0.27,
                               .weight_table = table.data(),
                               .cos_m = cos_m.data(),
                               .sin_m = sin_m.data(),
                               .widx = widx.data(),
                               .p_exp = p_exp.data(),
                               .R_edge = R_edge.data(),
                               .no_pn = no_pn.data(),
                               .breaks = breaks.data(),
                               .mode_coefs = mode_coefs.data(),
                               .E = E,
                               .O = O,
                               .content = content,
                               .isa = isa};
  }
};

// The item's values from its one-item path (operator(), knot by knot) and
// from run_all at every tier this processor runs.
template <class Make>
void expect_tiers_match_items(const Make& make, size_t count, int32_t n, const char* what) {
  std::vector<double> ref(count, -7.0);
  const auto one = make(ref.data(), Isa::generic);
  for (int32_t i = 0; i < n; ++i) one(i);
  for (double x : ref) ASSERT_TRUE(std::isfinite(x) && x != -7.0) << what;
  expect_tiers(
      kTiersToAvx512, ref,
      [&](Isa isa) {
        std::vector<double> got(count, -7.0);
        make(got.data(), isa).run_all(n);
        return got;
      },
      what);
}

}  // namespace

TEST(PackLanes, TimeMapTiersMatchOneKnot) {
  for (int32_t O : {1, 2, 3, 4, 9}) {
    const RowFixture f(O);
    expect_tiers_match_items([&](double* t, Isa isa) { return f.time_item(t, isa); }, f.C, f.C,
                             "time map");
  }
}

TEST(PackLanes, ModeContentTiersMatchOneKnot) {
  for (int32_t O : {1, 2, 3, 5, 9}) {
    const RowFixture f(O);
    expect_tiers_match_items([&](double* c, Isa isa) { return f.content_item(c, isa); },
                             2 * static_cast<size_t>(f.K) * f.C, f.C, "mode content");
  }
}

// The mode without a PN weight is zero below the edge, in every lane.
TEST(PackLanes, ModeContentWithoutWeightIsZeroBelowEdge) {
  const RowFixture f(4);
  std::vector<double> c(2 * static_cast<size_t>(f.K) * f.C, -7.0);
  f.content_item(c.data(), detected_isa()).run_all(f.C);
  for (int32_t i = 0; i < f.C; ++i) {
    const double* z = &c[2 * (2 * static_cast<size_t>(f.C) + i)];
    if (i < f.i_edge) {
      EXPECT_EQ(z[0], 0.0) << i;
      EXPECT_EQ(z[1], 0.0) << i;
    } else {
      EXPECT_NE(z[0], 0.0) << i;
    }
  }
}

// Rows of N samples cut into chunks of `len` samples; every chunk's tail is
// shorter than a vector for some tier.
template <int Slots, int TableSize, bool Partials>
void expect_batch_tiers_match_scalar() {
  const int32_t B = 3, N = 29, chunks = 3, len = 11;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> ud(0.06, 0.45);
  // v one double past an aligned start: the kernel reads it bytewise.
  std::vector<double> vbuf(static_cast<size_t>(B) * N + 1);
  for (auto& x : vbuf) x = ud(rng);
  const double* v = vbuf.data() + 1;
  std::vector<double> tables(static_cast<size_t>(B) * TableSize);
  const double th[3][3] = {{1.3, 0.2, -0.5}, {4.0, -0.7, 0.1}, {7.5, 0.9, 0.9}};
  for (int32_t b = 0; b < B; ++b) {
    if constexpr (Partials)
      dmode_coeffs(th[b][0], th[b][1], th[b][2], tables.data() + b * TableSize);
    else
      mode_coeffs(th[b][0], th[b][1], th[b][2], tables.data() + b * TableSize);
  }
  std::vector<double> ref(2 * static_cast<size_t>(B) * Slots * N);
  for (int32_t b = 0; b < B; ++b)
    for (int32_t n = 0; n < N; ++n) {
      double re[Slots], im[Slots];
      if constexpr (Partials)
        dmode_weights(v[b * N + n], tables.data() + b * TableSize, re, im);
      else
        mode_weights(v[b * N + n], tables.data() + b * TableSize, re, im);
      for (int s = 0; s < Slots; ++s) {
        ref[2 * ((static_cast<size_t>(b) * Slots + s) * N + n)] = re[s];
        ref[2 * ((static_cast<size_t>(b) * Slots + s) * N + n) + 1] = im[s];
      }
    }
  expect_tiers(
      kTiersToAvx512, ref,
      [&](Isa isa) {
        std::vector<double> out(ref.size(), -7.0);
        const pn4::BatchKernel<Slots, TableSize, Partials> k{
            .v = make_view(v, B, N),
            .tables = make_view(static_cast<const double*>(tables.data()), tables.size()),
            .out = make_view(out.data(), out.size()),
            .n = N,
            .chunks = chunks,
            .len = len,
            .isa = isa};
        for (int32_t i = 0; i < B * chunks; ++i) k(i);
        return out;
      },
      Partials ? "partials" : "weights");
}

TEST(PackLanes, Pn4BatchTiersMatchScalarWeights) {
  expect_batch_tiers_match_scalar<kModeSlots, kModeCoeffCount, false>();
  expect_batch_tiers_match_scalar<kDModeSlots, kDModeCoeffCount, true>();
}
