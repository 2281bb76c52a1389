// Hybrid synthesis, inspiral-merger-ringdown assembly and spin-weight -2
// spherical-harmonic weights: argument checks, staging and launches.
#include "synthesis/synthesis.hpp"
#include "common/launch.hpp"

#include "common/chunking.hpp"
#include "common/errors.hpp"
#include "common/kokkos_compat.hpp"
#include "common/pyarray.hpp"
#include "common/staging.hpp"
#include "synthesis/synthesis_assemble.hpp"
#include "synthesis/synthesis_hybrid.hpp"
#include "synthesis/synthesis_swsh.hpp"
#include "common/workspace.hpp"

#include <Kokkos_Core.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace radiredide {
namespace py = pybind11;

namespace {

using Exec = Kokkos::DefaultExecutionSpace;

// Python docstrings passed to the def calls in register_synthesis; assemble_imr32 and
// assemble_imr32_host are registered with nullptr instead, so they carry only their signatures.
constexpr const char* kEvaluateHybridDoc =
    "Hybridised-extension synthesis: Phi(t) from the (4, n-1) cubic of the coarse time map, "
    "per-mode cubic resample of the (K, 4, n-1) coarse c_lm at Phi, fused exp(i m s Phi) "
    "rotation. Returns ((K, N) strain, (N,) Phi_of_t).";
constexpr const char* kEvaluateHybridHostDoc =
    "Host-space twin of evaluate_hybrid (dispatch table, R7)";
constexpr const char* kEvaluateHybridBatchDoc =
    "WI-4/D1: BATCHED hybridised-extension synthesis over RAGGED packs (flat knots + (B+1) "
    "int64 knot/coefficient-column offsets, the build_extension_pack_batch layout) at (B, J) "
    "span-packed times -> (B, K, J) strain. Per-sample body is evaluate_hybrid's verbatim, so "
    "rows are bitwise the per-row scalar call. float64 only; declined rows must be dropped "
    "before the launch.";
constexpr const char* kAssembleImr64Doc =
    "Fused masks + cosine blend + reflection mode sum -> (hp, hc)";
constexpr const char* kAssembleImr64HostDoc =
    "Host-space twin of assemble_imr64 (dispatch table, R7)";
constexpr const char* kSwshDoc =
    "Spin-weight -2 spherical harmonics on the device: (B, K) complex128 with out[b, k] = "
    "-2Y_{l_k m_k}(inclination_b, azimuth_b), the Goldberg closed form of "
    "fisher.spin_weighted_ylm term for term. Any signed m with |m| <= l, 2 <= l <= 8; a "
    "negative m is its own term table, not a reflection.";

// Mode numbers are negated and used as repetition counts: -2^31 has no
// representable magnitude.
struct ModeSummary {
  // Largest |m| over all modes, handed to the hybrid kernels as M; it stays 0 when K is 0.
  int32_t max_abs = 0;
  // Set as soon as one mode number is below zero, handed to the kernels as any_negative.
  bool any_negative = false;
};
// One pass over the K mode numbers, refusing the single value whose magnitude int32 cannot hold
// and tracking the largest magnitude and the presence of a negative; for example, m = {2, -3, 1}
// gives max_abs 3 and any_negative true.
ModeSummary summarize_modes(const int32_t* m, py::ssize_t K) {
  ModeSummary s;
  for (py::ssize_t k = 0; k < K; ++k) {
    const int32_t mk = load_unaligned(m, k);  // the caller's array, possibly misaligned
    // Negating -2147483648 overflows int32, so it is refused here before the magnitude is formed.
    if (mk == std::numeric_limits<int32_t>::min())
      value_error("m values must have a magnitude representable as int32 (not -2147483648)");
    // After the check above, this negation cannot overflow.
    const int32_t a = mk < 0 ? -mk : mk;
    if (a > s.max_abs) s.max_abs = a;
    if (mk < 0) s.any_negative = true;
  }
  return s;
}

// The pack arrays both hybrid kernels read, as the caller passed them.
struct PackArrays {
  // References to the caller's arrays: a PackArrays lives only as the braced temporary in a
  // stage_pack call, which ends before those arrays go away.
  const carray<double>& t_knots;
  const carray<double>& phi_knots;
  const carray<double>& phi_coefs;
  const carray<cplx>& mode_coefs;
  const carray<int32_t>& m;
};

// Stage the pack's knots (n_knots), phase and mode coefficients (n_cols
// columns) and mode numbers into the slots prefix + "t_knots", ... for the
// kernels.
hybrid::PackViews stage_pack(WorkspacePool& pool, const std::string& prefix, const PackArrays& a,
                             py::ssize_t n_knots, py::ssize_t n_cols) {
  // K comes from mode_coefs, so both callers must already have checked that m has K entries before
  // staging m with this length.
  const py::ssize_t K = a.mode_coefs.shape(0);
  // Slot names are the prefix plus a fixed suffix, so the scalar ("hyb_") and batched ("hybb_")
  // entries use different workspace slots.
  return hybrid::PackViews{
      .t_knots = stage_in(pool, (prefix + "t_knots").c_str(), a.t_knots.data(), n_knots),
      .phi_knots = stage_in(pool, (prefix + "phi_knots").c_str(), a.phi_knots.data(), n_knots),
      .phi_c = stage_in(pool, (prefix + "phi_c").c_str(), a.phi_coefs.data(), 4, n_cols),
      .mode_c = stage_in(pool, (prefix + "mode_c").c_str(), a.mode_coefs.data(), K, 4, n_cols),
      .m = stage_in(pool, (prefix + "m").c_str(), a.m.data(), K)};
}

// ------------------------------------------------------------------ evaluate_hybrid
py::tuple evaluate_hybrid(const carray<double>& t_knots, const carray<double>& phi_coefs,
                          const carray<double>& phi_knots, const carray<cplx>& mode_coefs,
                          const carray<int32_t>& m, double phase_sign, const carray<double>& t,
                          const py::object& weights, long long n_out) {
  // NumPy's own conversion error, if any, comes before every other check.
  carray<double> w;
  // weights is optional: None gives an unweighted run in which w and v_w stay empty and the
  // kernel's weighted flag is false.
  const bool weighted = !weights.is_none();
  if (weighted) w = park_if_interpreter_exits([&] { return carray<double>(weights); });

  require(t_knots.ndim() == 1 && phi_knots.ndim() == 1, "t_knots and phi_knots must be (n,)");
  const py::ssize_t n = t_knots.shape(0);
  // n >= 2 gives at least one cubic span; with n = 5 knots, phi_coefs must be (4, 4) and
  // mode_coefs (K, 4, 4).
  require(phi_knots.shape(0) == n && n >= 2, "t_knots and phi_knots must share n >= 2");
  require(phi_coefs.ndim() == 2 && phi_coefs.shape(0) == 4 && phi_coefs.shape(1) == n - 1,
          "phi_coefs must be (4, n-1)");
  require(mode_coefs.ndim() == 3 && mode_coefs.shape(1) == 4 && mode_coefs.shape(2) == n - 1,
          "mode_coefs must be (K, 4, n-1)");
  const py::ssize_t K = mode_coefs.shape(0);
  require(m.ndim() == 1 && m.shape(0) == K, "m must be (K,)");
  require(t.ndim() == 1, "t must be (N,)");
  const py::ssize_t N = t.shape(0);
  // Runs after the shape of m is known to be (K,), so the scan stays within the array.
  const ModeSummary modes = summarize_modes(m.data(), K);
  if (weighted) require(w.ndim() == 1 && w.shape(0) == N, "weights must be (N,), matching t");
  // n_out = 0 keeps the result width at N; any other value must leave room for every sample of t.
  if (n_out != 0 && n_out < static_cast<long long>(N)) value_error("n_out must be 0 or >= len(t)");
  // The result width is the larger of n_out and N: N = 1000 with n_out = 1024 gives W = 1024, and
  // 24 trailing columns per mode are zero padding.
  const long long W = n_out > static_cast<long long>(N) ? n_out : static_cast<long long>(N);
  staged_count(K, W);  // the result must fit 32-bit indexing before it is allocated
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  // n knots and n - 1 coefficient columns, the shapes checked above.
  const hybrid::PackViews pack = stage_pack(
      pool, "hyb_", {t_knots, phi_knots, phi_coefs, mode_coefs, m}, n, n - 1);
  auto v_t = stage_in(pool, "hyb_t", t.data(), N);
  UView<const double, 1> v_w;
  // Weights are staged only when present; otherwise the kernel receives a default view.
  if (weighted) v_w = stage_in(pool, "hyb_w", w.data(), N);

  // The strain gets the padded width W, while Phi_of_t has one value per sample, N.
  auto strain = new_array<cplx>({K, static_cast<py::ssize_t>(W)});
  auto phi_of_t = new_array<double>({N});
  auto o_strain = stage_out(pool, "hyb_out", mutable_ptr(strain), K, W);
  auto o_phi = stage_out(pool, "hyb_phi_of_t", mutable_ptr(phi_of_t), N);
  // Padding columns are zero in whatever the kernel writes into, so that a
  // staged result's copy-back carries zeros there too.
  if (W > N)
    for (py::ssize_t k = 0; k < K; ++k)
      std::memset(static_cast<void*>(&o_strain.target(k, N)), 0,
                  static_cast<size_t>(W - N) * sizeof(cplx));

  // M and any_negative come from the mode scan; n, K and N are narrowed to int32 for the kernel.
  const hybrid::RowKernel f{.pack = pack,
                            .t = v_t,
                            .w = v_w,
                            .strain = o_strain.target,
                            .phi_of_t = o_phi.target,
                            .s = phase_sign,
                            .n = static_cast<int32_t>(n),
                            .K = static_cast<int32_t>(K),
                            .N = static_cast<int32_t>(N),
                            .M = modes.max_abs,
                            .weighted = weighted,
                            .any_negative = modes.any_negative};
  // Ceiling of N / kItem, one work item per kItem samples: with kItem 4, N = 10 gives 3 items; N =
  // 0 gives none.
  const int32_t items = static_cast<int32_t>((static_cast<int64_t>(N) + hybrid::kItem - 1) /
                                             hybrid::kItem);
  // The fence that follows makes every kernel write complete before the staged results are copied
  // back to the NumPy arrays.
  launch("hybrid_synthesis", Kokkos::RangePolicy<Exec>(0, items), f);
  Exec().fence();
  o_strain.copy_back();
  o_phi.copy_back();
  // Both arrays are returned as a tuple, the strain first and Phi_of_t second.
  return py::make_tuple(strain, phi_of_t);
}

// ------------------------------------------------------------ evaluate_hybrid_batch
py::array evaluate_hybrid_batch(const carray<double>& t_knots, const carray<int64_t>& offsets,
                                const carray<double>& phi_coefs, const carray<int64_t>& coffsets,
                                const carray<double>& phi_knots, const carray<cplx>& mode_coefs,
                                const carray<int32_t>& m, double phase_sign,
                                const carray<double>& t) {
  require(t_knots.ndim() == 1 && phi_knots.ndim() == 1, "t_knots and phi_knots must be (T,)");
  require(t_knots.shape(0) == phi_knots.shape(0), "t_knots and phi_knots must share T");
  const py::ssize_t T = t_knots.shape(0);
  require(offsets.ndim() == 1 && coffsets.ndim() == 1 && offsets.shape(0) == coffsets.shape(0) &&
              offsets.shape(0) >= 2,
          "offsets/coffsets must be (B+1,)");
  // offsets holds B + 1 entries, and the check above requires at least two, so B >= 1.
  const py::ssize_t B = offsets.shape(0) - 1;
  require(phi_coefs.ndim() == 2 && phi_coefs.shape(0) == 4, "phi_coefs must be (4, C)");
  const py::ssize_t C = phi_coefs.shape(1);
  require(mode_coefs.ndim() == 3 && mode_coefs.shape(1) == 4 && mode_coefs.shape(2) == C,
          "mode_coefs must be (K, 4, C)");
  const py::ssize_t K = mode_coefs.shape(0);
  require(m.ndim() == 1 && m.shape(0) == K, "m must be (K,)");
  require(t.ndim() == 2 && t.shape(0) == B, "t must be (B, J)");
  const py::ssize_t J = t.shape(1);

  // The offsets index the flat arrays: both vectors must run from 0 to the
  // flat lengths without decreasing before any difference is formed.
  const int64_t* off_p = offsets.data();
  const int64_t* coff_p = coffsets.data();
  // Read bytewise: the caller's offset vectors may be misaligned (they are staged below).
  const auto off = [off_p](py::ssize_t i) { return load_unaligned(off_p, i); };
  const auto coff = [coff_p](py::ssize_t i) { return load_unaligned(coff_p, i); };
  const char* kPrefix = "offsets/coffsets are not a prefix sum of the flat pack lengths";
  // Two rows with 3 and 4 knots give offsets {0, 3, 7} with T = 7 and coffsets {0, 2, 5} with C =
  // 5; these end checks tie the last entries to the flat lengths.
  require(off(0) == 0 && coff(0) == 0 && off(B) == static_cast<int64_t>(T) &&
              coff(B) == static_cast<int64_t>(C),
          kPrefix);
  // Non-decreasing offsets keep every later difference non-negative and every row's span inside
  // the flat arrays.
  for (py::ssize_t b = 0; b < B; ++b)
    require(off(b) <= off(b + 1) && coff(b) <= coff(b + 1), kPrefix);
  for (py::ssize_t b = 0; b < B; ++b) {
    // Row b has nb knots and must own exactly nb - 1 coefficient columns; in the example above row
    // 1 has 4 knots and 5 - 2 = 3 columns.
    const int64_t nb = off(b + 1) - off(b);
    require(nb >= 2 && coff(b + 1) - coff(b) == nb - 1,
            "every row needs n_b >= 2 knots and exactly n_b - 1 coefficient columns (declined "
            "rows must be dropped before the launch)");
  }
  const ModeSummary modes = summarize_modes(m.data(), K);
  // B x K x J must fit the 32-bit indexing the kernel uses, checked before the result is
  // allocated; J32 below relies on it.
  staged_count(B, K, J);  // the result must fit 32-bit indexing before it is allocated
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  const hybrid::PackViews pack = stage_pack(pool, "hybb_",
                                            {t_knots, phi_knots, phi_coefs, mode_coefs, m}, T, C);
  // The offset vectors are staged with all B + 1 entries, so the kernel sees both ends of every
  // row.
  auto v_off = stage_in(pool, "hybb_off", off_p, B + 1);
  auto v_coff = stage_in(pool, "hybb_coff", coff_p, B + 1);
  auto v_t = stage_in(pool, "hybb_t", t.data(), B, J);

  auto result = new_array<cplx>({B, K, J});
  auto o_out = stage_out(pool, "hybb_out", mutable_ptr(result), B, K, J);

  const int32_t J32 = static_cast<int32_t>(J);
  using Policy = Kokkos::RangePolicy<Exec, Kokkos::IndexType<int64_t>>;
  // The policy is rebuilt from the thread count: each row is split into chunks sample chunks, one
  // work item per (row, chunk), and the third member is one chunk's sample length times K.
  launch_chunked("hybrid_synthesis_batch", [&](int threads) {
    const int32_t chunks = sample_chunk_count(J32, static_cast<int32_t>(B), threads);
    return Chunked<Policy, hybrid::BatchKernel>{Policy(0, static_cast<int64_t>(B) * chunks),
                                                {.pack = pack,
                                                 .off = v_off,
                                                 .coff = v_coff,
                                                 .t = v_t,
                                                 .out = o_out.target,
                                                 .s = phase_sign,
                                                 .C = static_cast<int32_t>(C),
                                                 .K = static_cast<int32_t>(K),
                                                 .M = modes.max_abs,
                                                 .any_negative = modes.any_negative,
                                                 .J = J32,
                                                 .chunks = chunks,
                                                 .isa = detected_isa()},
                                                chunk_length(J, chunks) * K};
  });
  // Results are copied back only after the fence, once the kernel has finished writing.
  Exec().fence();
  o_out.copy_back();
  return result;
}

// ----------------------------------------------------------------- assemble_imr
template <class T>
py::tuple assemble_imr(const carray<std::complex<T>>& h_insp, const carray<int32_t>& idx,
                       const carray<std::complex<T>>& h_mr, const carray<int32_t>& jdx,
                       long long i0, const carray<T>& t_geo, const carray<T>& tau0,
                       const carray<T>& t_start, const carray<T>& tau_end, double mr_hi, double b0,
                       double blend1, const carray<std::complex<T>>& wp,
                       const carray<std::complex<T>>& wm) {
  // Extents are taken before the rank checks below; the kernel needs B, K_i and N from h_insp, K
  // from idx and K_m and N_t from h_mr.
  const py::ssize_t B = extent(h_insp, 0);
  const py::ssize_t Ki = extent(h_insp, 1);
  const py::ssize_t N = extent(h_insp, 2);
  const py::ssize_t K = extent_of(idx, 0, "idx");
  const py::ssize_t Km = extent(h_mr, 1);
  const py::ssize_t Nt = extent(h_mr, 2);
  // 128-bit arithmetic keeps N - i0 from overflowing for any long long i0; N = 4096 with i0 = 3072
  // requires N_t = 1024.
  if (static_cast<__int128>(N) - i0 != static_cast<__int128>(Nt))
    value_error("h_mr tail length must be N - i0");
  // The tail check bounds i0 <= N; a negative i0 puts every sample in the blend
  // branch, which reads column n - i0 < N_t of h_mr.  With N_t < 2^31 (checked
  // below with the other extents) i0 = N - N_t and n - i0 fit 32 bits.
  // The kernel reads the arrays without further checks: refuse what would read
  // outside them.
  require(h_insp.ndim() == 3, "h_insp must be (B, K_i, N)");
  require(idx.ndim() == 1, "idx must be (K,)");
  require(h_mr.ndim() == 3, "h_mr must be (B, K_m, N - i0)");
  // Each idx entry selects a row of h_insp's mode axis, read unaligned like the mode numbers; an
  // entry of K_i or more is refused.
  for (py::ssize_t k = 0; k < K; ++k)
    require(load_unaligned(idx.data(), k) >= 0 && load_unaligned(idx.data(), k) < Ki,
            "idx entries must lie in [0, K_i)");
  require(jdx.ndim() == 1 && jdx.shape(0) == K, "jdx must be (K,)");
  for (py::ssize_t k = 0; k < K; ++k)
    require(load_unaligned(jdx.data(), k) >= 0 && load_unaligned(jdx.data(), k) < Km,
            "jdx entries must lie in [0, K_m)");
  // h_mr may hold more rows than B; only the first B are needed, but all are staged.
  require(h_mr.shape(0) >= B, "h_mr must have at least B rows");
  require(t_geo.ndim() == 2 && t_geo.shape(0) == B && t_geo.shape(1) == N, "t_geo must be (B, N)");
  require(tau0.ndim() == 1 && tau0.shape(0) == B, "tau0 must be (B,)");
  require(t_start.ndim() == 1 && t_start.shape(0) == B, "t_start must be (B,)");
  require(tau_end.ndim() == 1 && tau_end.shape(0) == B, "tau_end must be (B,)");
  require(wp.ndim() == 2 && wp.shape(0) == B && wp.shape(1) == K, "wp must be (B, K)");
  require(wm.ndim() == 2 && wm.shape(0) == B && wm.shape(1) == K, "wm must be (B, K)");
  // The second call bounds h_mr's full size, which also keeps N_t below 2^31 as the tail comment
  // above requires.
  staged_count(B, N);
  staged_count(h_mr.shape(0), Km, Nt);
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  auto v_hi = stage_in(pool, "asm_h_insp", h_insp.data(), B, Ki, N);
  auto v_hm = stage_in(pool, "asm_h_mr", h_mr.data(), h_mr.shape(0), Km, Nt);
  auto v_t = stage_in(pool, "asm_t", t_geo.data(), B, N);
  auto v_tau0 = stage_in(pool, "asm_tau0", tau0.data(), B);
  auto v_ts = stage_in(pool, "asm_tstart", t_start.data(), B);
  auto v_te = stage_in(pool, "asm_tauend", tau_end.data(), B);
  auto v_idx = stage_in(pool, "asm_idx", idx.data(), K);
  auto v_jdx = stage_in(pool, "asm_jdx", jdx.data(), K);
  auto v_wp = stage_in(pool, "asm_wp", wp.data(), B, K);
  auto v_wm = stage_in(pool, "asm_wm", wm.data(), B, K);

  auto hp = new_array<T>({B, N});
  auto hc = new_array<T>({B, N});
  auto o_hp = stage_out(pool, "asm_hp", mutable_ptr(hp), B, N);
  auto o_hc = stage_out(pool, "asm_hc", mutable_ptr(hc), B, N);

  // L chunks per batch row of len samples each; B x L work items, each weighted by len times K.
  launch_chunked("assemble_imr", [&](int threads) {
    const int32_t L = sample_chunk_count(static_cast<int32_t>(N), static_cast<int32_t>(B), threads);
    const int32_t len = static_cast<int32_t>(chunk_length(N, L));
    const int32_t items = flat_size_i32("assemble_imr work items", B, L);
    // mr_hi, b0 and blend1 are cast to T, so the float variant works with float-rounded values; i0
    // is narrowed to int32 under the bound given by the tail check.
    return Chunked<Kokkos::RangePolicy<Exec>, assemble::Kernel<T>>{
        Kokkos::RangePolicy<Exec>(0, items),
        {.h_insp = v_hi,
         .h_mr = v_hm,
         .t_geo = v_t,
         .tau0 = v_tau0,
         .t_start = v_ts,
         .tau_end = v_te,
         .idx = v_idx,
         .jdx = v_jdx,
         .wp = v_wp,
         .wm = v_wm,
         .hp = o_hp.target,
         .hc = o_hc.target,
         .mr_hi = static_cast<T>(mr_hi),
         .b0 = static_cast<T>(b0),
         .blend1 = static_cast<T>(blend1),
         .N = static_cast<int32_t>(N),
         .K = static_cast<int32_t>(K),
         .i0 = static_cast<int32_t>(i0),
         .L = L,
         .len = len,
         .isa = detected_isa()},
        static_cast<int64_t>(len) * K};
  });
  // Fence, then copy back both polarisations before returning them as (hp, hc).
  Exec().fence();
  o_hp.copy_back();
  o_hc.copy_back();
  return py::make_tuple(hp, hc);
}

// ------------------------------------------------------------------ swsh_weights
template <class Space>
py::array swsh_weights(const carray<int32_t>& ells, const carray<int32_t>& emms,
                       const carray<double>& inclination, const carray<double>& azimuth) {
  // ells and emms pair up entry by entry, and the angles pair up by row; nothing is broadcast
  // here.
  require(ells.ndim() == 1 && emms.ndim() == 1 && ells.shape(0) == emms.shape(0),
          "ells and emms must be (K,) of equal length");
  require(inclination.ndim() == 1 && azimuth.ndim() == 1 &&
              inclination.shape(0) == azimuth.shape(0),
          "inclination and azimuth must be (B,) of equal length; broadcast a shared angle on "
          "the caller's side");
  const py::ssize_t K = ells.shape(0);
  const py::ssize_t B = inclination.shape(0);
  // K must fit int32 before the term table is built with it.
  const int32_t Ki = fit_i32(K, "K");
  // The table is built on the host from the caller's mode lists, which are then staged as flat
  // term arrays.
  SwshTermTable table = build_swsh_term_table(ells.data(), emms.data(), Ki);
  // Called only for its check that B x K fits int32; its value is not kept.
  flat_size_i32("B*K", B, K);
  const int32_t rows = static_cast<int32_t>(B);
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  // Total term count over all modes, the length of each flat term array.
  const auto nt = static_cast<int64_t>(table.coef.size());
  const SwshTermViews terms{
      .coef = stage_in(pool, "swsh.coef", table.coef.data(), nt),
      .cos_power = stage_in(pool, "swsh.cos_power", table.cos_power.data(), nt),
      .sin_power = stage_in(pool, "swsh.sin_power", table.sin_power.data(), nt),
      .offset = stage_in(pool, "swsh.offset", table.offset.data(), K + 1),
      .emm = stage_in(pool, "swsh.emm", table.emm.data(), K)};
  const auto v_inc = stage_in(pool, "swsh.inclination", inclination.data(), B);
  const auto v_az = stage_in(pool, "swsh.azimuth", azimuth.data(), B);
  auto out = new_array<cplx>({B, K});
  auto o_out = stage_out(pool, "swsh.out", mutable_ptr(out), B, K);

  // uses is derived from the table by swsh_uses and handed to the kernel with K.
  const SwshWeightsKernel f{.terms = terms,
                            .inclination = v_inc,
                            .azimuth = v_az,
                            .out = o_out.target,
                            .K = Ki,
                            .uses = swsh_uses(table)};
  // One work item per row b, that is per (inclination, azimuth) pair, run in the execution space
  // this instantiation was registered for.
  launch("swsh_weights", Kokkos::RangePolicy<Space>(0, rows), f);
  // The fence is on the same Space as the launch, so copy_back sees all writes.
  Space().fence();
  o_out.copy_back();
  return out;
}

// Binds one assemble_imr instantiation with its fourteen keyword names; T sets the complex and
// real element types the arrays must convert to.
template <class T>
void def_assemble(py::module_& mod, const char* name, const char* doc) {
  mod.def(name, &assemble_imr<T>, py::arg("h_insp"), py::arg("idx"), py::arg("h_mr"),
          py::arg("jdx"), py::arg("i0"), py::arg("t_geo"), py::arg("tau0"), py::arg("t_start"),
          py::arg("tau_end"), py::arg("mr_hi"), py::arg("b0"), py::arg("blend1"), py::arg("wp"),
          py::arg("wm"), doc);
}

// weights defaults to None and n_out to 0, the unweighted path with width N.
void def_hybrid(py::module_& mod, const char* name, const char* doc) {
  mod.def(name, &evaluate_hybrid, py::arg("t_knots"), py::arg("phi_coefs"), py::arg("phi_knots"),
          py::arg("mode_coefs"), py::arg("m"), py::arg("phase_sign"), py::arg("t"),
          py::arg("weights") = py::none(), py::arg("n_out") = 0, doc);
}

}  // namespace

// Registers the device entries, their host twins and the per-space swsh weights, each group at its
// own place.
void register_synthesis(bind::Names& names) {
  names.at(bind::Place::functions, [](py::module_& m) {
    def_hybrid(m, "evaluate_hybrid", kEvaluateHybridDoc);
    m.def("evaluate_hybrid_batch", &evaluate_hybrid_batch, py::arg("t_knots"), py::arg("offsets"),
          py::arg("phi_coefs"), py::arg("coffsets"), py::arg("phi_knots"), py::arg("mode_coefs"),
          py::arg("m"), py::arg("phase_sign"), py::arg("t"), kEvaluateHybridBatchDoc);
    // The double and float instantiations share one body; only T differs.
    def_assemble<double>(m, "assemble_imr64", kAssembleImr64Doc);
    def_assemble<float>(m, "assemble_imr32", nullptr);  // no docstring: the signature alone
  });
  // The host twins cover evaluate_hybrid and both assemble variants; evaluate_hybrid_batch has no
  // host entry here.
  names.at(bind::Place::host_functions, [](py::module_& m) {
    def_hybrid(m, "evaluate_hybrid_host", kEvaluateHybridHostDoc);
    def_assemble<double>(m, "assemble_imr64_host", kAssembleImr64HostDoc);
    def_assemble<float>(m, "assemble_imr32_host", nullptr);
  });
  // per_space calls the lambda once per execution space, registering swsh_weights64 through each
  // Spaces object.
  names.at(bind::Place::tail, [](py::module_& m) {
    bind::per_space(m, []<class Space>(bind::Spaces<Space>& s) {
      s.def("swsh_weights64", &swsh_weights<Space>, py::arg("ells"), py::arg("emms"),
            py::arg("inclination"), py::arg("azimuth"), kSwshDoc);
    });
  });
}

}  // namespace radiredide
