// Extension-pack builders (single row and batch, ragged result) and the
// sizing-rule probe.
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/launch.hpp"
#include "common/pyarray.hpp"
#include "pack/pack.hpp"
#include "pack/pack_batch.hpp"
#include "pack/pack_row.hpp"

namespace radiredide {
namespace {

// The caller's buffer when it is aligned to `align`, else a per-call copy.
template <class T>
const T* aligned_or_copy(const void* p, size_t count, std::vector<T>& hold) {
  // The address is tested against T's own alignment: an aligned buffer is returned as it is, so
  // the result points into the caller's array and is valid only while that array lives. A double
  // buffer whose address is 4 past a multiple of 8 gives a nonzero remainder and is copied
  // instead.
  if ((reinterpret_cast<uintptr_t>(p) % alignof(T)) == 0) return static_cast<const T*>(p);
  // The copy lives in hold, so the returned pointer stays valid only while hold is neither resized
  // nor destroyed. This is why StagedRequest keeps one holding vector per input.
  hold.resize(count);
  // An empty array skips the copy, where hold.data() need not point at any storage.
  if (count != 0) std::memcpy(hold.data(), p, count * sizeof(T));
  return hold.data();
}

// Complex arrays are read as float64 (re, im) pairs.
const double* cplx_pairs(const carray<cplx>& a, std::vector<double>& hold) {
  // Each complex element is counted as two doubles, real then imaginary. A (3, 5) complex array is
  // therefore read as 30 doubles: re0, im0, re1, im1, and so on.
  return aligned_or_copy<double>(a.data(), 2 * static_cast<size_t>(a.size()), hold);
}
const double* doubles(const carray<double>& a, std::vector<double>& hold) {
  return aligned_or_copy<double>(a.data(), static_cast<size_t>(a.size()), hold);
}
// The same test with int32_t's alignment, so a misaligned int32 buffer is copied too.
const int32_t* ints(const carray<int32_t>& a, std::vector<int32_t>& hold) {
  return aligned_or_copy<int32_t>(a.data(), static_cast<size_t>(a.size()), hold);
}

// Every extent passes through fit_i32 before it becomes one of the int32 sizes E, O, K or B used
// below.
int32_t ext32(const py::array& a, py::ssize_t axis) {
  return fit_i32(static_cast<long long>(a.shape(axis)), "array extent");
}

// l, m and weight_index: IndexError for a 0-d array, ValueError for a length
// other than K.
void check_mode_list(const py::array& a, int32_t K) {
  // A 0-d array has no axis 0, so it is refused before shape(0) is read.
  if (a.ndim() == 0) invalid_axis(0, 0);
  // This compares the leading extent with K, the mode count taken from mode_coefs.
  if (a.shape(0) != K) value_error("ell/emm/widx must be (K,)");
  // Trailing axes of extent 0 would leave fewer entries than the K that are read.
  if (a.size() < K) value_error("ell/emm/widx must be (K,)");
}

// What the row builder assumes of its inputs, refused before any row is built.
void check_row_inputs(const double* breaks, int32_t E, int32_t O, const int32_t* widx, int32_t K,
                      int32_t n_x) {
  // E is the knot count minus one, so a single knot gives E = 0 and an empty breaks gives E = -1;
  // both are refused.
  if (E < 1) value_error("breaks must hold at least 2 knots (E >= 1)");
  if (O < 1) value_error("coefs must hold at least one coefficient per element (O >= 1)");
  // Reads breaks[0..E], the E + 1 knots. The negated form also refuses NaN knots and equal
  // neighbours, since any comparison with NaN is false.
  for (int32_t e = 0; e < E; ++e)
    if (!(breaks[e + 1] > breaks[e])) value_error("breaks must be strictly increasing");
  // Both ends are inclusive, so only 0 through 7 pass.
  for (int32_t k = 0; k < K; ++k)
    if (widx[k] < 0 || widx[k] > 7) value_error("widx entries must lie in 0..7");
  // n_x is refused below 1 whether or not n_x_rule is set.
  if (n_x < 1) value_error("n_x must be >= 1");
}

// "%f" of any double, without truncation.
std::string fixed6(double v) {
  // A null buffer of size 0 makes snprintf return the full length the text would need. "%f" of
  // 1e300 runs past 300 characters, so any fixed buffer could truncate it.
  const int n = std::snprintf(nullptr, 0, "%f", v);
  // One extra byte holds the terminator that snprintf writes. A negative return, an encoding
  // error, leaves an empty string.
  std::string s(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%f", v);
  // Drops the terminator byte from the string's length.
  s.resize(static_cast<size_t>(n > 0 ? n : 0));
  return s;
}

[[noreturn]] void raise_status(int32_t status, const std::string& msg) {
  // pybind11 turns std::invalid_argument into a Python ValueError.
  if (status == kPackBadFlow) throw std::invalid_argument(msg);
  // The Python error is set first, and error_already_set is thrown so pybind11 re-raises exactly
  // that MemoryError.
  if (status == kPackNoMemory) {
    PyErr_SetString(PyExc_MemoryError, msg.c_str());
    throw py::error_already_set();
  }
  // Any other failing status reaches Python as a RuntimeError.
  throw std::runtime_error(msg);
}

// a * b * c elements of `elem` bytes, or MemoryError.
py::ssize_t alloc_count(int64_t a, int64_t b, int64_t c, size_t elem) {
  // The product is formed in two checked steps, and the total bytes must fit in ptrdiff_t. With a
  // = 4, b = 2^40 and c = 2^30 the second multiply overflows int64, and std::bad_alloc is thrown,
  // which pybind11 raises as MemoryError. A negative product is refused as well.
  int64_t n, nn;
  if (__builtin_mul_overflow(a, b, &n) || __builtin_mul_overflow(n, c, &nn) || nn < 0 ||
      static_cast<uint64_t>(nn) > static_cast<uint64_t>(PTRDIFF_MAX) / elem)
    throw std::bad_alloc();
  return static_cast<py::ssize_t>(nn);
}

template <class T, class A>
py::array_t<T> array_from(const std::vector<T, A>& v, std::vector<py::ssize_t> shape) {
  // Exactly v.size() elements are copied, so the shape must hold at least that many. Entries
  // beyond them are left as new_array produced them.
  py::array_t<T> a = new_array<T>(std::move(shape));
  if (!v.empty()) std::memcpy(mutable_ptr(a), v.data(), v.size() * sizeof(T));
  return a;
}

// A complex128 array from interleaved (re, im) doubles.
py::array_t<cplx> complex_array_from(const PackComplexVector& v, std::vector<py::ssize_t> shape) {
  // v holds interleaved doubles, so its v.size() doubles fill v.size() / 2 complex elements.
  py::array_t<cplx> a = new_array<cplx>(std::move(shape));
  if (!v.empty())
    std::memcpy(static_cast<void*>(mutable_ptr(a)), v.data(), v.size() * sizeof(double));
  return a;
}

// The options shared by the single-row and batch builders, filled by the bindings from keyword
// arguments in this member order.
struct PackOptions {
  bool seam_anchor_omega, ratio_powerlaw;
  double roll_orbits, anchor_orbits;
  int32_t n_per_orbit, n_x;
  bool n_x_rule;
  double n_x_err_target;

  // The report's name of the anchor condition.
  const char* anchor() const { return seam_anchor_omega ? "omega-seam" : "J-action"; }
};

// Called from stage() as its last step, so these fields overwrite whatever req held before.
void apply_options(PackRowRequest& r, const PackOptions& o) {
  r.seam_anchor_omega = o.seam_anchor_omega;
  r.ratio_powerlaw = o.ratio_powerlaw;
  r.roll_orbits = o.roll_orbits;
  r.anchor_orbits = o.anchor_orbits;
  r.n_per_orbit = o.n_per_orbit;
  r.n_x = o.n_x;
  r.n_x_rule = o.n_x_rule;
  r.n_x_err_target = o.n_x_err_target;
}

// The extents of a call: B rows (1 for the single-row builder) of E elements
// of O coefficients, K modes.
struct PackShape {
  // E, O and K come from the array shapes, while B is set to 1 by row_shape.
  int32_t B, E, O, K;
};

// The elements of breaks, which must be 1-d.
int32_t break_elements(const carray<double>& breaks) {
  // A 1-d array of n knots gives n - 1 elements.
  if (breaks.ndim() != 1) value_error("breaks must be 1d");
  return ext32(breaks, 0) - 1;
}

void check_mode_lists(const carray<int32_t>& l, const carray<int32_t>& m,
                      const carray<int32_t>& weight_index, int32_t K) {
  // All three lists are held to the K read from mode_coefs.
  check_mode_list(l, K);
  check_mode_list(m, K);
  check_mode_list(weight_index, K);
}

// The row request over the caller's buffers, which are read in place where
// they are aligned and else through the copies held here.  check() reads the
// breaks and weight indices and refuses what the row builder does not
// accept; stage() then reads the coefficient tensors and the mode lists.
struct StagedRequest {
  // Each vector holds the copy for one input, for as long as req points into it. req is therefore
  // usable only while this StagedRequest lives.
  std::vector<double> hb, ht, hj, hm;
  std::vector<int32_t> hl, hmm, hw;
  PackRowRequest req;

  // Runs before require_kokkos and before the coefficient tensors are read, so bad breaks or
  // weight indices raise without touching Kokkos.
  void check(const carray<double>& breaks, const carray<int32_t>& weight_index, const PackShape& s,
             int32_t n_x) {
    req.breaks = doubles(breaks, hb);
    req.weight_index = ints(weight_index, hw);
    check_row_inputs(req.breaks, s.E, s.O, req.weight_index, s.K, n_x);
  }

  void stage(const carray<cplx>& tau_coefs, const carray<cplx>& J_coefs,
             const carray<cplx>& mode_coefs, const carray<int32_t>& l, const carray<int32_t>& m,
             const PackShape& s, const PackOptions& opt) {
    // The three coefficient tensors are read as interleaved (re, im) doubles.
    req.tau_coefs = cplx_pairs(tau_coefs, ht);
    req.J_coefs = cplx_pairs(J_coefs, hj);
    req.mode_coefs = cplx_pairs(mode_coefs, hm);
    req.l = ints(l, hl);
    req.m = ints(m, hmm);
    req.E = s.E;
    req.O = s.O;
    req.K = s.K;
    apply_options(req, opt);
  }
};

// ------------------------------------------------------------ single row

PackShape row_shape(const carray<double>& breaks, const carray<cplx>& tau_coefs,
                    const carray<cplx>& J_coefs, const carray<cplx>& mode_coefs,
                    const carray<int32_t>& l, const carray<int32_t>& m,
                    const carray<int32_t>& weight_index) {
  // For example, 11 knots, tau and J of shape (10, 6) and mode_coefs of shape (4, 10, 6) give {1,
  // 10, 6, 4}.
  const int32_t E = break_elements(breaks);
  if (tau_coefs.ndim() != 2 || ext32(tau_coefs, 0) != E) value_error("tau coefs must be (E, O)");
  const int32_t O = ext32(tau_coefs, 1);
  if (J_coefs.ndim() != 2 || ext32(J_coefs, 0) != E || ext32(J_coefs, 1) != O)
    value_error("J coefs must be (E, O)");
  if (mode_coefs.ndim() != 3 || ext32(mode_coefs, 1) != E || ext32(mode_coefs, 2) != O)
    value_error("mode coefs must be (K, E, O)");
  const int32_t K = ext32(mode_coefs, 0);
  check_mode_lists(l, m, weight_index, K);
  return PackShape{1, E, O, K};
}

// A row figure of the reports: its key and the row's field.
struct RowFigure {
  const char* key;
  // A pointer to a member lets one table serve both the dict report and the array report.
  double ExtensionPackRow::*field;
};

// The float figures of both reports, in report order.  The one-row report puts
// "anchor" after the first kPhaseFigures of them.
constexpr RowFigure kRowFigures[] = {
    {"Phi_start", &ExtensionPackRow::Phi_start},
    {"Phi_edge", &ExtensionPackRow::Phi_edge},
    {"Phi_anchor", &ExtensionPackRow::Phi_anchor},
    {"x_anchor", &ExtensionPackRow::x_anchor},
    {"J_anchor", &ExtensionPackRow::J_anchor},
    {"orbits_added", &ExtensionPackRow::orbits_added},
    {"t_added", &ExtensionPackRow::t_added},
    {"f22_start", &ExtensionPackRow::f22_start},
    {"f22_edge", &ExtensionPackRow::f22_edge},
    {"dt_edge", &ExtensionPackRow::dt_edge},
};
// Phi_start, Phi_edge and Phi_anchor come before the "anchor" entry.
constexpr int kPhaseFigures = 3;

// The pack's report: the row's phases, anchor and edge figures, and per mode
// (named by l and m) its edge step and R_edge when the edge lies inside the
// pack.
py::dict row_report(const ExtensionPackRow& row, const PackRowRequest& req,
                    const PackOptions& opt) {
  py::dict rep;
  // i counts the figures already written. When it reaches 3, "anchor" is inserted, so the dict
  // order runs Phi_start, Phi_edge, Phi_anchor, anchor, x_anchor, and so on.
  int i = 0;
  for (const RowFigure& f : kRowFigures) {
    if (i++ == kPhaseFigures) rep["anchor"] = opt.anchor();
    rep[f.key] = row.*f.field;
  }
  rep["roll_orbits"] = opt.roll_orbits;
  rep["n_x"] = static_cast<long long>(row.n_x);
  py::dict modes;
  // The per-mode figures appear only when the edge index lies strictly inside the pack; otherwise
  // "modes" is an empty dict.
  if (0 < row.i_edge && row.i_edge < row.C) {
    for (int32_t k = 0; k < req.K; ++k) {
      py::dict e;
      e["edge_step_rel"] = row.edge_step_rel[k];
      e["R_edge"] = py::make_tuple(row.R_edge[k].real(), row.R_edge[k].imag());
      // The key joins the digits of l and m with no separator: l = 2, m = 2 gives "22", and l = 2,
      // m = -1 gives "2-1".
      modes[py::str(std::to_string(req.l[k]) + std::to_string(req.m[k]))] = e;
    }
  }
  rep["modes"] = modes;
  return rep;
}

py::object build_extension_pack(const carray<double>& breaks, const carray<cplx>& tau_coefs,
                                const carray<cplx>& J_coefs, const carray<cplx>& mode_coefs,
                                const carray<int32_t>& l, const carray<int32_t>& m,
                                const carray<int32_t>& weight_index, double q, double chi1z,
                                double chi2z, double f_low, const PackOptions& opt) {
  // Every shape is checked before any buffer is read or copied.
  const PackShape s = row_shape(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index);
  StagedRequest sr;
  sr.check(breaks, weight_index, s, opt.n_x);
  // Only f_low is checked here; q, chi1z and chi2z go to the builder as given.
  if (!std::isfinite(f_low)) value_error("f_low must be finite");
  // Kokkos is required only after every cheap check has passed.
  require_kokkos();

  sr.stage(tau_coefs, J_coefs, mode_coefs, l, m, s, opt);
  PackRowRequest& req = sr.req;
  req.q = q;
  req.chi1z = chi1z;
  req.chi2z = chi2z;
  req.f_low = f_low;

  ExtensionPackRow row;
  const int32_t status = pack_one_row(req, row, /*use_kernels=*/true);
  // A declined row returns None, the case the docstring gives as f_low inside the model's reach.
  if (status == kPackDeclined) return py::none();
  // Any status other than built or declined raises, with its kind chosen by raise_status.
  if (status != kPackBuilt) raise_status(status, pack_failure_message(status));

  const int32_t C = row.C;
  py::dict out;
  out["t_knots"] = array_from(row.t_knots, {C});
  out["phi_knots"] = array_from(row.phi_knots, {C});
  // The C knots bound C - 1 intervals, one coefficient column each, with 4 rows per column.
  out["phi_c"] = array_from(row.phi_c, {4, C - 1});
  // The same (4, C - 1) layout for each of the K modes, in complex128.
  out["mode_c"] = complex_array_from(row.mode_c, {s.K, 4, C - 1});
  out["report"] = row_report(row, req, opt);
  return out;
}

// ------------------------------------------------------------ batch

PackShape batch_shape(const carray<double>& breaks, const carray<cplx>& tau_coefs,
                      const carray<cplx>& J_coefs, const carray<cplx>& mode_coefs,
                      const carray<int32_t>& l, const carray<int32_t>& m,
                      const carray<int32_t>& weight_index, const carray<double>& thetas,
                      const carray<double>& f_low) {
  const int32_t E = break_elements(breaks);
  if (tau_coefs.ndim() != 3 || ext32(tau_coefs, 1) != E) value_error("tau coefs must be (B, E, O)");
  // B is read from tau_coefs, and J_coefs and mode_coefs must match it.
  const int32_t B = ext32(tau_coefs, 0);
  const int32_t O = ext32(tau_coefs, 2);
  if (J_coefs.ndim() != 3 || ext32(J_coefs, 0) != B || ext32(J_coefs, 1) != E ||
      ext32(J_coefs, 2) != O)
    value_error("J coefs must be (B, E, O)");
  if (mode_coefs.ndim() != 4 || ext32(mode_coefs, 0) != B || ext32(mode_coefs, 2) != E ||
      ext32(mode_coefs, 3) != O)
    value_error("mode coefs must be (B, K, E, O)");
  const int32_t K = ext32(mode_coefs, 1);
  check_mode_lists(l, m, weight_index, K);
  // Each row of thetas holds (q, chi1z, chi2z), the order raise_first_failure prints.
  if (thetas.ndim() != 2 || thetas.shape(0) != B || thetas.shape(1) != 3)
    value_error("thetas must be (B, 3)");
  if (f_low.ndim() != 1 || f_low.shape(0) != B) value_error("f_low must be (B,)");
  // This test comes after the shape tests, so a consistent set of B = 0 arrays raises "empty
  // batch".
  if (B < 1) value_error("empty batch");
  return PackShape{B, E, O, K};
}

// The rows of the batch and their statuses.
struct BatchRows {
  std::vector<ExtensionPackRow> rows;
  std::vector<int32_t> status;
};

// "pack_batch_rows": every row built on the worker thread that takes it, the
// rows dealt out by f_low.
BatchRows build_rows(const PackRowRequest& req, const double* th, const double* fl, int32_t B) {
  // Every status starts at 0, and the launched items fill the statuses and rows.
  BatchRows br{std::vector<ExtensionPackRow>(static_cast<size_t>(B)),
               std::vector<int32_t>(static_cast<size_t>(B), 0)};
  // Rows differ in cost by more than 2x: a lower f_low means a longer
  // extension and more knots.
  const std::vector<int32_t> build_order = dealt_order(B, [&](int32_t b) { return -fl[b]; });
  // The dynamic schedule lets a thread that finishes a cheap row take the next one, instead of
  // holding a fixed share.
  launch("pack_batch_rows",
         Kokkos::RangePolicy<Kokkos::DefaultExecutionSpace, Kokkos::Schedule<Kokkos::Dynamic>>(0,
                                                                                               B),
         PackBatchRowsItem{.order = build_order.data(),
                           .shared = req,
                           .thetas = th,
                           .f_low = fl,
                           .rows = br.rows.data(),
                           .status = br.status.data()});
  // The fence makes every row and status complete before the host reads them.
  Kokkos::DefaultExecutionSpace().fence();
  return br;
}

// The lowest failing row raises, its message naming the row.
void raise_first_failure(const std::vector<int32_t>& status, const double* th, int32_t B) {
  for (int32_t b = 0; b < B; ++b) {
    // Only statuses above kPackDeclined raise; declined rows pass and stay unengaged.
    if (status[b] > kPackDeclined) {
      // Row b's parameters start at 3 * b in the flat (B, 3) thetas.
      const double* t = th + 3 * static_cast<int64_t>(b);
      // For example, the message ends "(batch row 7, (q, chi1z, chi2z) = (2.000000, 0.100000,
      // -0.300000))".
      raise_status(status[b], std::string(pack_failure_message(status[b])) + " (batch row " +
                                  std::to_string(b) + ", (q, chi1z, chi2z) = (" + fixed6(t[0]) +
                                  ", " + fixed6(t[1]) + ", " + fixed6(t[2]) + "))");
    }
  }
}

// Where each row's knots (offsets) and coefficient columns (coffsets) start
// in the flat arrays, and their totals T and Ct.
struct RaggedLayout {
  std::vector<int64_t> offsets, coffsets;
  int64_t T, Ct;
};

RaggedLayout ragged_layout(const std::vector<ExtensionPackRow>& rows, int32_t B) {
  // Both vectors have B + 1 entries starting at 0; coffsets is copied from the zeroed offsets.
  std::vector<int64_t> offsets(static_cast<size_t>(B) + 1, 0), coffsets(offsets);
  for (int32_t b = 0; b < B; ++b) {
    const int64_t n = rows[b].C;
    // These are prefix sums. Row sizes C = [5, 0, 3] give offsets [0, 5, 5, 8] and coffsets [0, 4,
    // 4, 6], so a row with no knots adds nothing to either.
    offsets[b + 1] = offsets[b] + n;
    coffsets[b + 1] = coffsets[b] + (n >= 1 ? n - 1 : 0);
  }
  const int64_t T = offsets[B], Ct = coffsets[B];
  return RaggedLayout{std::move(offsets), std::move(coffsets), T, Ct};
}

// The result's arrays: the offsets, the flat knots and spline tables (filled
// by compact_rows) and the engaged flags.
struct BatchArrays {
  py::array_t<int64_t> off, coff;
  py::array_t<double> t, p, pc;
  py::array_t<cplx> mc;
  py::array_t<bool> eng;
};

BatchArrays batch_arrays(const RaggedLayout& lay, const std::vector<ExtensionPackRow>& rows,
                         int32_t B, int32_t K) {
  py::array_t<int64_t> a_off = array_from(lay.offsets, {B + 1});
  py::array_t<int64_t> a_coff = array_from(lay.coffsets, {B + 1});
  // alloc_count refuses a knot total whose bytes would not fit, before allocation.
  py::array_t<double> a_t = new_array<double>({alloc_count(lay.T, 1, 1, sizeof(double))});
  py::array_t<double> a_p = new_array<double>({alloc_count(lay.T, 1, 1, sizeof(double))});
  // The result is discarded: the call only throws when 4 * Ct doubles would not fit, before the
  // (4, Ct) array is made.
  alloc_count(4, lay.Ct, 1, sizeof(double));
  py::array_t<double> a_pc = new_array<double>({4, static_cast<py::ssize_t>(lay.Ct)});
  // The same size test for the K * 4 * Ct complex values of mode_c.
  alloc_count(K, 4, lay.Ct, sizeof(cplx));
  py::array_t<cplx> a_mc = new_array<cplx>({K, 4, static_cast<py::ssize_t>(lay.Ct)});
  py::array_t<bool> a_eng = new_array<bool>({B});
  bool* eng = mutable_ptr(a_eng);
  // A row counts as engaged exactly when it has knots.
  for (int32_t b = 0; b < B; ++b) eng[b] = rows[b].C > 0;
  return BatchArrays{std::move(a_off), std::move(a_coff), std::move(a_t),  std::move(a_p),
                     std::move(a_pc),  std::move(a_mc),   std::move(a_eng)};
}

// "pack_batch_compact": every row's slices of the flat arrays written, and
// its vectors released, by the thread that takes it.
void compact_rows(BatchRows& br, const RaggedLayout& lay, BatchArrays& a, int32_t B, int32_t K) {
  // Row sizes differ by more than 2x.  Each row's slices are first touched
  // by the thread that writes them.
  const std::vector<ExtensionPackRow>& rows = br.rows;
  // Keyed by the knot count, so the largest rows carry the largest keys.
  const std::vector<int32_t> copy_order = dealt_order(B, [&](int32_t b) { return rows[b].C; });
  // Each item writes row b's knots from offsets[b] and its coefficient columns from coffsets[b].
  // It receives the statuses, which are checked again after the launch.
  launch("pack_batch_compact",
         Kokkos::RangePolicy<Kokkos::DefaultExecutionSpace, Kokkos::Schedule<Kokkos::Dynamic>>(0,
                                                                                               B),
         PackBatchCompactItem{.order = copy_order.data(),
                              .rows = br.rows.data(),
                              .offsets = lay.offsets.data(),
                              .coffsets = lay.coffsets.data(),
                              .t_knots = mutable_ptr(a.t),
                              .phi_knots = mutable_ptr(a.p),
                              .phi_c = mutable_ptr(a.pc),
                              .mode_c = reinterpret_cast<double*>(mutable_ptr(a.mc)),
                              .status = br.status.data(),
                              .Ct = lay.Ct,
                              .K = K});
  // The fence makes the flat arrays complete before they are returned to Python.
  Kokkos::DefaultExecutionSpace().fence();
}

// One (B,) array of the report: field of every row.
void per_row(py::dict& rep, const std::vector<ExtensionPackRow>& rows, int32_t B, const char* key,
             double ExtensionPackRow::*field) {
  py::array_t<double> a = new_array<double>({B});
  double* p = mutable_ptr(a);
  // Reads the same member from every row, through the pointer to member.
  for (int32_t b = 0; b < B; ++b) p[b] = rows[b].*field;
  rep[key] = a;
}

// The batch's report as arrays over its rows (zeros for the per-mode figures
// of rows that were not built).
py::dict batch_report(const std::vector<ExtensionPackRow>& rows, int32_t B, int32_t K,
                      const PackOptions& opt) {
  py::dict rep;
  for (const RowFigure& f : kRowFigures) per_row(rep, rows, B, f.key, f.field);
  // n_x goes through the double pointer here, so the batch report holds it as float64, while the
  // one-row report casts it to an integer.
  per_row(rep, rows, B, "n_x", &ExtensionPackRow::n_x);
  {
    py::array_t<int64_t> ie = new_array<int64_t>({B});
    py::array_t<int64_t> nn = new_array<int64_t>({B});
    int64_t* pi = mutable_ptr(ie);
    int64_t* pn = mutable_ptr(nn);
    for (int32_t b = 0; b < B; ++b) {
      // The edge index and the knot count are stored as int64 arrays, under "i_edge" and "n".
      pi[b] = rows[b].i_edge;
      pn[b] = rows[b].C;
    }
    rep["i_edge"] = ie;
    rep["n"] = nn;
  }
  {
    py::array_t<double> es = new_array<double>({B, K});
    py::array_t<cplx> re = new_array<cplx>({B, K});
    double* pe = mutable_ptr(es);
    cplx* pr = mutable_ptr(re);
    for (int32_t b = 0; b < B; ++b)
      for (int32_t k = 0; k < K; ++k) {
        // Unlike the one-row report, which requires the edge to lie inside the pack, every row
        // with knots gets its per-mode values here.
        const bool have = rows[b].C > 0;
        // This is a row-major (B, K) index: b = 2, k = 1 and K = 4 give 9.
        const size_t at = static_cast<size_t>(b) * K + k;
        pe[at] = have ? rows[b].edge_step_rel[k] : 0.0;
        pr[at] = have ? rows[b].R_edge[k] : cplx(0.0, 0.0);
      }
    rep["edge_step_rel"] = es;
    rep["R_edge"] = re;
  }
  rep["roll_orbits"] = opt.roll_orbits;
  rep["anchor"] = opt.anchor();
  return rep;
}

py::dict build_extension_pack_batch(const carray<double>& breaks, const carray<cplx>& tau_coefs,
                                    const carray<cplx>& J_coefs, const carray<cplx>& mode_coefs,
                                    const carray<int32_t>& l, const carray<int32_t>& m,
                                    const carray<int32_t>& weight_index,
                                    const carray<double>& thetas, const carray<double>& f_low,
                                    const PackOptions& opt) {
  const PackShape s = batch_shape(breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index,
                                  thetas, f_low);
  StagedRequest sr;
  sr.check(breaks, weight_index, s, opt.n_x);
  // These holders live to the end of the call, keeping the thetas and f_low pointers valid through
  // both launches.
  std::vector<double> hth, hf;
  const double* fl = doubles(f_low, hf);
  // A single non-finite f_low refuses the whole batch before Kokkos is required.
  for (int32_t b = 0; b < s.B; ++b)
    if (!std::isfinite(fl[b])) value_error("f_low must be finite");
  require_kokkos();

  sr.stage(tau_coefs, J_coefs, mode_coefs, l, m, s, opt);
  // thetas is staged only after the checks, just before the rows are built.
  const double* th = doubles(thetas, hth);

  BatchRows br = build_rows(sr.req, th, fl, s.B);
  // Build failures raise before any output array is allocated.
  raise_first_failure(br.status, th, s.B);
  const RaggedLayout lay = ragged_layout(br.rows, s.B);
  BatchArrays a = batch_arrays(lay, br.rows, s.B, s.K);
  // This fills the flat arrays allocated by batch_arrays.
  compact_rows(br, lay, a, s.B, s.K);
  raise_first_failure(br.status, th, s.B);  // an allocation failure of a mode-spline fit

  py::dict rep = batch_report(br.rows, s.B, s.K, opt);
  py::dict out;
  out["offsets"] = a.off;
  out["coffsets"] = a.coff;
  out["t_knots"] = a.t;
  out["phi_knots"] = a.p;
  out["phi_c"] = a.pc;
  out["mode_c"] = a.mc;
  out["engaged"] = a.eng;
  out["report"] = rep;
  return out;
}

}  // namespace

// build_extension_pack, build_extension_pack_batch and quadrature_grid_size_probe.
void def_ext_pack(py::module_& mod) {
  // The lambda packs the eight option arguments into PackOptions by position, so their order must
  // match the member order. The defaults apply when an option is omitted.
  mod.def(
      "build_extension_pack",
      [](const carray<double>& breaks, const carray<cplx>& tau_coefs, const carray<cplx>& J_coefs,
         const carray<cplx>& mode_coefs, const carray<int32_t>& l, const carray<int32_t>& m,
         const carray<int32_t>& weight_index, double q, double chi1z, double chi2z, double f_low,
         bool seam_anchor_omega, bool ratio_powerlaw, double roll_orbits, double anchor_orbits,
         int32_t n_per_orbit, int32_t n_x, bool n_x_rule, double n_x_err_target) -> py::object {
        return build_extension_pack(
            breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index, q, chi1z, chi2z, f_low,
            PackOptions{seam_anchor_omega, ratio_powerlaw, roll_orbits, anchor_orbits, n_per_orbit,
                        n_x, n_x_rule, n_x_err_target});
      },
      py::arg("breaks"), py::arg("tau_coefs"), py::arg("J_coefs"), py::arg("mode_coefs"),
      py::arg("l"), py::arg("m"), py::arg("weight_index"), py::arg("q"), py::arg("chi1z"),
      py::arg("chi2z"), py::arg("f_low"), py::arg("seam_anchor_omega") = false,
      py::arg("ratio_powerlaw") = false, py::arg("roll_orbits") = 4.0,
      py::arg("anchor_orbits") = 4.0, py::arg("n_per_orbit") = 256, py::arg("n_x") = 6000,
      py::arg("n_x_rule") = false, py::arg("n_x_err_target") = 1e-06,
      "Compiled stage-1 of the call-time hybridisation: the coarse extension pack (J-anchored "
      "4PN continuation, R_edge, R_roll*h^PN content, spline tensors) from predicted "
      "coefficient tensors. Returns None when f_low is inside the model's reach.");

  // The batch binding takes the same options, defaults and packing as the single-row one.
  mod.def(
      "build_extension_pack_batch",
      [](const carray<double>& breaks, const carray<cplx>& tau_coefs, const carray<cplx>& J_coefs,
         const carray<cplx>& mode_coefs, const carray<int32_t>& l, const carray<int32_t>& m,
         const carray<int32_t>& weight_index, const carray<double>& thetas,
         const carray<double>& f_low, bool seam_anchor_omega, bool ratio_powerlaw,
         double roll_orbits, double anchor_orbits, int32_t n_per_orbit, int32_t n_x, bool n_x_rule,
         double n_x_err_target) -> py::object {
        return build_extension_pack_batch(
            breaks, tau_coefs, J_coefs, mode_coefs, l, m, weight_index, thetas, f_low,
            PackOptions{seam_anchor_omega, ratio_powerlaw, roll_orbits, anchor_orbits, n_per_orbit,
                        n_x, n_x_rule, n_x_err_target});
      },
      py::arg("breaks"), py::arg("tau_coefs"), py::arg("J_coefs"), py::arg("mode_coefs"),
      py::arg("l"), py::arg("m"), py::arg("weight_index"), py::arg("thetas"), py::arg("f_low"),
      py::arg("seam_anchor_omega") = false, py::arg("ratio_powerlaw") = false,
      py::arg("roll_orbits") = 4.0, py::arg("anchor_orbits") = 4.0, py::arg("n_per_orbit") = 256,
      py::arg("n_x") = 6000, py::arg("n_x_rule") = false, py::arg("n_x_err_target") = 1e-06,
      "WI-3/H1: BATCHED extension-pack build -- one call for the whole chunk, rows parallel on "
      "the host execution space, per-row arithmetic bitwise the scalar builder's.  Returns a "
      "dict with RAGGED packs (flat t_knots/phi_knots + (4, C) phi_c + (K, 4, C) mode_c, with "
      "(B+1) int64 knot and coefficient-column offsets), a (B,) engaged flag (False = f_low "
      "inside that row's reach), and a dict-of-arrays report.");

  // The rule function is bound directly. Its n_x_max and err_target defaults equal the builders'
  // n_x and n_x_err_target defaults.
  mod.def("quadrature_grid_size_probe", &quadrature_grid_size, py::arg("q"), py::arg("chi1z"),
          py::arg("chi2z"), py::arg("x_grid_lo"), py::arg("x_grid_hi"), py::arg("n_x_max") = 6000,
          py::arg("err_target") = 1e-06,
          "The span-sizing rule, exposed so the two-language mirror can be CHECKED rather than "
          "asserted.  Returns the number of 4PN quadrature points this build would use for a "
          "grid spanning [x_grid_lo, x_grid_hi]; must equal "
          "dodarozadevir.pn_extend.quadrature_grid_size as an INTEGER, since a one-point "
          "difference is a different quadrature and therefore a different PN track under h than "
          "under dh.  A probe only -- the builder calls the rule itself.");
}

}  // namespace radiredide
