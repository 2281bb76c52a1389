// Merger-ringdown bindings: segment values and parameter gradients, the
// differentiated inspiral/merger-ringdown join, the symmetrised
// coefficient-gradient contraction and the merger-ringdown blend.  The
// kernels live in mr_segment.hpp, mr_blend.hpp, mr_join.hpp and
// theta_contract.hpp; this file checks the arguments, stages the arrays and
// launches the kernels.
#include "swsph/swsph.hpp"
#include "common/launch.hpp"

#include "common/errors.hpp"
#include "common/huge_pages.hpp"
#include "common/pyarray.hpp"
#include "common/staging.hpp"
#include "common/variants.hpp"
#include "swsph/mr_blend.hpp"
#include "swsph/mr_join.hpp"
#include "swsph/mr_segment.hpp"
#include "swsph/theta_contract.hpp"
#include "common/workspace.hpp"

#include <Kokkos_Core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace radiredide {
namespace py = pybind11;

namespace {

using namespace mr;

template <class Space>
using MD2 = Kokkos::MDRangePolicy<Space, Kokkos::Rank<2>, Kokkos::IndexType<int64_t>>;

// Views a cplx buffer as interleaved doubles: element i's real part sits at 2i and its imaginary
// part at 2i + 1. This is the layout the kernels index.
const double* real_pairs(const cplx* p) { return reinterpret_cast<const double*>(p); }
// The writable twin, used on the output targets that the kernels fill.
double* real_pairs(cplx* p) { return reinterpret_cast<double*>(p); }

// True only when a has exactly as many axes as shape lists and each extent matches in order. For
// example, a (2, 3, 5) array matches {2, 3, 5} but neither {2, 15} nor {2, 3, 6}.
bool same_shape(const py::array& a, std::initializer_list<py::ssize_t> shape) {
  // Comparing the rank first keeps a.shape(i) from being asked for an axis the array does not
  // have.
  if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
  py::ssize_t i = 0;
  for (py::ssize_t s : shape)
    if (a.shape(i++) != s) return false;
  return true;
}

// The arguments of mr_segment_grad, named as its keywords.
struct SegmentGradArgs {
  // Knots of the ring fit, at least Er + 1 of them. Only entries 0 and Er are also read on the
  // host, by segment_kernel.
  carray<double> ring_breaks;
  carray<cplx> ring_coefficients;
  carray<cplx> ring_coefficient_gradients;
  carray<double> plunge_breaks;
  carray<cplx> plunge_coefficients;
  carray<cplx> plunge_coefficient_gradients;
  carray<double> rewind_rate;
  carray<double> rewind_rate_gradient;
  carray<int32_t> mixing_blocks;
  carray<cplx> mixing_matrices;
  carray<cplx> mixing_matrix_chi_slopes;
  carray<double> remnant_spin_gradient;
  // Sample times, one row of N per batch entry.
  carray<double> t;
  // t_split and t_blend_end reach the kernel unchanged, as ts and te.
  double t_split;
  double t_blend_end;
  // When false, no dh/dt array is allocated and the third result is None.
  bool want_time_derivative;
};

// The extents of a segment call: B rows of N samples, P pieces, Er ring and
// Ep plunge elements of O coefficients, nblk mixing blocks of nl slots.
struct SegmentShape {
  // Filled by check_segment_args from the argument shapes, then reused by the staging, the result
  // allocation and the launch.
  py::ssize_t B, P, N, Er, Ep, O, nblk, nl;
};

// Every piece must stand in exactly one block's slot list: the kernel writes
// block by block, so anything else leaves output uninitialised or written
// twice.
void check_mixing_blocks(const carray<int32_t>& mixing_blocks, py::ssize_t P) {
  // Each row of mixing_blocks lists piece indices, one per slot; a negative entry marks an empty
  // slot.
  const py::ssize_t nblk = mixing_blocks.shape(0), nl = mixing_blocks.shape(1);
  // count stops a piece from being named twice anywhere. covered records only the pieces named
  // before the row's first negative slot.
  std::vector<int32_t> count(static_cast<size_t>(P), 0);
  std::vector<char> covered(static_cast<size_t>(P), 0);
  const int32_t* blk = mixing_blocks.data();
  for (py::ssize_t k = 0; k < nblk; ++k) {
    bool in_slots = true;
    for (py::ssize_t q = 0; q < nl; ++q) {
      // Read through load_unaligned, like every host read of a caller's buffer in this file.
      const int32_t v = load_unaligned(blk, k * nl + q);
      // Once a row meets a negative slot, later non-negative slots in that row are still counted
      // but no longer cover their piece. For example, row {2, -1, 0} covers piece 2, uses up piece
      // 0 and leaves it uncovered, so the final loop rejects the call.
      if (v < 0) {
        in_slots = false;
        continue;
      }
      // Checked before count[v] is indexed, so an index of P or more cannot reach past the two
      // vectors.
      require(v < P, "a mixing block names a piece index outside the coefficient tensor");
      // The post-increment compares the old count, so a piece's first sighting passes and any
      // second sighting fails.
      require(count[v]++ == 0, "a piece appears in two mixing blocks");
      if (in_slots) covered[v] = 1;
    }
  }
  // With P = 0 this loop is empty, but every slot must then be negative, since any non-negative
  // one already failed v < P.
  for (py::ssize_t p = 0; p < P; ++p)
    require(covered[p] != 0,
            "the mixing blocks do not cover every piece; this kernel writes its output block "
            "by block, so an uncovered piece would come back uninitialised");
}

// Every check of a segment call, in the order that decides which message a
// caller sees; nothing is allocated.
SegmentShape check_segment_args(const SegmentGradArgs& a) {
  // Both ranks are checked before any of their extents are read.
  require(a.ring_coefficients.ndim() == 4, "ring coefficients must be (B, P, E, O)");
  require(a.plunge_coefficients.ndim() == 4, "plunge coefficients must be (B, P, E, O)");
  // B and P come from the ring tensor; every other array is then measured against them.
  const py::ssize_t B = a.ring_coefficients.shape(0), P = a.ring_coefficients.shape(1);
  require(a.plunge_coefficients.shape(0) == B && a.plunge_coefficients.shape(1) == P,
          "ring and plunge must share (B, P)");
  require(a.plunge_coefficients.shape(3) == a.ring_coefficients.shape(3),
          "ring and plunge must share the order O");
  const py::ssize_t Er = a.ring_coefficients.shape(2), Ep = a.plunge_coefficients.shape(2);
  const py::ssize_t O = a.ring_coefficients.shape(3);
  require(extent(a.ring_breaks, 0) == Er + 1, "breaks must be one longer than the elements");
  require(extent(a.plunge_breaks, 0) == Ep + 1, "breaks must be one longer than the elements");
  // Trailing axes of extent 0 would leave fewer knots than are read.
  require(a.ring_breaks.size() >= Er + 1 && a.plunge_breaks.size() >= Ep + 1,
          "breaks must be one longer than the elements");
  // Axis 1 of each gradient holds the three theta channels; the other axes repeat those of the
  // matching coefficient tensor.
  require(same_shape(a.ring_coefficient_gradients, {B, 3, P, Er, O}),
          "ring gradients must be (B, 3, P, E, O)");
  require(same_shape(a.plunge_coefficient_gradients, {B, 3, P, Ep, O}),
          "plunge gradients must be (B, 3, P, E, O)");
  require(same_shape(a.rewind_rate, {B, P}), "rewind rate must be (B, P)");
  require(same_shape(a.rewind_rate_gradient, {B, 3, P}), "rewind rate gradient must be (B, 3, P)");
  // The rank is checked before nblk and nl are read from it.
  require(a.mixing_blocks.ndim() == 2, "mixing blocks must be (nblk, nlmax)");
  const py::ssize_t nblk = a.mixing_blocks.shape(0), nl = a.mixing_blocks.shape(1);
  // Checked before the matrix shapes, so an oversized nl is reported as such rather than as a
  // shape mismatch.
  require(nl <= kMaxNl, "nlmax exceeds the kernel's MAXNL of 4");
  require(same_shape(a.mixing_matrices, {B, nblk, nl, nl}),
          "mixing matrices must be (B, nblk, nl, nl)");
  require(same_shape(a.mixing_matrix_chi_slopes, {B, nblk, nl, nl}),
          "mixing slopes must match the matrices");
  // The block contents are walked only after the mixing arrays' shapes have passed, so each index
  // there is bounded by a known P.
  check_mixing_blocks(a.mixing_blocks, P);
  require(same_shape(a.remnant_spin_gradient, {B, 3}), "dchi_f/dtheta must be (B, 3)");
  // The short-circuit keeps shape(0) from being read on an array of the wrong rank.
  require(a.t.ndim() == 2 && a.t.shape(0) == B, "t must be (B, N)");
  const py::ssize_t N = a.t.shape(1);
  // The kernel reads knot e + 1 and coefficient 0 of every sample's element.
  if (B > 0 && N > 0 && P > 0)
    require(Er >= 1 && Ep >= 1 && O >= 1,
            "the ring and plunge fits need at least one element and one coefficient");
  // The flat-size checks come last, once every shape rule has passed.
  flat_size_i32("ring gradients", B, 3, P, Er, O);
  flat_size_i32("plunge gradients", B, 3, P, Ep, O);
  // dh, with B·3·P·N elements, is the largest output.
  flat_size_i32("dh", B, 3, P, N);
  return SegmentShape{B, P, N, Er, Ep, O, nblk, nl};
}

// The segment kernel over the staged inputs (its outputs are set once the
// results are allocated).
SegmentKernel segment_kernel(WorkspacePool& ws, const SegmentGradArgs& a, const SegmentShape& s) {
  const py::ssize_t B = s.B, P = s.P, N = s.N, Er = s.Er, Ep = s.Ep, O = s.O;
  // The breaks are staged first and kept as pointers because their end knots are read here on the
  // host into rb0, rbE, pb0 and pbE. rbrk[Er] lies within the Er + 1 knots that the checks
  // guarantee.
  const double* rbrk = stage_in(ws, "mrg_rbrk", a.ring_breaks.data(), Er + 1).data();
  const double* pbrk = stage_in(ws, "mrg_pbrk", a.plunge_breaks.data(), Ep + 1).data();
  // Designated initialisers must follow SegmentKernel's member order.
  return SegmentKernel{
      .rbrk = rbrk,
      .pbrk = pbrk,
      .rc = real_pairs(stage_in(ws, "mrg_rc", a.ring_coefficients.data(), B, P, Er, O).data()),
      .rg = real_pairs(
          stage_in(ws, "mrg_rg", a.ring_coefficient_gradients.data(), B, 3, P, Er, O).data()),
      .pc = real_pairs(stage_in(ws, "mrg_pc", a.plunge_coefficients.data(), B, P, Ep, O).data()),
      .pg = real_pairs(
          stage_in(ws, "mrg_pg", a.plunge_coefficient_gradients.data(), B, 3, P, Ep, O).data()),
      .rate = stage_in(ws, "mrg_rate", a.rewind_rate.data(), B, P),
      .drate = stage_in(ws, "mrg_drate", a.rewind_rate_gradient.data(), B, 3, P),
      .blocks = stage_in(ws, "mrg_blk", a.mixing_blocks.data(), s.nblk, s.nl),
      .mix = real_pairs(
          stage_in(ws, "mrg_mix", a.mixing_matrices.data(), B, s.nblk, s.nl, s.nl).data()),
      .dmix = real_pairs(stage_in(ws, "mrg_dmix", a.mixing_matrix_chi_slopes.data(), B, s.nblk,
                                  s.nl, s.nl)
                             .data()),
      .dchi = stage_in(ws, "mrg_dchi", a.remnant_spin_gradient.data(), B, 3),
      .t = stage_in(ws, "mrg_t", a.t.data(), B, N),
      .h = nullptr,  // the outputs: SegmentResults::attach
      .dh = nullptr,
      .dhdt = nullptr,
      .ts = a.t_split,
      .te = a.t_blend_end,
      .rb0 = rbrk[0],
      .rbE = rbrk[Er],
      .pb0 = pbrk[0],
      .pbE = pbrk[Ep],
      .Er = static_cast<int32_t>(Er),
      .Ep = static_cast<int32_t>(Ep),
      .nblk = static_cast<int32_t>(s.nblk),
      .nl = static_cast<int32_t>(s.nl),
      .O = static_cast<int32_t>(O),
      .P = static_cast<int64_t>(P),
      .N = static_cast<int64_t>(N),
      .want_dt = a.want_time_derivative};
}

// The result arrays of a segment call, h (B, P, N), dh (B, 3, P, N) and,
// when asked for, dh/dt (B, P, N), and the views the kernel writes them
// through.
struct SegmentResults {
  // h and dh are always allocated; dhdt stays default-constructed unless want_dt is set.
  py::array_t<cplx> h, dh, dhdt;
  bool want_dt;
  // Each output pairs a Python result array with the target the kernel writes through. copy_back
  // is called on each only after the kernel has finished.
  StagedOutput<cplx, 3> h_out, dhdt_out;
  StagedOutput<cplx, 4> dh_out;

  // Runs after segment_kernel inside run_staged, so all input staging precedes output staging in
  // the workspace.
  SegmentResults(WorkspacePool& ws, const SegmentGradArgs& a, const SegmentShape& s)
      : h(new_array<cplx>({s.B, s.P, s.N})),
        dh(new_array<cplx>({s.B, 3, s.P, s.N})),
        want_dt(a.want_time_derivative) {
    // Allocated and staged only when asked for, so the None case costs neither an array nor a
    // slot.
    if (want_dt) dhdt = new_array<cplx>({s.B, s.P, s.N});
    h_out = stage_out(ws, "mrg_h", mutable_ptr(h), s.B, s.P, s.N);
    dh_out = stage_out(ws, "mrg_dh", mutable_ptr(dh), s.B, 3, s.P, s.N);
    if (want_dt) dhdt_out = stage_out(ws, "mrg_dhdt", mutable_ptr(dhdt), s.B, s.P, s.N);
  }
  // Fills the null output pointers that segment_kernel left. dhdt stays null when not wanted,
  // matching the want_dt flag the kernel also receives.
  void attach(SegmentKernel& k) const {
    k.h = real_pairs(h_out.target.data());
    k.dh = real_pairs(dh_out.target.data());
    k.dhdt = want_dt ? real_pairs(dhdt_out.target.data()) : nullptr;
  }
  // Runs only after the launch and its fence, so the targets hold finished values.
  void copy_back() const {
    h_out.copy_back();
    dh_out.copy_back();
    if (want_dt) dhdt_out.copy_back();
  }
  // The third entry is None rather than an empty array when dh/dt was not requested.
  py::tuple result() const {
    return py::make_tuple(h, dh, want_dt ? py::object(dhdt) : py::object(py::none()));
  }
};

// The course of an entry point of this file after its checks (`s`, all taken
// before anything is allocated): the kernels over the staged inputs, the result
// arrays (whose views the kernels then write through), the launches and the
// copies back.
template <class Results, class Args, class Checked, class Kernels, class Launch>
py::tuple run_staged(const Args& a, const Checked& s,
                     Kernels (*make_kernels)(WorkspacePool&, const Args&, const Checked&),
                     Launch launch) {
  // Kokkos must be running before the workspace or any view is touched.
  require_kokkos();
  // The calling thread's workspace pool supplies every staged array of this call.
  WorkspacePool& ws = thread_workspace();
  // Kernels are built first, with null output pointers. Results then allocates and stages the
  // outputs, and attach fills those pointers in; launching before attach would hand the kernel
  // null outputs.
  Kernels k = make_kernels(ws, a, s);
  // Can be const because attach writes only into k, while copy_back and result only read r.
  const Results r(ws, a, s);
  r.attach(k);
  // Both launch callbacks in this file fence before returning, so the copy back below sees
  // finished output.
  launch(k);
  r.copy_back();
  // The tuple holds the Python arrays allocated by Results, which outlive r itself.
  return r.result();
}

template <class Space>
void launch_segment(const SegmentKernel& k, const SegmentShape& s) {
  // With B or N zero there is nothing to launch. The empty results are still allocated, copied
  // back and returned.
  if (s.B > 0 && s.N > 0) {
    // One work item per (batch row, sample) pair, over a B by N index space.
    launch("mr_segment_grad", MD2<Space>({0, 0}, {int64_t(s.B), int64_t(s.N)}), k);
    // The fence makes the kernel's writes visible before copy_back reads the targets.
    Space().fence();
  }
}

template <class Space>
py::tuple mr_segment_grad(const SegmentGradArgs& a) {
  // Every check runs here, before run_staged allocates anything.
  const SegmentShape s = check_segment_args(a);
  // s is captured by reference; it lives until run_staged has returned.
  return run_staged<SegmentResults>(a, s, segment_kernel,
                                    [&s](const SegmentKernel& k) { launch_segment<Space>(k, s); });
}

template <class Space, class T>
py::array_t<cplx> mr_blend(carray<std::complex<T>> h_p, carray<std::complex<T>> h_r,
                           carray<double> w) {
  // Both ranks are checked before any extent is compared.
  require(h_p.ndim() == 3 && h_r.ndim() == 3, "h_p and h_r must be (B, P, N)");
  require(h_p.shape(0) == h_r.shape(0) && h_p.shape(1) == h_r.shape(1) &&
              h_p.shape(2) == h_r.shape(2),
          "h_p and h_r must have the same shape");
  const py::ssize_t B = h_p.shape(0), P = h_p.shape(1), N = h_p.shape(2);
  // The short-circuit keeps shape(1) from being read on an array of the wrong rank.
  require(w.ndim() == 2 && w.shape(1) == N, "w must be (B, N) or (1, N)");
  require(w.shape(0) == B || w.shape(0) == 1, "w's batch axis must be B or 1");
  // wrows is 1 or B after the check above.
  const py::ssize_t wrows = w.shape(0);
  // Measured in T values: each complex sample is two of them, so h_p holds B·P·2N.
  flat_size_i32("h_p", B, P, 2 * N);
  require_kokkos();

  WorkspacePool& ws = thread_workspace();
  // h_p and h_r are staged as (B, P, 2N) arrays of T, with real and imaginary parts interleaved
  // and sizeof(T) given as the alignment.
  auto hp = stage_in_aligned<T>(ws, "blend_hp", reinterpret_cast<const T*>(h_p.data()), sizeof(T),
                                B, P, 2 * N);
  auto hr = stage_in_aligned<T>(ws, "blend_hr", reinterpret_cast<const T*>(h_r.data()), sizeof(T),
                                B, P, 2 * N);
  auto wv = stage_in(ws, "blend_w", w.data(), wrows, N);
  // The result is complex128 whether T is float or double.
  auto res = new_array<cplx>({B, P, N});
  // Written as (B, P, 2N) doubles regardless of T, with 8-byte alignment asked of the target.
  auto out = stage_out_aligned<double>(ws, "blend_out", real_pairs(mutable_ptr(res)), 8, B, P,
                                       2 * N);
  // total counts complex samples, not doubles.
  const int64_t total = int64_t(B) * int64_t(P) * int64_t(N);
  // r is 0 when w has a single row shared by every batch entry, and 1 when w has B rows.
  const BlendKernel<T> k{.w = wv,
                         .r = (wrows == 1) ? int64_t(0) : int64_t(1),
                         .hp = hp,
                         .hr = hr,
                         .out = out.target,
                         .P = int64_t(P),
                         .N = int64_t(N),
                         .total = total};
  // Any empty extent skips the launch. res is still copied back and returned with its zero-size
  // shape.
  if (B > 0 && P > 0 && N > 0) {
    // Work items are chunks of kBlendChunk samples, rounded up. With total = 10 and a chunk of 4,
    // (10 + 3) / 4 gives 3 items.
    launch("mr_blend",
           Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(0, (total + kBlendChunk - 1) /
                                                                         kBlendChunk),
           k);
    Space().fence();
  }
  // Runs even when the launch was skipped.
  out.copy_back();
  return res;
}

// h and dh are updated in place: only a C-contiguous complex128 ndarray can
// be the caller's own buffer, so anything NumPy would have to convert is
// refused rather than updated as a temporary copy.
py::array inplace_complex128(py::handle obj, const char* name) {
  // Checked against py::array itself, so a list or any other sequence raises TypeError instead of
  // being converted.
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(std::string(name) +
                         " must be a C-contiguous complex128 numpy array "
                         "(it is updated in place)");
  // Borrowed, not converted: a is the caller's own object, so writes through it reach the caller.
  auto a = py::reinterpret_borrow<py::array>(obj);
  // The dtype must equal complex128 exactly. complex64 or real arrays raise TypeError, and the
  // message names their dtype.
  if (!a.dtype().equal(py::dtype::of<cplx>()))
    throw py::type_error(std::string(name) +
                         " must be a C-contiguous complex128 numpy array "
                         "(it is updated in place); got dtype " +
                         std::string(py::str(a.dtype())));
  // The in-place pointers below are treated as flat row-major buffers of the full shape, which
  // only a C-contiguous array provides.
  if (!(a.flags() & py::array::c_style))
    throw py::type_error(std::string(name) +
                         " must be a C-contiguous complex128 numpy array "
                         "(it is updated in place); got a non-contiguous "
                         "array");
  return a;
}

template <class Space>
void imr_join_grad(py::object h_obj, py::object dh_obj, carray<cplx> h_mr, carray<cplx> dh_mr,
                   carray<cplx> dh_mr_dt, carray<double> ramp, carray<double> ramp_gradient,
                   carray<double> peak_time_gradient, int64_t window_start) {
  // Both arrays are vetted first, so a wrong type raises TypeError before any shape message.
  py::array h = inplace_complex128(h_obj, "h");
  py::array dh = inplace_complex128(dh_obj, "dh");
  require(h.ndim() == 3, "h must be (B, P, N)");
  const py::ssize_t B = h.shape(0), P = h.shape(1), N = h.shape(2);
  // Axis 1 of dh carries the three theta channels.
  require(same_shape(dh, {B, 3, P, N}), "dh must be (B, 3, P, N)");
  // h_mr spans only the Nw-sample window, not all N samples.
  require(h_mr.ndim() == 3 && h_mr.shape(0) == B && h_mr.shape(1) == P, "h_mr must be (B, P, Nw)");
  const py::ssize_t Nw = h_mr.shape(2);
  require(same_shape(dh_mr, {B, 3, P, Nw}), "dh_mr must be (B, 3, P, Nw)");
  require(same_shape(dh_mr_dt, {B, P, Nw}), "dh_mr/dt must be (B, P, Nw)");
  require(same_shape(ramp, {B, Nw}), "the ramp must be (B, Nw)");
  require(same_shape(ramp_gradient, {B, 3, Nw}), "the ramp gradient must be (B, 3, Nw)");
  require(same_shape(peak_time_gradient, {B, 3}), "dtau_end/dtheta must be (B, 3)");
  // N and Nw are non-negative, so N - Nw cannot overflow.
  require(window_start >= 0 && window_start <= static_cast<int64_t>(N) - static_cast<int64_t>(Nw),
          "the join window leaves the sample grid");
  // Checked after the shapes; a read-only array is refused because the results are written back
  // into it.
  require_writeable(h, "h");
  require_writeable(dh, "dh");
  flat_size_i32("dh", B, 3, P, N);
  require_kokkos();

  WorkspacePool& ws = thread_workspace();
  auto hm = stage_in(ws, "join_hm", h_mr.data(), B, P, Nw);
  auto dhm = stage_in(ws, "join_dhm", dh_mr.data(), B, 3, P, Nw);
  auto hmdt = stage_in(ws, "join_dhmdt", dh_mr_dt.data(), B, P, Nw);
  auto wv = stage_in(ws, "join_w", ramp.data(), B, Nw);
  auto dwv = stage_in(ws, "join_dw", ramp_gradient.data(), B, 3, Nw);
  auto dte = stage_in(ws, "join_dte", peak_time_gradient.data(), B, 3);

  // h and dh are read and written as float64 pairs in place; only a buffer
  // not even aligned to 8 bytes goes through a slot and back.
  auto* hp = static_cast<double*>(h.mutable_data());
  auto* dhp = static_cast<double*>(dh.mutable_data());
  auto h_io = stage_out_aligned<double>(ws, "join_h", hp, 8, B, P, 2 * N);
  auto dh_io = stage_out_aligned<double>(ws, "join_dh", dhp, 8, B, 3, P, 2 * N);
  // The kernel reads h and dh as well as writing them, so each target first receives the caller's
  // current values.
  copy_bytes(h_io.target.data(), hp, h_io.target.span() * sizeof(double));
  copy_bytes(dh_io.target.data(), dhp, dh_io.target.span() * sizeof(double));

  // The staged complex inputs go in as interleaved doubles; the h and dh targets are already
  // double.
  const JoinKernel k{.start = window_start,
                     .ramp = wv.data(),
                     .h = h_io.target.data(),
                     .hm = real_pairs(hm.data()),
                     .hmdt = real_pairs(hmdt.data()),
                     .dhm = real_pairs(dhm.data()),
                     .dte = dte.data(),
                     .dh = dh_io.target.data(),
                     .dw = dwv.data(),
                     .P = int64_t(P),
                     .N = int64_t(N),
                     .Nw = int64_t(Nw)};
  if (B > 0 && P > 0 && Nw > 0) {
    // One work item per (batch, piece) row, B·P in all, with Nw passed to launch as an extra
    // argument.
    launch("imr_join_grad",
           Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(0, int64_t(B) * P), k,
           int64_t(Nw));
    Space().fence();
  }
  // Written back into the caller's arrays. The function returns nothing, which Python sees as
  // None.
  h_io.copy_back();
  dh_io.copy_back();
}

// The arguments of theta_contract_grad, named as its keywords.
struct ThetaContractArgs {
  // One (3,) coordinate per batch point.
  carray<double> kernel_coordinates;
  // A 3 by 3 Jacobian per batch point, folded into the kernel rows.
  carray<double> coordinate_jacobian;
  carray<double> trend_rows;
  carray<double> training_coordinates;
  carray<double> group_parity_sign;
  carray<double> group_length_scale;
  carray<int32_t> group_term_count;
  carray<int32_t> group_column_count;
  carray<int32_t> group_padded_column_count;
  carray<int32_t> group_piece_offset;
  carray<int32_t> group_piece_index;
  // int64, unlike the other per-group arrays, because these offsets index the flat coefficient
  // planes.
  carray<int64_t> group_block_offset;
  // The real and imaginary planes must hold the same number of values; group g's block is the span
  // from offset g to offset g + 1 of each.
  carray<double> coefficient_blocks_real;
  carray<double> coefficient_blocks_imag;
  // n_pieces, n_elements and n_order give the (P, E, O) tail of both results.
  int32_t n_pieces;
  int32_t n_elements;
  int32_t n_order;
};

// The extents of a contraction: B points, G groups, n_train training points,
// nt_max trend rows, L piece indices, EO = E x O coefficients per piece,
// PEO = P x EO per point and channel, plane values per coefficient plane.
struct ContractShape {
  // All taken from the argument shapes by contract_shape.
  py::ssize_t B, G, n_train, nt_max, L;
  // PEO is left 0 by contract_shape and set by contract_plan after the tile checks.
  int64_t EO, PEO, plane;
};

// The shape rules of the arguments (PEO is left to contract_plan).
ContractShape contract_shape(const ThetaContractArgs& a) {
  // The rank is checked before B is read from the first axis.
  require(a.kernel_coordinates.ndim() == 2 && a.kernel_coordinates.shape(1) == 3,
          "the kernel coordinates must be (B, 3)");
  const py::ssize_t B = a.kernel_coordinates.shape(0);
  require(a.coordinate_jacobian.ndim() == 3 && a.coordinate_jacobian.shape(1) == 3 &&
              a.coordinate_jacobian.shape(2) == 3,
          "the coordinate Jacobian must be (B, 3, 3)");
  require(a.training_coordinates.ndim() == 2 && a.training_coordinates.shape(1) == 3,
          "the training coordinates must be (n, 3)");
  require(a.coordinate_jacobian.shape(0) == B,
          "the Jacobian and the coordinates disagree about the batch size");
  // G is taken from the parity-sign array, and every other per-group array is then measured
  // against it.
  const py::ssize_t G = extent(a.group_parity_sign, 0);
  require(a.group_parity_sign.size() >= G, "a per-group array has the wrong length");
  require(a.group_length_scale.ndim() == 2 && a.group_length_scale.shape(0) == G &&
              a.group_length_scale.shape(1) == 3,
          "the group length scales must be (G, 3)");
  const py::ssize_t n_train = a.training_coordinates.shape(0);
  require(extent(a.group_term_count, 0) == G, "a per-group array has the wrong length");
  require(extent(a.group_column_count, 0) == G, "a per-group array has the wrong length");
  require(extent(a.group_padded_column_count, 0) == G, "a per-group array has the wrong length");
  // Offset arrays hold G + 1 entries, so group g spans [ofs[g], ofs[g + 1]).
  require(extent(a.group_piece_offset, 0) == G + 1, "a per-group offset array must be G + 1 long");
  require(extent(a.group_block_offset, 0) == G + 1, "a per-group offset array must be G + 1 long");
  // Trailing axes of extent 0 would leave fewer values than the G or G + 1 that are read.
  require(a.group_term_count.size() >= G && a.group_column_count.size() >= G &&
              a.group_padded_column_count.size() >= G,
          "a per-group array has the wrong length");
  require(a.group_piece_offset.size() >= G + 1 && a.group_block_offset.size() >= G + 1,
          "a per-group offset array must be G + 1 long");
  require(a.coefficient_blocks_real.size() == a.coefficient_blocks_imag.size(),
          "the two coefficient planes differ in size");
  // Each (point, group) pair has 4 trend rows of nt_max terms.
  require(a.trend_rows.ndim() == 4 && a.trend_rows.shape(0) == B && a.trend_rows.shape(1) == G &&
              a.trend_rows.shape(2) == 4,
          "the trend rows must be (B, G, 4, nt_max)");
  const py::ssize_t nt_max = a.trend_rows.shape(3);
  // All three must be at least 1, so the results have a positive shape and EO is positive.
  require(a.n_elements >= 1 && a.n_order >= 1 && a.n_pieces >= 1,
          "the output shape must be positive");
  // E x O is formed with an overflow check and must fit in int32, because the apply kernel takes
  // EO narrowed.
  const int64_t EO = checked_mul(a.n_elements, a.n_order, "E x O");
  fit_i32(EO, "E x O");
  // L is the length of the piece index list; piece offsets are checked against it.
  const py::ssize_t L = extent(a.group_piece_index, 0);
  // Trailing axes of extent 0 leave fewer values than the L that are read.
  require(a.group_piece_index.size() >= L,
          "the piece index list holds fewer values than its first extent");
  // The number of values in each coefficient plane; the block offsets are bounded by it.
  const int64_t plane = static_cast<int64_t>(a.coefficient_blocks_real.size());
  return ContractShape{B, G, n_train, nt_max, L, EO, 0, plane};
}

// The work the group arrays describe: one column tile (group, first column)
// per 8 padded columns of every group, and whether some group lists a piece.
struct ContractTiles {
  // g and c0 run in parallel: tile i covers columns c0[i] to c0[i] + 7 of group g[i].
  std::vector<int32_t> g, c0;
  // listed[p] is set when some group names piece p. ContractResults zeros the pieces left unset.
  std::vector<char> listed;  // n_pieces
};

// Reads the group arrays on the host (the buffers need not be aligned),
// checks them group by group and lists the tiles.
ContractTiles contract_tiles(const ThetaContractArgs& a, const ContractShape& s) {
  const py::ssize_t G = s.G, L = s.L;
  // Copies n values into a vector of the pointee's non-const type, one unaligned load each.
  auto host_copy = [](const auto* p, py::ssize_t n) {
    std::vector<std::remove_const_t<std::remove_pointer_t<decltype(p)>>> v(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) v[i] = load_unaligned(p, i);
    return v;
  };
  const auto nt = host_copy(a.group_term_count.data(), G);
  const auto nc = host_copy(a.group_column_count.data(), G);
  const auto npad = host_copy(a.group_padded_column_count.data(), G);
  const auto pofs = host_copy(a.group_piece_offset.data(), G + 1);
  const auto pidx = host_copy(a.group_piece_index.data(), L);
  const auto bofs = host_copy(a.group_block_offset.data(), G + 1);
  ContractTiles tiles{{}, {}, std::vector<char>(static_cast<size_t>(a.n_pieces), 0)};
  for (py::ssize_t g = 0; g < G; ++g) {
    // A group may use at most nt_max trend terms, the width of the trend rows it was given.
    require(nt[g] >= 0 && nt[g] <= s.nt_max,
            "a group's term count exceeds the trend rows it was given");
    // The offsets are widened to int64 before subtracting, so the difference cannot overflow.
    const int64_t npieces = int64_t(pofs[g + 1]) - int64_t(pofs[g]);
    // This also makes the piece offsets strictly increasing from group to group.
    require(npieces >= 1, "a group carries no pieces");
    int64_t cols = 0;
    // For example, 2 pieces with E = 3 and O = 4 need exactly 24 columns; the product is formed
    // with an overflow check.
    require(!__builtin_mul_overflow(npieces, s.EO, &cols) && nc[g] == cols,
            "a group's column count is not (pieces x E x O)");
    // This pins npad to nc rounded up to a multiple of 8. For example, nc = 24 allows only 24, and
    // nc = 12 allows only 16.
    require(npad[g] % 8 == 0 && npad[g] >= nc[g] && npad[g] - nc[g] <= 7,
            "a group's padded column count must be its column count rounded up to a whole "
            "number of column tiles");
    // Each block has one row per trend term and one per training point.
    const int64_t rows = int64_t(nt[g]) + int64_t(s.n_train);
    int64_t need = 0;
    // For example, npad = 16, nt = 5 and n_train = 100 need exactly 16·105 = 1680 values between
    // bofs[g] and bofs[g + 1].
    require(!__builtin_sub_overflow(bofs[g + 1], bofs[g], &need) && need == int64_t(npad[g]) * rows,
            "a group's coefficient block is not (terms + n_train) by its padded column count");
    // Beyond the shape rules: the piece list and the block must lie inside
    // their arrays, and no piece may be written by two groups.
    require(pofs[g] >= 0 && pofs[g + 1] <= L,
            "a group's piece offsets fall outside the piece index list");
    // Together with the exact size above, this keeps the block inside both planes.
    require(bofs[g] >= 0 && bofs[g + 1] <= s.plane,
            "a group's coefficient block lies outside the coefficient planes");
    // pidx is indexed only after the offsets are known to lie in 0 ... L.
    for (int32_t i = pofs[g]; i < pofs[g + 1]; ++i) {
      require(pidx[i] >= 0 && pidx[i] < a.n_pieces,
              "a group's piece index lies outside 0 ... n_pieces - 1");
      // listed is shared across groups, so this catches a piece named twice within one group as
      // well as across groups.
      require(!tiles.listed[pidx[i]], "a piece is listed by two groups");
      tiles.listed[pidx[i]] = 1;
    }
    // One tile per 8 padded columns: npad = 16 yields tiles at c0 = 0 and c0 = 8.
    for (int32_t c0 = 0; c0 < npad[g]; c0 += 8) {
      tiles.g.push_back(static_cast<int32_t>(g));
      tiles.c0.push_back(c0);
    }
  }
  // The last offset must reach the plane's end exactly. With G = 0 this compares the single offset
  // with the plane size.
  require(bofs[G] == s.plane, "the block offsets do not cover the blocks");
  return tiles;
}

// What validation hands on: the extents and the tiles.
struct ContractPlan {
  ContractShape shape;
  ContractTiles tiles;
};

// Every check of a contraction, in the order that decides which message a
// caller sees; nothing is allocated.
ContractPlan contract_plan(const ThetaContractArgs& a) {
  // The shape comes first because the tile checks read its extents.
  ContractPlan plan{contract_shape(a), {}};
  plan.tiles = contract_tiles(a, plan.shape);
  ContractShape& s = plan.shape;
  // Computed only after the tiles pass, so any group error is reported before an overflow of P x E
  // x O.
  s.PEO = checked_mul(a.n_pieces, s.EO, "P x E x O");
  // dC is (B, 3, P·E·O) when flattened, and the kernel-row scratch is B·G·4·n_train.
  flat_size_i32("dC", s.B, 3, s.PEO);
  flat_size_i32("kernel rows", s.B, s.G, 4, s.n_train);
  return plan;
}

// The contraction's two kernels over the staged inputs, the tiles and the
// kernel-row scratch, which krows owns (the kernels view it unmanaged);
// apply's C and dC are set once the results are staged.
struct ContractKernels {
  // The scratch must outlive both launches, which it does as a member of the object that
  // run_staged holds.
  Kokkos::View<double****, Kokkos::LayoutRight, Kokkos::HostSpace> krows;  // (B, G, 4, n_train)
  // rows fills the scratch, and apply reads it together with the tiles.
  ContractRowsKernel rows;
  ContractApplyKernel apply;
};

// The tiles in host views, allocated without the initialising kernel: that
// also lets the call run on a thread other than the one that initialised the
// OpenMP space.
Kokkos::View<int32_t*, Kokkos::HostSpace> tile_view(const std::vector<int32_t>& v,
                                                    const char* name) {
  Kokkos::View<int32_t*, Kokkos::HostSpace> out(Kokkos::view_alloc(Kokkos::WithoutInitializing,
                                                                   std::string(name)),
                                                static_cast<int64_t>(v.size()));
  // A host view, so it is filled directly by the host loop.
  for (size_t i = 0; i < v.size(); ++i) out(i) = v[i];
  return out;
}

ContractKernels contract_kernels(WorkspacePool& ws, const ThetaContractArgs& a,
                                 const ContractPlan& plan) {
  const ContractShape& s = plan.shape;
  const py::ssize_t B = s.B, G = s.G, n_train = s.n_train;
  // Every caller array is staged before the kernels are built, so both kernels see only workspace
  // memory.
  auto u = stage_in(ws, "tcg_u", a.kernel_coordinates.data(), B, 3);
  auto jac = stage_in(ws, "tcg_jac", a.coordinate_jacobian.data(), B, 3, 3);
  auto trend = stage_in(ws, "tcg_trend", a.trend_rows.data(), B, G, 4, s.nt_max);
  auto trainU = stage_in(ws, "tcg_trainU", a.training_coordinates.data(), n_train, 3);
  auto sign = stage_in(ws, "tcg_sign", a.group_parity_sign.data(), G);
  auto ls = stage_in(ws, "tcg_ls", a.group_length_scale.data(), G, 3);
  auto ntv = stage_in(ws, "tcg_nt", a.group_term_count.data(), G);
  auto ncv = stage_in(ws, "tcg_nc", a.group_column_count.data(), G);
  auto npv = stage_in(ws, "tcg_np", a.group_padded_column_count.data(), G);
  auto pofsv = stage_in(ws, "tcg_pofs", a.group_piece_offset.data(), G + 1);
  auto pidxv = stage_in(ws, "tcg_pidx", a.group_piece_index.data(), s.L);
  auto bofsv = stage_in(ws, "tcg_bofs", a.group_block_offset.data(), G + 1);
  auto bre = stage_in(ws, "tcg_blk_re", a.coefficient_blocks_real.data(), s.plane);
  auto bim = stage_in(ws, "tcg_blk_im", a.coefficient_blocks_imag.data(), s.plane);

  const auto tg = tile_view(plan.tiles.g, "tcg_tile_g");
  const auto tc0 = tile_view(plan.tiles.c0, "tcg_tile_c0");
  // Left uninitialised; the rows kernel is launched and fenced before the apply kernel reads it.
  Kokkos::View<double****, Kokkos::LayoutRight, Kokkos::HostSpace> krows(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "tcg_kernel_rows"), B, G, 4, n_train);
  // Several MiB, first touched by the kernel: in huge pages it faults a few
  // times instead of once per 4 KiB wherever the C library maps it afresh.
  huge_pages::advise(krows.data(), krows.span() * sizeof(double));

  // Rounded up: B = 10 with a chunk of 4 gives 3 chunks.
  const int64_t n_chunks = (int64_t(B) + kApplyRowChunk - 1) / kApplyRowChunk;
  // The instruction set is detected at run time and handed to both kernels.
  const ContractRowsKernel rows{.u = u,
                                .jac = jac,
                                .trainU = trainU,
                                .sign = sign,
                                .ls = ls,
                                .rows = krows,
                                .n_train = static_cast<int32_t>(n_train),
                                .isa = detected_isa()};
  const ContractApplyKernel apply{.tile_g = tg,
                                  .tile_c0 = tc0,
                                  .trend = trend,
                                  .rows = krows,
                                  .nt = ntv,
                                  .nc = ncv,
                                  .np = npv,
                                  .pofs = pofsv,
                                  .pidx = pidxv,
                                  .bofs = bofsv,
                                  .re = bre.data(),
                                  .im = bim.data(),
                                  .C = nullptr,
                                  .dC = nullptr,
                                  .B = int64_t(B),
                                  .PEO = s.PEO,
                                  .n_train = static_cast<int32_t>(n_train),
                                  .EO = static_cast<int32_t>(s.EO),
                                  .n_chunks = n_chunks,
                                  .isa = detected_isa()};
  // Kokkos views are reference-counted handles, so this copy shares the scratch allocation rather
  // than duplicating it.
  return ContractKernels{.krows = krows, .rows = rows, .apply = apply};
}

// The results C (B, P, E, O) and dC (B, 3, P, E, O) and the views the apply
// kernel writes them through; the pieces no group lists are zero from the
// start.
struct ContractResults {
  py::array_t<cplx> C, dC;
  StagedOutput<cplx, 2> C_out;
  StagedOutput<cplx, 3> dC_out;

  // Allocated with (P, E, O) axes and staged below with those axes flattened into one of length
  // PEO.
  ContractResults(WorkspacePool& ws, const ThetaContractArgs& a, const ContractPlan& plan)
      : C(new_array<cplx>({plan.shape.B, a.n_pieces, a.n_elements, a.n_order})),
        dC(new_array<cplx>({plan.shape.B, 3, a.n_pieces, a.n_elements, a.n_order})) {
    const ContractShape& s = plan.shape;
    C_out = stage_out(ws, "tcg_C", mutable_ptr(C), s.B, s.PEO);
    dC_out = stage_out(ws, "tcg_dC", mutable_ptr(dC), s.B, 3, s.PEO);
    // The zeros go into the targets before the launch, so copy_back carries them out with the
    // kernel's results.
    zero_unlisted(plan.tiles.listed, s.B, s.EO);
  }
  // Fills the null C and dC pointers that contract_kernels left in apply.
  void attach(ContractKernels& k) const {
    k.apply.C = real_pairs(C_out.target.data());
    k.apply.dC = real_pairs(dC_out.target.data());
  }
  void copy_back() const {
    C_out.copy_back();
    dC_out.copy_back();
  }
  // The arrays allocated in the constructor, now holding the copied-back results.
  py::tuple result() const { return py::make_tuple(C, dC); }

  // A piece that no group lists receives zeros rather than uninitialised memory.
  void zero_unlisted(const std::vector<char>& listed, py::ssize_t B, int64_t EO) const {
    // p * EO + e indexes piece p within the flattened axis. For example, with EO = 12, piece 2
    // starts at column 24.
    for (int32_t p = 0; p < static_cast<int32_t>(listed.size()); ++p) {
      if (listed[p]) continue;
      for (py::ssize_t b = 0; b < B; ++b) {
        for (int64_t e = 0; e < EO; ++e) {
          C_out.target(b, p * EO + e) = cplx(0.0, 0.0);
          // Each of the three theta channels of dC is zeroed as well.
          for (int m = 0; m < 3; ++m) dC_out.target(b, m, p * EO + e) = cplx(0.0, 0.0);
        }
      }
    }
  }
};

// The kernel rows of every (point, group), then the tiles over them.
template <class Space>
void launch_contract(const ContractKernels& k, const ContractShape& s, int64_t n_items) {
  // The rows are launched and fenced first, because apply reads krows.
  if (s.B > 0 && s.G > 0) {
    launch("theta_contract_grad_rows", MD2<Space>({0, 0}, {int64_t(s.B), int64_t(s.G)}), k.rows);
    Space().fence();
  }
  // n_items is the tile count. Each apply work item pairs one tile with one chunk of batch rows,
  // so the range is n_items · n_chunks.
  if (n_items > 0 && s.B > 0) {
    launch("theta_contract_grad_apply",
           Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>(0, n_items * k.apply.n_chunks),
           k.apply);
    Space().fence();
  }
}

template <class Space>
py::tuple theta_contract_grad(const ThetaContractArgs& a) {
  // Every check runs before anything is allocated. The plan is captured by reference and lives
  // until run_staged returns.
  const ContractPlan plan = contract_plan(a);
  return run_staged<ContractResults>(a, plan, contract_kernels, [&plan](const ContractKernels& k) {
    launch_contract<Space>(k, plan.shape, static_cast<int64_t>(plan.tiles.g.size()));
  });
}

constexpr const char* kSegmentDoc =
    "Merger-ringdown values and parameter gradients for a batch: the per-sample body of "
    "physics.spin_weighted_angular_harmonics.spherical_plunge_spheroidal_ringdown_grad, fused. "
    "Returns (h (B,P,N), dh (B,3,P,N), dh/dt (B,P,N) or None). All three theta channels -- "
    "coefficients, detrend, mixing -- are carried.";
constexpr const char* kBlendDoc =
    "Fused merger-ringdown blend: (1 - w) h_p + w h_r over (B, P, N) in one pass, no "
    "temporaries. w is (B, N) or (1, N). Returns complex128 in BOTH precisions, reproducing the "
    "numpy path's complex64 * float64 -> complex128 promotion. Bitwise vs numpy: the "
    "complex-times-real products carry numpy's dead +0.0 terms.";
constexpr const char* kJoinDoc =
    "The inspiral/merger-ringdown cosine join, differentiated, applied IN PLACE to h and dh over "
    "the contiguous sample window [window_start, window_start + Nw). Carries the dw (h_MR - "
    "h_insp) term and the peak-alignment clock term dh_MR/dt dtau_end/dtheta.";
constexpr const char* kContractDoc =
    "gradients._symmetrised_gradient for a batch: the exchange-adapted coefficient tensor C (B, "
    "P, E, O) and its parameter gradient dC (B, 3, P, E, O), with the coordinate Jacobian folded "
    "into the rows so the (B, 3, P, E, O) d/du tensor is never materialised. NOT bitwise vs "
    "numpy (the reference goes through BLAS); bitwise across execution spaces at fixed flags.";

}  // namespace

// The merger-ringdown functions bound once per execution space.  __doc__ is
// exactly the docstring (no generated signature line), alike for every twin.
void def_mr_grads(py::module_& m, bind::Pass pass) {
  // py::options restores the previous settings when it is destroyed, so disabling signatures
  // affects only the definitions made in this function.
  py::options opts;
  opts.disable_function_signatures();
  // The generic lambda is instantiated once per execution space, and each instance binds that
  // space's twins.
  bind::per_space(m, pass, []<class Space>(bind::Spaces<Space>& s) {
    s.def(
        "mr_segment_grad",
        [](carray<double> ring_breaks, carray<cplx> ring_coefficients,
           carray<cplx> ring_coefficient_gradients, carray<double> plunge_breaks,
           carray<cplx> plunge_coefficients, carray<cplx> plunge_coefficient_gradients,
           carray<double> rewind_rate, carray<double> rewind_rate_gradient,
           carray<int32_t> mixing_blocks, carray<cplx> mixing_matrices,
           carray<cplx> mixing_matrix_chi_slopes, carray<double> remnant_spin_gradient,
           carray<double> t, double t_split, double t_blend_end, bool want_time_derivative) {
          // The arguments are moved into the struct, which mr_segment_grad takes by reference for
          // the whole call.
          return mr_segment_grad<Space>(SegmentGradArgs{
              std::move(ring_breaks), std::move(ring_coefficients),
              std::move(ring_coefficient_gradients), std::move(plunge_breaks),
              std::move(plunge_coefficients), std::move(plunge_coefficient_gradients),
              std::move(rewind_rate), std::move(rewind_rate_gradient), std::move(mixing_blocks),
              std::move(mixing_matrices), std::move(mixing_matrix_chi_slopes),
              std::move(remnant_spin_gradient), std::move(t), t_split, t_blend_end,
              want_time_derivative});
        },
        py::arg("ring_breaks"), py::arg("ring_coefficients"), py::arg("ring_coefficient_gradients"),
        py::arg("plunge_breaks"), py::arg("plunge_coefficients"),
        py::arg("plunge_coefficient_gradients"), py::arg("rewind_rate"),
        py::arg("rewind_rate_gradient"), py::arg("mixing_blocks"), py::arg("mixing_matrices"),
        py::arg("mixing_matrix_chi_slopes"), py::arg("remnant_spin_gradient"), py::arg("t"),
        py::arg("t_split"), py::arg("t_blend_end"), py::arg("want_time_derivative") = false,
        kSegmentDoc);
    // Bound directly. h and dh arrive as py::object, so no conversion happens before
    // inplace_complex128 sees the caller's own objects.
    s.def("imr_join_grad", &imr_join_grad<Space>, py::arg("h"), py::arg("dh"), py::arg("h_mr"),
          py::arg("dh_mr"), py::arg("dh_mr_dt"), py::arg("ramp"), py::arg("ramp_gradient"),
          py::arg("peak_time_gradient"), py::arg("window_start"), kJoinDoc);
    s.def(
        "theta_contract_grad",
        [](carray<double> kernel_coordinates, carray<double> coordinate_jacobian,
           carray<double> trend_rows, carray<double> training_coordinates,
           carray<double> group_parity_sign, carray<double> group_length_scale,
           carray<int32_t> group_term_count, carray<int32_t> group_column_count,
           carray<int32_t> group_padded_column_count, carray<int32_t> group_piece_offset,
           carray<int32_t> group_piece_index, carray<int64_t> group_block_offset,
           carray<double> coefficient_blocks_real, carray<double> coefficient_blocks_imag,
           int32_t n_pieces, int32_t n_elements, int32_t n_order) {
          // The scalar extents are copied into the struct along with the moved arrays.
          return theta_contract_grad<Space>(ThetaContractArgs{
              std::move(kernel_coordinates), std::move(coordinate_jacobian), std::move(trend_rows),
              std::move(training_coordinates), std::move(group_parity_sign),
              std::move(group_length_scale), std::move(group_term_count),
              std::move(group_column_count), std::move(group_padded_column_count),
              std::move(group_piece_offset), std::move(group_piece_index),
              std::move(group_block_offset), std::move(coefficient_blocks_real),
              std::move(coefficient_blocks_imag), n_pieces, n_elements, n_order});
        },
        py::arg("kernel_coordinates"), py::arg("coordinate_jacobian"), py::arg("trend_rows"),
        py::arg("training_coordinates"), py::arg("group_parity_sign"),
        py::arg("group_length_scale"), py::arg("group_term_count"), py::arg("group_column_count"),
        py::arg("group_padded_column_count"), py::arg("group_piece_offset"),
        py::arg("group_piece_index"), py::arg("group_block_offset"),
        py::arg("coefficient_blocks_real"), py::arg("coefficient_blocks_imag"), py::arg("n_pieces"),
        py::arg("n_elements"), py::arg("n_order"), kContractDoc);
  });
}

// mr_blend64 and mr_blend32, bound once per execution space.
void def_mr_blends(py::module_& m, bind::Pass pass) {
  py::options opts;
  opts.disable_function_signatures();
  // Each space gets a double and a float twin, both returning complex128 and sharing one
  // docstring.
  bind::per_space(m, pass, []<class Space>(bind::Spaces<Space>& s) {
    s.def("mr_blend64", &mr_blend<Space, double>, py::arg("h_p"), py::arg("h_r"), py::arg("w"),
          kBlendDoc);
    s.def("mr_blend32", &mr_blend<Space, float>, py::arg("h_p"), py::arg("h_r"), py::arg("w"),
          kBlendDoc);
  });
}

}  // namespace radiredide
