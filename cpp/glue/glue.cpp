/*
 * Binds batch operations on time grids to Python. Each checks array shapes and 32-bit index limits
 * on the host, stages its inputs into buffers from thread_workspace(), and launches kernels from
 * glue_kernels.hpp on one execution space. It then fences and copies staged outputs into freshly
 * allocated NumPy arrays. fmin_starts runs a stencil over (B, S) node tables, then a per-row
 * solve. span_pack alternates kernels with host reductions that size its outputs; scatter_rows
 * runs a zero pass and a copy pass over shared chunks; grid_bounds is a plain host loop.
 * register_glue binds each once per execution space.
 */
#include "glue/glue.hpp"
#include "common/launch.hpp"

#include "glue/glue_kernels.hpp"

#include "common/errors.hpp"
#include "common/huge_pages.hpp"
#include "common/pyarray.hpp"
#include "common/result_memory.hpp"
#include "common/staging.hpp"
#include "common/workspace.hpp"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace radiredide {
namespace glue {
namespace {

// ------------------------------------------------------------------ helpers

// An array with trailing axes beyond the ones a function reads is read as its
// first `need` elements in row-major order; a trailing extent of 0 leaves it
// with fewer than that, which is refused instead of read past its end.
inline void require_elements(const py::array& a, int64_t need, const char* msg) {
  // size() counts the elements over all axes, so an array with an extra trailing axis of extent 2
  // passes with twice the elements needed.
  if (static_cast<int64_t>(a.size()) < need) value_error(msg);
}

inline int64_t as_i64(py::ssize_t v) { return static_cast<int64_t>(v); }

template <class Space>
using Policy1 = Kokkos::RangePolicy<Space>;

// Both kernels go on the same space instance, so the solve runs after the stencil has filled taug
// and f22, which are workspace scratch and are never returned. low_flag is viewed in place rather
// than staged, so it needs no copy_back.
template <class Space>
py::tuple fmin_starts(const carray<double>& C_tau, const carray<double>& C_x,
                      const carray<int32_t>& kidx, const carray<double>& V,
                      const carray<double>& f_min_geo) {
  WorkspacePool& pool = thread_workspace();

  const int64_t B = as_i64(extent(C_tau, 0));
  const int64_t E = as_i64(extent(C_tau, 1));
  const int64_t O = as_i64(extent(C_tau, 2));
  const int64_t S = as_i64(extent(kidx, 0));
  require(as_i64(extent(C_x, 0)) == B && as_i64(extent(C_x, 1)) == E && as_i64(extent(C_x, 2)) == O,
          "C_x must match C_tau's shape");
  require(as_i64(extent(V, 0)) == S && as_i64(extent(V, 1)) == O,
          "V must be (S, O) matching kidx and C_tau");
  require(as_i64(extent(f_min_geo, 0)) == B, "f_min_geo must be (B,)");
  require(S >= 2, "the phi stencil needs >= 2 nodes");

  // Kernels index with 32-bit integers, and arrays with trailing axes must
  // still hold every element read.
  const int64_t beo = flat_size_i32("C_tau (B, E, O)", B, E, O);
  flat_size_i32("V (S, O)", S, O);
  const int64_t bs = flat_size_i32("the (B, S) node tables", B, S);
  require_elements(C_tau, beo, "C_tau must be (B, E, O)");
  require_elements(C_x, beo, "C_x must match C_tau's shape");
  require_elements(kidx, S, "kidx must be (S,)");
  require_elements(V, S * O, "V must be (S, O) matching kidx and C_tau");
  require_elements(f_min_geo, B, "f_min_geo must be (B,)");
  // Checked on the host before any staging, because the stencil forms block offsets (b * E +
  // kidx[j]) * O and prefetches through them with no bounds check.
  for (int64_t j = 0; j < S; ++j) {
    const int32_t k = load_unaligned(kidx.data(), j);
    if (k < 0 || k >= E) value_error("kidx entries must lie in [0, E)");
  }
  require_kokkos();

  auto ct = stage_in(pool, "glue.fs.C_tau", C_tau.data(), B, E, O);
  auto cx = stage_in(pool, "glue.fs.C_x", C_x.data(), B, E, O);
  auto kv = stage_in(pool, "glue.fs.kidx", kidx.data(), S);
  auto vv = stage_in(pool, "glue.fs.V", V.data(), S, O);
  auto fm = stage_in(pool, "glue.fs.f_min", f_min_geo.data(), B);
  auto taug = make_view(pool.acquire<double>("glue.fs.taug", uint64_t(bs)), B, S);
  auto f22 = make_view(pool.acquire<double>("glue.fs.f22", uint64_t(bs)), B, S);

  auto starts = new_array<double>({B});
  auto f22_first = new_array<double>({B});
  auto low_flag = new_array<uint8_t>({B});
  auto st_out = stage_out(pool, "glue.fs.st", mutable_ptr(starts), B);
  auto f0_out = stage_out(pool, "glue.fs.f0", mutable_ptr(f22_first), B);
  auto flag = make_view(mutable_ptr(low_flag), B);

  const Space space;
  // One iteration per chunk of kFminChunk nodes of the flat (B, S) index. For example, B = 3 and S
  // = 100 give bs = 300 and (300 + 255) / 256 = 2 chunks, the second covering nodes 256 to 299.
  launch("fmin_starts.stencil", Policy1<Space>(space, 0, (bs + kFminChunk - 1) / kFminChunk),
         FminStencil{.c_tau = ct,
                     .c_x = cx,
                     .kidx = kv,
                     .v = vv,
                     .taug = taug,
                     .f22 = f22,
                     .o = static_cast<int32_t>(O),
                     .s = static_cast<int32_t>(S),
                     .e = E,
                     .total = bs,
                     .isa = detected_isa()});
  launch("fmin_starts.solve", Policy1<Space>(space, 0, B),
         FminSolve{.taug = taug,
                   .f22 = f22,
                   .f_min = fm,
                   .starts = st_out.target,
                   .f22_first = f0_out.target,
                   .low_flag = flag,
                   .s = static_cast<int32_t>(S)});
  // A single fence covers both launches; the staged outputs are complete only after it, so
  // copy_back must follow it.
  space.fence();

  st_out.copy_back();
  f0_out.copy_back();
  return py::make_tuple(starts, f22_first, low_flag);
}

// SpanBounds finds each row's window [n0, n1) of t_geo from tau0 - tol to mr_hi + tol. After a
// fence the host takes the widest window as J, and SpanGather fills the (B, J) tables. The host
// then reduces i0, and SpanTail clamps columns i0 onward into [mr_lo, mr_hi]. Each host step reads
// device results, hence the fences between launches.
template <class Space>
py::tuple span_pack(const carray<double>& t_geo, const carray<double>& tau0, double mr_lo,
                    double mr_hi, double b0, double tol) {
  const int64_t B = as_i64(extent(t_geo, 0));
  const int64_t N = as_i64(extent(t_geo, 1));
  require(as_i64(extent(tau0, 0)) == B, "tau0 must be (B,)");
  require(B >= 1 && N >= 1, "t_geo must be non-empty");
  // The packed tables are at most N + 1 wide (n1 may reach N + 1).
  flat_size_i32("the packed (B, N + 1) tables", B, N + 1);
  require_elements(t_geo, B * N, "t_geo must be (B, N)");
  require_elements(tau0, B, "tau0 must be (B,)");
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  auto tg = stage_in(pool, "glue.sp.t_geo", t_geo.data(), B, N);
  auto t0 = stage_in(pool, "glue.sp.tau0", tau0.data(), B);
  auto n0 = new_array<int32_t>({B});
  auto n0_out = stage_out(pool, "glue.sp.n0", mutable_ptr(n0), B);
  auto n1 = new_array<int32_t>({B});
  auto n1_out = stage_out(pool, "glue.sp.n1", mutable_ptr(n1), B);

  const Space space;
  const int32_t n = static_cast<int32_t>(N);
  launch("span_pack.bounds", Policy1<Space>(space, 0, B),
         SpanBounds{.t_geo = tg,
                    .tau0 = t0,
                    .n0 = n0_out.target,
                    .n1 = n1_out.target,
                    .mr_hi = mr_hi,
                    .tol = tol,
                    .n = n});
  // The host loop below reads n0 and n1 through the staged targets, so the bounds kernel must have
  // finished.
  space.fence();

  // For example, windows of widths 3, 5 and 4 give J = 5. SpanBounds keeps n1 >= n0 + 1, so with B
  // >= 1, J is at least 1.
  int32_t J = 0;
  for (int64_t b = 0; b < B; ++b) {
    const int32_t w = n1_out.target(b) - n0_out.target(b);
    if (w > J) J = w;
  }

  auto tg_pack = new_array<double>({B, J});
  auto pk_out = stage_out(pool, "glue.sp.pk", mutable_ptr(tg_pack), B, int64_t(J));
  auto t_eval = new_array<double>({B, J});
  auto ev_out = stage_out(pool, "glue.sp.ev", mutable_ptr(t_eval), B, int64_t(J));
  // Chunked like the stencil: B * J elements split into runs of kSpanChunkElements.
  const int64_t packed = B * int64_t(J);
  launch("span_pack.gather",
         Policy1<Space>(space, 0, (packed + kSpanChunkElements - 1) / kSpanChunkElements),
         SpanGather{.t_geo = tg,
                    .tau0 = t0,
                    .n0 = n0_out.target,
                    .n1 = n1_out.target,
                    .tg_pack = pk_out.target,
                    .t_eval = ev_out.target,
                    .mr_hi = mr_hi,
                    .n = n,
                    .J = J,
                    .total = packed});
  space.fence();

  // Blend start: the first packed column at which some row reaches b0.
  int32_t i0 = J;
  for (int64_t b = 0; b < B; ++b) {
    const int32_t lo = search::lower_bound(&ev_out.target(b, 0), J, b0);
    if (lo < i0) i0 = lo;
  }

  const int32_t width = (J - i0 > 0) ? J - i0 : 0;
  auto tail = new_array<double>({B, int64_t(width)});
  auto tl_out = stage_out(pool, "glue.sp.tl", mutable_ptr(tail), B, int64_t(width));
  if (width > 0) {
    const int64_t tail_size = B * int64_t(width);
    launch("span_pack.tail",
           Policy1<Space>(space, 0, (tail_size + kSpanChunkElements - 1) / kSpanChunkElements),
           SpanTail{.t_eval = ev_out.target,
                    .tail = tl_out.target,
                    .mr_lo = mr_lo,
                    .mr_hi = mr_hi,
                    .i0 = i0,
                    .width = width,
                    .total = tail_size});
    space.fence();
  }

  // n0 and n1 are copied back last. They were already read on the host through their staged
  // targets, but the NumPy arrays only get the values here.
  pk_out.copy_back();
  ev_out.copy_back();
  tl_out.copy_back();
  n0_out.copy_back();
  n1_out.copy_back();
  return py::make_tuple(tg_pack, t_eval, tail, n0, n1, py::int_(i0));
}

// ------------------------------------------------------------------ grid_bounds

inline py::tuple grid_bounds(const carray<double>& tau_start, const carray<double>& msec,
                             const carray<double>& tc, double mr_hi, double t_first, double t_last,
                             bool check) {
  // Host-only. Each row has lo = msec * tau_start + tc and hi = msec * mr_hi + tc. For example,
  // msec = 2, tau_start = -3, tc = 10 and mr_hi = 1 give lo = 4 and hi = 12. With B = 0 the bounds
  // stay +inf and -inf, and both indices stay -1.
  constexpr const char* kShare = "tau_start/msec/tc must share (B,)";
  const int64_t B = as_i64(extent(tau_start, 0));
  require(as_i64(extent(msec, 0)) == B, kShare);
  require(as_i64(extent(tc, 0)) == B, kShare);
  fit_i32(B, "B");
  require_elements(tau_start, B, kShare);
  require_elements(msec, B, kShare);
  require_elements(tc, B, kShare);
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  auto ts = stage_in(pool, "glue.gb.tau_start", tau_start.data(), B);
  auto ms = stage_in(pool, "glue.gb.msec", msec.data(), B);
  auto tv = stage_in(pool, "glue.gb.tc", tc.data(), B);

  // The 1e-12 slack keeps a row that lands exactly on t_first or t_last, up to rounding, from
  // being flagged.
  const double lo_limit = t_first - 1e-12;
  const double hi_limit = 1e-12 + t_last;
  double t_lo_min = std::numeric_limits<double>::infinity();
  double t_hi_max = -std::numeric_limits<double>::infinity();
  long long bad_lo = -1, bad_hi = -1;
  for (int64_t i = 0; i < B; ++i) {
    const double lo_p = ms(i) * ts(i);
    const double lo = lo_p + tv(i);
    const double hi_p = ms(i) * mr_hi;
    const double hi = hi_p + tv(i);
    t_lo_min = (lo < t_lo_min) ? lo : t_lo_min;
    t_hi_max = (hi > t_hi_max) ? hi : t_hi_max;
    if (check) {
      // Only the first offending row index is kept. A NaN lo or hi fails every comparison here, so
      // it neither moves the bounds nor is flagged.
      if (lo_limit > lo && bad_lo < 0) bad_lo = i;
      if (hi > hi_limit && bad_hi < 0) bad_hi = i;
    }
  }
  return py::make_tuple(py::float_(t_lo_min), py::float_(t_hi_max), py::int_(bad_lo),
                        py::int_(bad_hi));
}

// The work of one chunk of a scatter into `out` (`bytes` long), as its next
// pass finds it: kFreshChunkWork while the last page is not in memory (an
// allocator may have written a header on the first).  A result below kMapFrom
// comes from the heap, whose pages are.
int64_t scatter_chunk_work(const void* out, int64_t bytes) {
  if (bytes < static_cast<int64_t>(kMapFrom)) return 1;
  // Only the page holding the result's last byte is probed; its residency stands for the whole
  // result.
  return huge_pages::resident(static_cast<const char*>(out) + (bytes - 1)) ? 1 : kFreshChunkWork;
}

// Elements move as words of their size, W, so both complex types travel as float/double or Word128
// words and bytes travel as uint8_t. ScatterZero clears each row's cells outside its window, then
// ScatterRows copies the window from the packed rows. Both passes use the same chunks, on one
// space instance and in that order, with a fence before copy_back.
template <class T, class Space>
py::array_t<T> scatter_rows(const carray<T>& rows_pack, const carray<int32_t>& n0,
                            const carray<int32_t>& n1, int32_t N) {
  using W = word_of<sizeof(T)>;
  static_assert(sizeof(W) == sizeof(T));
  if (rows_pack.ndim() != 3) value_error("rows_pack must be collapsed to (B, L, J)");
  const int64_t B = as_i64(rows_pack.shape(0));
  const int64_t L = as_i64(rows_pack.shape(1));
  const int64_t J = as_i64(rows_pack.shape(2));
  require(as_i64(extent_of(n0, 0, "n0")) == B, "n0/n1 must be (B,)");
  require(as_i64(extent_of(n1, 0, "n1")) == B, "n0/n1 must be (B,)");
  require_elements(n0, B, "n0/n1 must be (B,)");
  require_elements(n1, B, "n0/n1 must be (B,)");
  flat_size_i32("rows_pack (B, L, J)", B, L, J);
  // A negative N is left to NumPy, which refuses to create the result.
  const int64_t N_out = N > 0 ? int64_t(N) : 0;
  const int64_t total = flat_size_i32("the result (B, L, N)", B, L, N_out);
  require_kokkos();

  WorkspacePool& pool = thread_workspace();
  const W* rows_data = reinterpret_cast<const W*>(rows_pack.data());
  auto rv = stage_in_aligned(pool, "glue.sc.rows", rows_data, sizeof(T), B, L, J);
  auto v0 = stage_in(pool, "glue.sc.n0", n0.data(), B);
  auto v1 = stage_in(pool, "glue.sc.n1", n1.data(), B);

  const int64_t out_bytes = total * int64_t(sizeof(T));
  // A result below kScatterZeroAllocBytes, or one that result_memory::wanted accepts, is allocated
  // plain, and the zero pass clears its gaps.
  const bool zero_alloc = out_bytes >= kScatterZeroAllocBytes &&
                          !result_memory::wanted(static_cast<std::size_t>(out_bytes));
  auto out = zero_alloc ? new_zeroed_array<T>({B, L, int64_t(N)})
                        : new_array<T>({B, L, int64_t(N)});
  auto out_s = stage_out_aligned(pool, "glue.sc.out", reinterpret_cast<W*>(mutable_ptr(out)),
                                 sizeof(T), B, L, N_out);
  // A zero-filled result written in place needs no zero pass; a staging slot
  // holds whatever an earlier call left there and does.
  const bool zeros_known = zero_alloc && out_s.dest.data() == nullptr;

  // Chunk length in elements is kScatterChunkBytes / sizeof(T): 8192 for double, 65536 for bytes,
  // 4096 for complex double. For example, 60000 doubles give 8 chunks.
  const ScatterChunks chunks{total, std::max<int64_t>(1, kScatterChunkBytes / int64_t(sizeof(T)))};
  const int64_t n_chunks = chunks.count();
  const int32_t j32 = static_cast<int32_t>(J), l32 = static_cast<int32_t>(L);
  const ScatterChunkRows rows_of{
      .n0 = v0, .n1 = v1, .J = j32, .N = N, .L = l32, .total = total, .chunk = chunks.chunk};
  const Space space;
  // A range of 0 to 0 launches no iterations when zeros are already known. The last argument is
  // the per-chunk work estimate, kFreshChunkWork when the result's pages are not yet resident.
  launch("scatter_rows.zero", Policy1<Space>(space, 0, zeros_known ? 0 : n_chunks),
         ScatterZero<W>{.chunks = rows_of, .out = out_s.target},
         scatter_chunk_work(out_s.target.data(), out_bytes));
  launch("scatter_rows", Policy1<Space>(space, 0, n_chunks),
         ScatterRows<W>{.chunks = rows_of, .out = out_s.target, .rows = rv},
         scatter_chunk_work(out_s.target.data(), out_bytes));
  space.fence();
  out_s.copy_back();
  return out;
}

}  // namespace
}  // namespace glue

namespace {

constexpr const char* kFminStartsDoc =
    "f_min -> tau start solve for a whole batch: the (tau, x) stencil contractions, the x^1.5/pi "
    "frequency and the per-row np.interp inversion. Returns (starts, f22_first, low_flag); the "
    "reach violation is DEFERRED (a flag, not a mid-pipeline stall).";
constexpr const char* kSpanPackDoc =
    "In-span packing plan + gather + clip + blend-start reduction + merger-ringdown tail, in one "
    "call. Returns (tg_pack, t_eval, tail, n0, n1, i0); J and i0 are reduced on-device and "
    "returned only as allocation sizes.";
constexpr const char* kGridBoundsDoc =
    "Shared-grid bounds + the DEFERRED window-violation check, as one reduction at the point "
    "where the grid length already forces a sync. Returns (t_lo_min, t_hi_max, bad_lo, bad_hi).";
constexpr const char* kScatterbDoc = "Scatter packed rows (B, L, J) into zeros (B, L, N).";

// The glue's functions, bound once per execution space.  grid_bounds64 has no
// kernel: both spaces bind the same host loop.
template <class Space>
void def_glue(bind::Spaces<Space>& s) {
  s.def("fmin_starts64", &glue::fmin_starts<Space>, py::arg("C_tau"), py::arg("C_x"),
        py::arg("kidx"), py::arg("V"), py::arg("f_min_geo"), kFminStartsDoc);
  s.def("span_pack64", &glue::span_pack<Space>, py::arg("t_geo"), py::arg("tau0"), py::arg("mr_lo"),
        py::arg("mr_hi"), py::arg("b0"), py::arg("tol"), kSpanPackDoc);
  // Each scatter variant is bound with the same argument names; only the element type and the doc
  // differ, and the four numeric variants pass no doc.
  const auto scatter = [&s](const char* name, auto fn, const char* doc) {
    s.def(name, fn, py::arg("rows_pack"), py::arg("n0"), py::arg("n1"), py::arg("N"), doc);
  };
  scatter("scatter64", &glue::scatter_rows<double, Space>, nullptr);
  scatter("scatter32", &glue::scatter_rows<float, Space>, nullptr);
  scatter("scatterc64", &glue::scatter_rows<cplx, Space>, nullptr);
  scatter("scatterc32", &glue::scatter_rows<cplxf, Space>, nullptr);
  scatter("scatterb", &glue::scatter_rows<uint8_t, Space>, kScatterbDoc);
  s.def("grid_bounds64", &glue::grid_bounds, py::arg("tau_start"), py::arg("msec"), py::arg("tc"),
        py::arg("mr_hi"), py::arg("t_first"), py::arg("t_last"), py::arg("check"), kGridBoundsDoc);
}

}  // namespace

// Adds a callback at bind::Place::body that runs def_glue for each execution space bind::per_space
// provides, so every name gets one binding per space.
void register_glue(bind::Names& names) {
  names.at(bind::Place::body, [](py::module_& m) {
    bind::per_space(m, []<class Space>(bind::Spaces<Space>& s) { def_glue(s); });
  });
}

}  // namespace radiredide
