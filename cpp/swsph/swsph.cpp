// Bindings of the spheroidal scalar maps (value and closed-form gradient) and
// of the rewind rates and padded mixing tensors of the merger-ringdown stage:
// argument checks, staging and launches.  The kernels live in
// swsph_kernels.hpp.
#include "swsph/swsph.hpp"
#include "common/launch.hpp"

#include "common/errors.hpp"
#include "common/pyarray.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"
#include "swsph/swsph_kernels.hpp"
#include "common/workspace.hpp"

#include <Kokkos_Core.hpp>

#include <complex>
#include <cstdint>
#include <cstring>

namespace radiredide {
namespace py = pybind11;

namespace {

using namespace swsph;

// ======================================================================
// Scalar map
// ======================================================================

constexpr const char* kScalarMapDoc =
    "swsph._ScalarMap.predict for a batch, WITHOUT the target transform. Bitwise: numpy "
    "pairwise reductions, _rbf's leading 0. + , and std::exp (bitwise numpy's on this build).";

// Docstring bound to swsph_scalar_map_grad; its column order (y, then the three derivatives) is
// the order in which ScalarMapGradKernel writes out[0..3] for each row.
constexpr const char* kScalarMapGradDoc =
    "swsph._ScalarMap._raw_value_and_gradient for a batch: (B, 4) as (y, dy/dlog q, dy/dchi1z, "
    "dy/dchi2z) of the RAW output, WITHOUT the target transform. Closed-form GPR gradient; "
    "bitwise the numpy body on a non-contracting build.";

// One work item per parameter row, 32-bit row index.
template <class Space>
using RowPolicy = Kokkos::RangePolicy<Space, Kokkos::IndexType<int32_t>>;

// Names of the workspace slots that hold each staged input and the result. The value map and the
// gradient map use separate name sets (kMapSlots, kGradSlots).
struct MapSlots {
  const char* th;
  const char* terms;
  const char* trend;
  const char* alpha;
  const char* U;
  const char* ls;
  const char* out;
};
constexpr MapSlots kMapSlots{"smap_th", "smap_terms", "smap_trend", "smap_alpha",
                             "smap_U",  "smap_ls",    "smap_out"};
constexpr MapSlots kGradSlots{"smapg_th", "smapg_terms", "smapg_trend", "smapg_alpha",
                              "smapg_U",  "smapg_ls",    "smapg_out"};

// Extents that have passed the 32-bit checks; the kernels index rows, terms and training points
// with int32_t.
struct MapSizes {
  int32_t B, n_terms, n_train;
};

// Argument checks shared by both maps, all before anything is staged or
// allocated.  The first six are the documented ones, in their order; the
// rest refuse input the kernels could otherwise read past the end of.
MapSizes check_map_args(const carray<double>& thetas, const carray<int32_t>& terms,
                        const carray<double>& trend, const carray<double>& alpha,
                        const carray<double>& U, const carray<double>& ls, int32_t degree,
                        int out_cols) {
  // The first check that fails determines the message, so this order decides which error a caller
  // sees when several arguments are wrong at once.
  require(thetas.ndim() == 2 && thetas.shape(1) == 3, "thetas must be (B, 3) with log q in col 0");
  require(U.ndim() == 2 && U.shape(1) == 3, "U must be (n_train, 3)");
  // The unsigned cast turns a negative degree into a huge value, so a single comparison rejects
  // both ends: for example, -1 becomes 4294967295, which is above kMaxDegree.
  require(static_cast<uint32_t>(degree) <= static_cast<uint32_t>(kMaxDegree),
          "degree must be 0..7");
  const py::ssize_t n_terms = extent(terms, 0);
  require(n_terms == extent(trend, 0), "trend/alpha do not match terms/U");
  require(extent(alpha, 0) == U.shape(0), "trend/alpha do not match terms/U");
  require(extent(ls, 0) == 3, "ls must be (3,)");

  // The term table is indexed as (n_terms, 3) and its entries address table
  // slots 0 .. degree; trend, alpha and ls must hold the values read from them.
  require(terms.ndim() == 2 && terms.shape(1) == 3, "terms must be (n_terms, 3)");
  // size() counts every element, so these checks guarantee that the flat reads of n_terms, n_train
  // and 3 values stay inside the buffers even when the arrays carry extra axes.
  require(trend.size() >= n_terms, "trend/alpha do not match terms/U");
  require(alpha.size() >= U.shape(0), "trend/alpha do not match terms/U");
  require(ls.size() >= 3, "ls must be (3,)");

  MapSizes sz;
  // Each extent must fit in int32, and each product of extents must fit as well. For example, B =
  // 800,000,000 fits, but with 4 result columns the 3.2e9 elements do not, and flat_size_i32
  // rejects that.
  sz.B = fit_i32(thetas.shape(0), "thetas extent");
  sz.n_terms = fit_i32(n_terms, "terms extent");
  sz.n_train = fit_i32(U.shape(0), "U extent");
  flat_size_i32("thetas size", sz.B, 3);
  flat_size_i32("result size", sz.B, out_cols);
  flat_size_i32("terms size", sz.n_terms, 3);
  flat_size_i32("U size", sz.n_train, 3);

  // Entries may sit at any address (misaligned int32 buffers are legal input).
  const auto* raw = reinterpret_cast<const unsigned char*>(terms.data());
  // Each entry must lie in 0..degree, because map_row fills only the Chebyshev slots 0..degree and
  // the trend sums index T and D by these entries. The offset e * 4 is formed in int64_t, and
  // memcpy reads each value without assuming int32 alignment.
  for (int64_t e = 0; e < int64_t(sz.n_terms) * 3; ++e) {
    int32_t t;
    std::memcpy(&t, raw + e * int64_t(sizeof(int32_t)), sizeof(int32_t));
    if (t < 0 || t > degree) value_error("terms entries must be in 0..degree");
  }
  return sz;
}

// Stages the six arrays in the thread's workspace under the given slot names and packs them, with
// the scalar parameters, into the MapInputs that both kernels read.
MapInputs stage_map_inputs(WorkspacePool& pool, const MapSlots& slots, const MapSizes& sz,
                           const carray<double>& thetas, const carray<int32_t>& terms,
                           const carray<double>& trend, const carray<double>& alpha,
                           const carray<double>& U, const carray<double>& ls, double L0,
                           double chi_lo, double chi_hi, double A0, int32_t degree) {
  MapInputs in;
  in.thetas = stage_in(pool, slots.th, thetas.data(), sz.B, 3);
  in.terms = stage_in(pool, slots.terms, terms.data(), sz.n_terms, 3);
  in.trend = stage_in(pool, slots.trend, trend.data(), sz.n_terms);
  in.alpha = stage_in(pool, slots.alpha, alpha.data(), sz.n_train);
  in.U = stage_in(pool, slots.U, U.data(), sz.n_train, 3);
  in.ls = stage_in(pool, slots.ls, ls.data(), 3);
  in.L0 = L0;
  in.chi_lo = chi_lo;
  // A spin interval that is empty, reversed or NaN makes the comparison false, so w becomes 1.0
  // instead of zero or NaN, and map_row's division by w stays finite. For example, chi_lo = -1 and
  // chi_hi = 1 give w = 2, while chi_lo = chi_hi = 0.5 gives 1.0.
  in.w = (chi_hi > chi_lo) ? (chi_hi - chi_lo) : 1.0;
  in.A0 = A0;
  in.degree = degree;
  in.n_terms = sz.n_terms;
  in.n_train = sz.n_train;
  return in;
}

// Both maps after their checks: the kernel over the staged inputs writes the
// (B, cols...) result through its staged view.
template <class Space, class Kernel, class... Cols>
py::array_t<double> run_map(const char* label, WorkspacePool& pool, const MapSlots& slots,
                            const MapSizes& sz, const MapInputs& in, Cols... cols) {
  // The result shape is (B, cols...): the scalar map passes no columns and gets (B,), while the
  // gradient map passes 4 and gets (B, 4).
  py::array_t<double> result = new_array<double>({sz.B, py::ssize_t(cols)...});
  // The kernel writes through staged.target. copy_back runs only after the fence, once every row
  // has been written.
  auto staged = stage_out(pool, slots.out, mutable_ptr(result), sz.B, cols...);
  // The detected instruction set selects the vector variant each row runs. The kernels state that
  // all variants give the same bits.
  const Kernel kern{.in = in, .out = staged.target, .isa = detected_isa()};
  // One work item per parameter row, over 0..B with a 32-bit index. B = 0 launches no items and
  // returns an empty array.
  launch(label, RowPolicy<Space>(0, sz.B), kern);
  Space().fence();
  staged.copy_back();
  return result;
}

// All argument checks run before require_kokkos and before any workspace is touched, so bad input
// is refused without staging anything. out_cols = 1 sizes the (B,) result check.
template <class Space>
py::array_t<double> scalar_map(carray<double> thetas, carray<int32_t> terms, carray<double> trend,
                               carray<double> alpha, carray<double> U, carray<double> ls, double L0,
                               double chi_lo, double chi_hi, double A0, int32_t degree) {
  const MapSizes sz = check_map_args(thetas, terms, trend, alpha, U, ls, degree, 1);
  require_kokkos();
  WorkspacePool& pool = thread_workspace();
  return run_map<Space, ScalarMapKernel>("swsph_scalar_map", pool, kMapSlots, sz,
                                         stage_map_inputs(pool, kMapSlots, sz, thetas, terms, trend,
                                                          alpha, U, ls, L0, chi_lo, chi_hi, A0,
                                                          degree));
}

// The 4 passed to check_map_args sizes the result check, and the same 4 passed to run_map shapes
// the (B, 4) output; these two values must agree.
template <class Space>
py::array_t<double> scalar_map_grad(carray<double> thetas, carray<int32_t> terms,
                                    carray<double> trend, carray<double> alpha, carray<double> U,
                                    carray<double> ls, double L0, double chi_lo, double chi_hi,
                                    double A0, int32_t degree) {
  const MapSizes sz = check_map_args(thetas, terms, trend, alpha, U, ls, degree, 4);
  require_kokkos();
  WorkspacePool& pool = thread_workspace();
  return run_map<Space, ScalarMapGradKernel>("swsph_scalar_map_grad", pool, kGradSlots, sz,
                                             stage_map_inputs(pool, kGradSlots, sz, thetas, terms,
                                                              trend, alpha, U, ls, L0, chi_lo,
                                                              chi_hi, A0, degree),
                                             4);
}

// ======================================================================
// Rewind rates and mixing tensors
// ======================================================================

constexpr const char* kExtrasDoc =
    "enable_swsph's NumPy body: (B, P) re-wind rates and the padded (B, nblk, nlmax, nlmax) "
    "mixing tensor from ~175 np.interp calls reduced to one dispatch. Bitwise: np.interp "
    "verbatim, the rate cast on store, and explicit +0.0 padding.";

// R selects the output precision (float or double). The interpolation runs in double in the
// kernels, and values are cast to R only when stored.
template <class Space, class R>
py::tuple swsph_extras(carray<double> chi_grid, carray<double> wtab, carray<int32_t> is_mode,
                       carray<double> ctab_re, carray<double> ctab_im, carray<int32_t> kvalid,
                       carray<double> chi_f, carray<double> M_f, double s_rot) {
  // Documented checks, in order.
  const py::ssize_t G_ext = extent(chi_grid, 0);
  // Two nodes are the smallest grid that has an interval for InterpAtX to interpolate on.
  require(G_ext >= 2, "chi grid needs >= 2 nodes");
  require(wtab.ndim() == 2 && wtab.shape(1) == G_ext, "wtab must be (P, G)");
  const py::ssize_t P = wtab.shape(0);
  // The last axis of ctab must be the grid, so that each (k, i, j) table row is G contiguous
  // values interpolated at chi_f.
  require(ctab_re.ndim() == 4 && ctab_re.shape(3) == G_ext, "ctab must be (nblk, nlmax, nlmax, G)");
  const py::ssize_t nblk = ctab_re.shape(0);
  const py::ssize_t nlmax = ctab_re.shape(1);
  constexpr const char* kMatch = "ctab_re and ctab_im must match";
  require(ctab_re.shape(2) == nlmax, kMatch);
  require(extent(ctab_im, 0) == nblk, kMatch);
  require(extent(ctab_im, 1) == nlmax, kMatch);
  require(extent(ctab_im, 2) == nlmax, kMatch);
  require(extent(ctab_im, 3) == G_ext, kMatch);
  require(extent(kvalid, 0) == nblk, "kvalid must be (nblk,)");
  const py::ssize_t B = extent(chi_f, 0);
  require(B == extent(M_f, 0), "chi_f and M_f must have the same length");

  // Every array must hold the values the kernels read: is_mode one flag per
  // piece, and no array short of its checked extents (an extra axis of
  // length 0 leaves none).
  require(is_mode.ndim() >= 1 && is_mode.shape(0) == P && is_mode.size() >= P,
          "is_mode must be (P,)");
  // These size checks protect the flat reads that the shape checks alone leave unproven, for
  // example a chi_grid whose first extent is G but which has a zero-length extra axis.
  require(chi_grid.size() >= G_ext, "chi_grid must be (G,)");
  require(kvalid.size() >= nblk, "kvalid must be (nblk,)");
  require(chi_f.size() >= B, "chi_f must be (B,)");
  require(M_f.size() >= B, "M_f must be (B,)");

  // 32-bit extents and element counts.
  const int32_t G = fit_i32(G_ext, "chi_grid extent");
  // The mixing count carries a factor 2 because every complex entry is stored as two values of R.
  flat_size_i32("wtab size", P, G);
  const int32_t n_ctab = flat_size_i32("ctab size", nblk, nlmax, nlmax, G);
  // ctab_im's shape was only compared axis by axis with extent; this check confirms that it holds
  // all nblk * nlmax * nlmax * G values the kernel reads.
  require(ctab_im.size() >= n_ctab, kMatch);
  flat_size_i32("rates size", B, P);
  flat_size_i32("mixing size", B, nblk, nlmax, nlmax, 2);
  // Kokkos is required only after every argument check has passed.
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  const auto grid_v = stage_in(pool, "ex_chigrid", chi_grid.data(), G);
  const auto wtab_v = stage_in(pool, "ex_wtab", wtab.data(), P, G);
  const auto mode_v = stage_in(pool, "ex_ismode", is_mode.data(), P);
  const auto re_v = stage_in(pool, "ex_ctabre", ctab_re.data(), nblk, nlmax, nlmax, G);
  const auto im_v = stage_in(pool, "ex_ctabim", ctab_im.data(), nblk, nlmax, nlmax, G);
  const auto kv_v = stage_in(pool, "ex_kvalid", kvalid.data(), nblk);
  const auto chif_v = stage_in(pool, "ex_chif", chi_f.data(), B);
  const auto mf_v = stage_in(pool, "ex_Mf", M_f.data(), B);

  py::array_t<R> rates = new_array<R>({B, P});
  py::array_t<std::complex<R>> mixing = new_array<std::complex<R>>({B, nblk, nlmax, nlmax});
  auto rates_out = stage_out(pool, "ex_rate", mutable_ptr(rates), B, P);
  // The complex array is written as R values with a last axis of 2 * nlmax, so entry j of a row
  // has its real part at 2j and its imaginary part at 2j + 1, matching MixingKernel's layout.
  auto mix_out = stage_out_aligned(pool, "ex_mats", reinterpret_cast<R*>(mutable_ptr(mixing)),
                                   sizeof(R), B, nblk, nlmax, 2 * nlmax);

  using RowRange = Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>;
  // Each batch row b writes only rates(b, :), so the work items are independent.
  const RatesKernel<R> rk{.rates = rates_out.target,
                          .is_mode = mode_v,
                          .chi_f = chif_v,
                          .chi_grid = grid_v,
                          .wtab = wtab_v,
                          .G = G,
                          .s_rot = s_rot,
                          .M_f = mf_v,
                          .P = int64_t(P)};
  launch("swsph_rates", RowRange(0, int64_t(B)), rk);

  const MixingKernel<R> mk{.nlmax = int64_t(nlmax),
                           .nblk = int64_t(nblk),
                           .kvalid = kv_v,
                           .mix = mix_out.target,
                           .G = G,
                           .chi_f = chif_v,
                           .chi_grid = grid_v,
                           .ctab_re = re_v,
                           .ctab_im = im_v};
  // The two launches write separate outputs and only read the shared staged inputs, so a single
  // fence after both is enough before the copy-backs.
  launch("swsph_mixing", RowRange(0, int64_t(B)), mk);
  Space().fence();

  rates_out.copy_back();
  mix_out.copy_back();
  // The tuple order (rates, mixing) is the order callers unpack.
  return py::make_tuple(rates, mixing);
}

}  // namespace

// __doc__ is the docstring alone (no generated signature line), so that the
// _serial twins carry exactly the docstring of their default-space names.
void def_swsph_maps(py::module_& m, bind::Pass pass) {
  // py::options takes effect for the defs made while opts is in scope, so the functions below are
  // registered without a generated signature line.
  py::options opts;
  opts.disable_function_signatures();
  // The generic lambda is instantiated once for each execution space that bind::per_space visits,
  // registering the same names for each space.
  bind::per_space(m, pass, []<class Space>(bind::Spaces<Space>& s) {
    s.def("swsph_scalar_map", &scalar_map<Space>, kScalarMapDoc, py::arg("thetas"),
          py::arg("terms"), py::arg("trend"), py::arg("alpha"), py::arg("U"), py::arg("ls"),
          py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"), py::arg("degree"));
    s.def("swsph_scalar_map_grad", &scalar_map_grad<Space>, kScalarMapGradDoc, py::arg("thetas"),
          py::arg("terms"), py::arg("trend"), py::arg("alpha"), py::arg("U"), py::arg("ls"),
          py::arg("L0"), py::arg("chi_lo"), py::arg("chi_hi"), py::arg("A0"), py::arg("degree"));
    // Registers both precisions with the same docstring and argument names, so only the function
    // pointer differs between them.
    const auto extras = [&s](const char* name, auto fn) {
      s.def(name, fn, kExtrasDoc, py::arg("chi_grid"), py::arg("wtab"), py::arg("is_mode"),
            py::arg("ctab_re"), py::arg("ctab_im"), py::arg("kvalid"), py::arg("chi_f"),
            py::arg("M_f"), py::arg("s_rot"));
    };
    // The 64 and 32 suffixes select double and float outputs respectively.
    extras("swsph_extras64", &swsph_extras<Space, double>);
    extras("swsph_extras32", &swsph_extras<Space, float>);
  });
}

}  // namespace radiredide
