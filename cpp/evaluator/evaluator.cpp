/*
 * Implements the batch evaluator and its Python bindings. The constructor uploads the breaks and
 * mode numbers into the evaluator's own pool, and the setters check shapes and upload
 * coefficients, rewind rates, mixing blocks and gradient coefficients. set_coefficients must come
 * first: it zeroes the gradient direction count and drops rates and mixing, so those setters must
 * run again after it. Each evaluation stages its samples in the pool, launches chunked kernels
 * over chunks × B items, fences, may apply mixing, and copies the results back. The time methods
 * first solve for each sample's phase, then evaluate the pieces at those phases. Two one-shot
 * functions, evaluate_batch and project_phi, sit beside the class.
 */
#include "evaluator/evaluator.hpp"
#include "common/launch.hpp"

#include "common/chunking.hpp"
#include "common/kokkos_compat.hpp"
#include "evaluator/evaluator_class.hpp"
#include "evaluator/evaluator_kernels.hpp"
#include "evaluator/evaluator_tau.hpp"

#include <cstring>
#include <limits>

namespace radiredide {

namespace {

// Indices are 64-bit because each launch's extent, chunks * B, is computed in int64_t.
template <class Space>
using Range = Kokkos::RangePolicy<Space, Kokkos::IndexType<int64_t>>;

// std::complex<T> is layout-compatible with T[2], so element i of a complex array becomes reals 2i
// (real part) and 2i+1 (imaginary part) for the kernels.
template <class T>
const T* as_real(const std::complex<T>* p) {
  return reinterpret_cast<const T*>(p);
}
template <class T>
T* as_real(std::complex<T>* p) {
  return reinterpret_cast<T*>(p);
}

}  // namespace

// ------------------------------------------------------------------ construction

template <class T, class Space>
BatchEvaluatorT<T, Space>::BatchEvaluatorT(const carray<T>& breaks_in, const carray<int32_t>& m,
                                           double phase_sign_in) {
  // Stored in T so the kernels need no conversion; evaluate_batch passes 0.0.
  phase_sign = static_cast<T>(phase_sign_in);
  if (breaks_in.ndim() != 1 || m.ndim() != 1) value_error("breaks and m must be 1d");
  // E is one less than the number of breaks, so one break gives E = 0 and none gives E = -1;
  // require_fit refuses both, but only when an evaluation is attempted.
  const int64_t nk = fit_i32(breaks_in.shape(0), "breaks length");
  const int32_t np = fit_i32(m.shape(0), "m length");
  // |m| of INT32_MIN does not exist in 32 bits: such a mode number is refused.
  for (int32_t p = 0; p < np; ++p)
    if (load_unaligned(m.data(), p) == std::numeric_limits<int32_t>::min())
      value_error("mode number -2147483648 is out of range");
  // Kokkos must be initialised before the first view below is allocated.
  require_kokkos();
  // Allocated without the initialising kernel (which Kokkos 3's OpenMP space refuses on
  // threads other than the one that initialised it) and zeroed here.
  tau_nonconverged_counter = Kokkos::View<int32_t, typename Space::memory_space>(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "tau_nonconverged_counter"));
  // A host-reachable space is written directly; any other space gets a deep_copy from the host.
  if constexpr (
      Kokkos::SpaceAccessibility<Kokkos::HostSpace, typename Space::memory_space>::accessible)
    tau_nonconverged_counter() = 0;
  else
    Kokkos::deep_copy(tau_nonconverged_counter, int32_t(0));
  // The registry keeps only a weak_ptr to this flag; its release action runs only while the flag
  // still has an owner.
  alive = std::make_shared<bool>(true);
  E = static_cast<int32_t>(nk - 1);
  P = np;
  breaks = copy_in(pool, "breaks", breaks_in.data(), nk);
  emm = copy_in(pool, "emm", m.data(), np);
  knots_increasing = true;
  // Any pair that is not strictly increasing clears the flag, e.g. {0, 1, 1}, and so does a NaN
  // break, since every comparison with NaN is false. Only require_fit acts on the flag.
  for (int64_t i = 0; i + 1 < nk; ++i)
    if (!(breaks(i) < breaks(i + 1))) knots_increasing = false;
  // The lambda captures this; the destructor drops the flag's only owner, so the entry expires
  // before the object goes away.
  register_device_state(alive, [this]() { release_device_state(); });
}

template <class T, class Space>
BatchEvaluatorT<T, Space>::~BatchEvaluatorT() {
  // Marks the flag false, then drops it so the registry entry expires.
  if (alive) *alive = false;
  alive.reset();
  tau_nonconverged_counter = Kokkos::View<int32_t, typename Space::memory_space>();
  // pool: leaves the pool registry and frees every slot as a member.
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::release_device_state() {
  // Empties every device view and then both kinds of pool slot. After this, the tau counter
  // methods report "evaluator was released".
  tau_nonconverged_counter = Kokkos::View<int32_t, typename Space::memory_space>();
  breaks = {};
  emm = {};
  coefs = {};
  gcoefs = {};
  rates = {};
  mix = {};
  blk = {};
  pool.release_all();
}

// ------------------------------------------------------------------ setters

template <class T, class Space>
void BatchEvaluatorT<T, Space>::require_coefficients() const {
  // B is 0 before any set_coefficients, after a failed one, and after one with an empty batch, so
  // every later call is refused until a non-empty batch is uploaded.
  if (B == 0) runtime_error("set_coefficients first");
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::require_fit() const {
  // O is set only by set_coefficients; E comes from the constructor.
  if (E < 1 || O < 1)
    value_error("element fit needs E >= 1 elements and O >= 1 coefficients per element");
  if (!knots_increasing) value_error("breaks must be strictly increasing");
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::set_coefficients(const carray<C>& c) {
  // P and E are fixed at construction; only B and O may change between batches.
  if (c.ndim() != 4 || c.shape(1) != P || c.shape(2) != E)
    value_error("coefs must be (B, P, E, O)");
  const int32_t nb = fit_i32(c.shape(0), "coefs extent B");
  const int32_t no = fit_i32(c.shape(3), "coefs extent O");
  staged_count(c.shape(0), c.shape(1), c.shape(2), c.shape(3));
  require_kokkos();
  // Nothing of the previous batch stays reachable while the slot is replaced.
  B = 0;
  D = 0;
  nblk = 0;
  nl = 0;
  rates = {};
  mix = {};
  blk = {};
  coefs = copy_in(pool, "coefs", c.data(), nb, P, E, no);
  // B and O are committed only after the copy has succeeded.
  B = nb;
  O = no;
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::set_rewind_rates(const carray<T>& r) {
  require_coefficients();
  if (r.ndim() != 2 || r.shape(0) != B || r.shape(1) != P)
    value_error("rewind rates must be (B, P)");
  require_kokkos();
  // If the copy throws, rates stays empty and fit_ref then passes no rates.
  rates = {};
  rates = copy_in(pool, "rate", r.data(), B, P);
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::set_mixing(const carray<C>& mx, const carray<int32_t>& blocks) {
  require_coefficients();
  if (mx.ndim() != 4 || mx.shape(0) != B) value_error("mix must be (B, swsph_nblk, nl, nl)");
  // Each block row lists nl piece indices, one row per mixing block.
  if (blocks.ndim() != 2 || blocks.shape(0) != mx.shape(1) || blocks.shape(1) != mx.shape(2))
    value_error("blocks must be (swsph_nblk, nl) matching mix");
  if (mx.shape(2) > 4) value_error("nl > 4 unsupported");
  if (mx.shape(3) != mx.shape(2)) value_error("mix blocks must be square");
  const int32_t new_nblk = fit_i32(mx.shape(1), "mix extent nblk");
  const int32_t new_nl = static_cast<int32_t>(mx.shape(2));
  const int64_t nentries = static_cast<int64_t>(new_nblk) * new_nl;
  const int32_t* bp = blocks.data();
  // Every index is checked against P before anything is replaced. load_unaligned is used because
  // the numpy buffer need not be aligned.
  for (int64_t i = 0; i < nentries; ++i)
    if (load_unaligned(bp, i) >= P) value_error("block piece index >= P");
  staged_count(mx.shape(0), mx.shape(1), mx.shape(2), mx.shape(3));
  require_kokkos();
  // nblk is zeroed first, so a failed upload leaves mixing off: mix_pass returns at once when nblk
  // is 0.
  nblk = 0;
  nl = 0;
  mix = {};
  blk = {};
  mix = copy_in(pool, "mix", mx.data(), B, new_nblk, new_nl, new_nl);
  blk = copy_in(pool, "blk", bp, nentries);
  nblk = new_nblk;
  nl = new_nl;
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::set_gradient_coefficients(const carray<C>& g) {
  require_coefficients();
  if (g.ndim() != 4 || g.shape(0) != B) value_error("gradient coefs must be (B, D*P, E, O)");
  // D = shape[1] / P: a fit without pieces has no gradient layout.
  if (P == 0) value_error("gradient coefs need a fit with P >= 1 pieces");
  if (g.shape(1) % P != 0 || g.shape(2) != E || g.shape(3) != O)
    value_error("gradient coefs must be (B, D*P, E, O)");
  // For example, P = 3 with shape[1] = 6 gives D = 2 directions.
  const int64_t nd = g.shape(1) / P;
  if (nd > max_D) value_error("more than max_D parameter directions");
  require_kokkos();
  // D stays 0 until the copy succeeds, so require_gradient refuses the grad methods after a failed
  // upload.
  D = 0;
  gcoefs = {};
  gcoefs = copy_in(pool, "gcoefs", g.data(), B, static_cast<int32_t>(nd * P), E, O);
  D = static_cast<int32_t>(nd);
}

template <class T, class Space>
int32_t BatchEvaluatorT<T, Space>::tau_nonconverged_count() const {
  require_kokkos();
  // A null counter means release_device_state has run.
  if (tau_nonconverged_counter.data() == nullptr) runtime_error("evaluator was released");
  int32_t v = 0;
  // deep_copy into a host scalar also waits for kernels still updating the counter.
  Kokkos::deep_copy(v, tau_nonconverged_counter);
  return v;
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::reset_tau_nonconverged_count() {
  require_kokkos();
  if (tau_nonconverged_counter.data() == nullptr) runtime_error("evaluator was released");
  Kokkos::deep_copy(tau_nonconverged_counter, int32_t(0));
}

// ------------------------------------------------------------------ evaluation

template <class T, class Space>
int64_t BatchEvaluatorT<T, Space>::fit_item_work(int32_t N, int32_t chunks) const {
  // Work estimate for one launch item: the samples of one chunk times the pieces times the
  // coefficients per element. It becomes Chunked's third argument.
  return chunk_length(N, chunks) * P * O;
}

template <class T, class Space>
fit::ElementFitRef<T> BatchEvaluatorT<T, Space>::fit_ref(bool with_rates) const {
  // Raw device pointers for the kernels; the view members keep the memory alive.
  fit::ElementFitRef<T> f;
  f.breaks = breaks.data();
  f.E = E;
  f.emm = emm.data();
  f.P = P;
  f.phase_sign = phase_sign;
  f.coefs = as_real(coefs.data());
  f.O = O;
  // Rates reach the kernels only when they were asked for and uploaded for the current B. The grad
  // methods pass false, so rewind rates never affect gradients.
  f.rates = with_rates && rates.data() != nullptr && rates.extent(0) == static_cast<size_t>(B)
                ? rates.data()
                : nullptr;
  return f;
}

template <class T, class Space>
int32_t BatchEvaluatorT<T, Space>::sample_rows(const py::array& a, int32_t& N,
                                               const char* msg) const {
  // A 1-D array is one row shared by the whole batch (R = 1). A 2-D array must have exactly B
  // rows: with B = 4, shape (4, 100) gives R = 4, N = 100, while (1, 100) is refused.
  if (a.ndim() == 1) {
    N = fit_i32(a.shape(0), "samples per row");
    return 1;
  }
  if (a.ndim() == 2 && a.shape(0) == B) {
    N = fit_i32(a.shape(1), "samples per row");
    return B;
  }
  value_error(msg);
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::require_gradient() const {
  require_coefficients();
  if (D == 0) runtime_error("set_gradient_coefficients first");
}

template <class T, class Space>
typename BatchEvaluatorT<T, Space>::Samples BatchEvaluatorT<T, Space>::stage_samples(
    const carray<T>& a, const char* name, const char* msg) {
  Samples s;
  // Shapes are checked before the fit is validated, so a shape error is reported first.
  s.R = sample_rows(a, s.N, msg);
  require_fit();
  require_kokkos();
  s.v = stage_in(pool, name, a.data(), s.R, s.N);
  return s;
}

template <class T, class Space>
typename BatchEvaluatorT<T, Space>::GradOutputs BatchEvaluatorT<T, Space>::grad_outputs(int32_t N) {
  GradOutputs o;
  // Output slots have fixed names, so repeated calls with the same B, D and N reuse the same
  // buffers.
  o.values = new_array<C>({B, P, N});
  o.grads = new_array<C>({B, D, P, N});
  o.vout = stage_out(pool, "out_val", mutable_ptr(o.values), B, P, N);
  o.gout = stage_out(pool, "out_grad", mutable_ptr(o.grads), B, D, P, N);
  return o;
}

template <class T, class Space>
py::array_t<std::complex<T>> BatchEvaluatorT<T, Space>::evaluate(const carray<T>& phi) {
  require_coefficients();
  const Samples x = stage_samples(phi, "in_phi", "phi must be (N,) or (B, N)");
  const int32_t N = x.N;
  auto values = new_array<C>({B, P, N});
  auto out = stage_out(pool, "out_val", mutable_ptr(values), B, P, N);
  // Each launch item covers one batch row and one chunk of the N samples.
  launch_chunked("evaluate", [&](int threads) {
    const int32_t chunks = sample_chunk_count(N, B, threads);
    return Chunked<Range<Space>, ValueKernel<T>>{Range<Space>(0, static_cast<int64_t>(chunks) * B),
                                                 {.fit = fit_ref(true),
                                                  .x = x.v.data(),
                                                  .shared = x.R == 1,
                                                  .out = as_real(out.target.data()),
                                                  .N = N,
                                                  .chunks = chunks,
                                                  .p0 = 0,
                                                  .M = fit::max_abs_mode(emm.data(), 0, P),
                                                  .group = value_row_group(B, x.R == 1),
                                                  .isa = detected_isa()},
                                                 fit_item_work(N, chunks)};
  });
  // The fence is needed because mix_pass reads values that ValueKernel has just written.
  Space().fence();
  mix_pass(out.target, N);
  // The copy-back comes after mixing, so Python receives the mixed values.
  out.copy_back();
  return values;
}

template <class T, class Space>
py::tuple BatchEvaluatorT<T, Space>::evaluate_grad(const carray<T>& phi) {
  require_gradient();
  const Samples x = stage_samples(phi, "in_phi", "phi must be (N,) or (B, N)");
  const int32_t N = x.N;
  const GradOutputs out = grad_outputs(N);
  launch_chunked("evaluate_grad", [&](int threads) {
    const int32_t chunks = sample_chunk_count(N, B, threads);
    return Chunked<Range<Space>, GradKernel<T>>{Range<Space>(0, static_cast<int64_t>(chunks) * B),
                                                {.fit = fit_ref(false),
                                                 .gcoefs = as_real(gcoefs.data()),
                                                 .D = D,
                                                 .x = x.v.data(),
                                                 .shared = x.R == 1,
                                                 .val = as_real(out.vout.target.data()),
                                                 .grad = as_real(out.gout.target.data()),
                                                 .N = N,
                                                 .chunks = chunks,
                                                 .M = fit::max_abs_mode(emm.data(), 0, P)},
                                                fit_item_work(N, chunks)};
  });
  Space().fence();
  out.copy_back();
  return py::make_tuple(out.values, out.grads);
}

template <class T, class Space>
void BatchEvaluatorT<T, Space>::mix_pass(const UView<C, 3>& values, int32_t N) {
  // nblk is 0 until set_mixing succeeds, and set_coefficients resets it to 0.
  if (nblk == 0) return;
  launch_chunked("swsph_mixing", [&](int threads) {
    const int32_t chunks = sample_chunk_count(N, B, threads);
    return Chunked<Range<Space>, MixKernel<T>>{Range<Space>(0, static_cast<int64_t>(chunks) * B),
                                               {.values = as_real(values.data()),
                                                .mix = as_real(mix.data()),
                                                .blk = blk.data(),
                                                .P = P,
                                                .nblk = nblk,
                                                .nl = nl,
                                                .chunks = chunks,
                                                .N = N},
                                               chunk_length(N, chunks) * nblk * nl * nl};
  });
  Space().fence();
}

namespace {
// Stage-1 launch shared by evaluate_time and evaluate_time_grad.
template <class T, class Space>
void launch_tau_solve(const char* label, const T* breaks, const T* coefs, int32_t E, int32_t P,
                      int32_t O, int32_t B, int32_t tau_piece, const T* targets, int32_t R,
                      int32_t N, T* phi, int32_t* counter, int32_t warm_start) {
  // ceil(N / tau_block) blocks, with at least 1 when N is 0, e.g. N = 3 * tau_block + 1 gives 4.
  const int32_t nblocks = N > 0 ? (N - 1) / tau_block + 1 : 1;
  launch_chunked(label, [&](int threads) {
    // min(nblocks, ceil(4 threads / B)), at least 1
    const int32_t chunks = sample_chunk_count(N, B, threads);
    // ceil(nblocks / chunks) blocks per chunk: 10 blocks over 4 chunks gives 3, so the last chunk
    // covers only 1.
    const int32_t bpc = (nblocks - 1) / chunks + 1;
    // The kernel writes one phase per (row, sample) into phi, reads target row R = 1 as shared,
    // and counts non-converged samples in counter.
    return Chunked<Range<Space>, TauSolveKernel<T>>{
        Range<Space>(0, static_cast<int64_t>(chunks) * B),
        {.breaks = breaks,
         .coefs = coefs,
         .targets = targets,
         .phi = phi,
         .counter = counter,
         .E = E,
         .P = P,
         .O = O,
         .tau_piece = tau_piece,
         .N = N,
         .R = R,
         .chunks = chunks,
         .bpc = bpc,
         .nblocks = nblocks,
         .warm_start = warm_start,
         .eps = std::numeric_limits<T>::epsilon(),
         .isa = detected_isa()},
        static_cast<int64_t>(bpc) * tau_block * O};
  });
  // The fence is needed because the second stage reads phi.
  Space().fence();
}
}  // namespace

template <class T, class Space>
py::tuple BatchEvaluatorT<T, Space>::evaluate_time(
    const carray<T>& t, int32_t tau_piece, bool want_phi, int32_t out_lo, int32_t warm_start) {
  require_coefficients();
  // tau_piece selects the piece whose phase is solved for, so it must name an existing piece.
  if (tau_piece < 0 || tau_piece >= P) value_error("tau_piece out of range");
  // out_lo = P is allowed and gives an output with zero pieces.
  if (out_lo < 0 || out_lo > P) value_error("out_lo out of range");
  // Mixing blocks index absolute pieces, so they cannot be applied to an output that starts at
  // out_lo.
  if (out_lo != 0 && nblk != 0)
    value_error(
        "out_lo != 0 is not supported with SWSpH mixing uploaded (set_mixing): mixing blocks "
        "index absolute pieces");
  const Samples tv = stage_samples(t, "in_t", "t must be (N,) or (B, N)");
  const int32_t N = tv.N;
  // For example, P = 5 and out_lo = 2 give 3 output pieces, written from p0 = 2.
  const int32_t npieces = P - out_lo;
  auto values = new_array<C>({B, npieces, N});
  auto vout = stage_out(pool, "out_val", mutable_ptr(values), B, npieces, N);
  py::object phi_obj = py::none();
  StagedOutput<T, 2> pout;
  T* phi_ptr = nullptr;
  // Phases are always computed. When they are not returned, they go to a scratch slot of B * N
  // values, and checked_mul refuses an overflowing size.
  if (want_phi) {
    auto phi = new_array<T>({B, N});
    pout = stage_out(pool, "out_phi", mutable_ptr(phi), B, N);
    phi_ptr = pout.target.data();
    phi_obj = phi;
  } else {
    phi_ptr = pool.acquire<T>("out_phi", static_cast<uint64_t>(checked_mul(B, N, "phase scratch")));
  }
  // The solved phases are written to phi_ptr, which the piece evaluation below reads.
  launch_tau_solve<T, Space>("evaluate_time", breaks.data(), as_real(coefs.data()), E, P, O, B,
                             tau_piece, tv.v.data(), tv.R, N, phi_ptr,
                             tau_nonconverged_counter.data(), warm_start);
  launch_chunked("evaluate_time_pieces", [&](int threads) {
    const int32_t chunks = sample_chunk_count(N, B, threads);
    // shared is false because each batch row now has its own solved phases.
    return Chunked<Range<Space>, ValueKernel<T>>{Range<Space>(0, static_cast<int64_t>(chunks) * B),
                                                 {.fit = fit_ref(true),
                                                  .x = phi_ptr,
                                                  .shared = false,
                                                  .out = as_real(vout.target.data()),
                                                  .N = N,
                                                  .chunks = chunks,
                                                  .p0 = out_lo,
                                                  .M = fit::max_abs_mode(emm.data(), out_lo, P),
                                                  .group = 1,
                                                  .isa = detected_isa()},
                                                 fit_item_work(N, chunks)};
  });
  Space().fence();
  // out_lo is 0 whenever nblk is nonzero, so block indices match the output pieces.
  if (nblk != 0) mix_pass(vout.target, N);
  vout.copy_back();
  if (want_phi) pout.copy_back();
  return py::make_tuple(values, phi_obj);
}

template <class T, class Space>
py::tuple BatchEvaluatorT<T, Space>::evaluate_time_grad(const carray<T>& t, int32_t tau_piece,
                                                        int32_t warm_start) {
  // Gradients need set_gradient_coefficients. Phases are always returned here, and there is no
  // out_lo or mixing.
  require_gradient();
  if (tau_piece < 0 || tau_piece >= P) value_error("tau_piece out of range");
  const Samples tv = stage_samples(t, "in_t", "t must be (N,) or (B, N)");
  const int32_t N = tv.N;
  const GradOutputs out = grad_outputs(N);
  auto phi = new_array<T>({B, N});
  auto pout = stage_out(pool, "out_phi", mutable_ptr(phi), B, N);
  launch_tau_solve<T, Space>("evaluate_time_grad", breaks.data(), as_real(coefs.data()), E, P, O, B,
                             tau_piece, tv.v.data(), tv.R, N, pout.target.data(),
                             tau_nonconverged_counter.data(), warm_start);
  launch_chunked("evaluate_time_grad_pieces", [&](int threads) {
    const int32_t chunks = sample_chunk_count(N, B, threads);
    return Chunked<Range<Space>, TimeGradKernel<T>>{
        Range<Space>(0, static_cast<int64_t>(chunks) * B),
        {.fit = fit_ref(false),
         .gcoefs = as_real(gcoefs.data()),
         .D = D,
         .tau_piece = tau_piece,
         .phi = pout.target.data(),
         .val = as_real(out.vout.target.data()),
         .grad = as_real(out.gout.target.data()),
         .N = N,
         .chunks = chunks,
         .M = fit::max_abs_mode(emm.data(), 0, P),
         .isa = detected_isa()},
        fit_item_work(N, chunks)};
  });
  Space().fence();
  out.copy_back();
  pout.copy_back();
  return py::make_tuple(out.values, out.grads, phi);
}

// ------------------------------------------------------------------ one-shot functions

namespace {

py::array_t<cplx> evaluate_batch_impl(const carray<double>& breaks, const carray<cplx>& coefs,
                                      const carray<double>& phi) {
  // P is taken from the coefficients, with all mode numbers zero and phase_sign 0.
  const py::ssize_t P = extent(coefs, 1);
  carray<int32_t> m(std::vector<py::ssize_t>{P});
  // The guard keeps memset away from the data pointer of an empty array.
  if (P > 0) std::memset(m.mutable_data(), 0, static_cast<std::size_t>(P) * sizeof(int32_t));
  // A local evaluator, so its pool and slots are created and freed in every call.
  BatchEvaluatorT<double> ev(breaks, m, 0.0);
  ev.set_coefficients(coefs);
  // An empty batch leaves B = 0, which evaluate would refuse, so the empty result is built here. A
  // 2-D phi must also have 0 rows.
  if (ev.batch_rows() == 0) {
    // An empty batch evaluates to an empty result.
    py::ssize_t N = 0;
    if (phi.ndim() == 1)
      N = phi.shape(0);
    else if (phi.ndim() == 2 && phi.shape(0) == 0)
      N = phi.shape(1);
    else
      value_error("phi must be (N,) or (B, N)");
    return new_array<cplx>({0, P, N});
  }
  return ev.evaluate(phi);
}

constexpr const char* evaluate_batch_doc =
    "Evaluate (B, P, E, O) element coefficients at (B, N) samples";
constexpr const char* evaluate_batch_host_doc =
    "Host-space twin of evaluate_batch (dispatch table, R7)";
constexpr const char* project_phi_doc =
    "Project (B, K, N) phi-grid samples onto (B, K, E, O) element coefficients through the "
    "cached interpolation stencil + phys->spec transform (the _project einsum, compiled).";

py::array_t<cplx> project_phi_impl(const carray<cplx>& y, const carray<int64_t>& i0,
                                   const carray<double>& w, const carray<double>& p2s) {
  // These checks precede every upload, so a bad argument stages nothing.
  if (y.ndim() != 3) value_error("y must be (B, K, N)");
  if (p2s.ndim() != 2) value_error("p2s must be (O, C)");
  const py::ssize_t L = extent(i0, 0);
  if (i0.ndim() != 1) value_error("i0 must be (E * C,)");
  const py::ssize_t C = p2s.shape(1);
  // For example, L = 12 stencil entries with C = 4 give E = 3 elements.
  if (C < 1 || L % C != 0) value_error("stencil length must be E * C");
  const py::ssize_t E = L / C;
  const py::ssize_t Lw = extent(w, 0);
  if (w.ndim() != 1 || Lw != L) value_error("w must match i0");
  if (C > 64) value_error("collocation order > 64");
  const int64_t N = y.shape(2);
  // Every stencil index must lie in [0, N - 2]. For N < 2, any non-empty stencil is refused.
  for (py::ssize_t k = 0; k < L; ++k) {
    const int64_t j = load_unaligned(i0.data(), k);  // i0 may be misaligned
    if (j < 0 || j > N - 2) value_error("stencil index out of range");
  }
  const int32_t b32 = fit_i32(y.shape(0), "y extent B");
  const int32_t k32 = fit_i32(y.shape(1), "y extent K");
  const int32_t n32 = fit_i32(N, "y extent N");
  const int32_t e32 = fit_i32(E, "element count E");
  const int32_t c32 = static_cast<int32_t>(C);
  const int32_t o32 = fit_i32(p2s.shape(0), "p2s extent O");
  // One launch item per (row, K, element). Both products are checked for overflow.
  const int64_t items = checked_mul(checked_mul(b32, k32, "project_phi work"), e32,
                                    "project_phi work");
  require_kokkos();
  // The calling thread's pool, so the "pphi_*" slots stay on that thread between calls.
  WorkspacePool& pool = thread_workspace();
  // Complex samples are read as float64 pairs: 8-byte alignment suffices.
  auto yv = stage_in_aligned(pool, "pphi_y", y.data(), alignof(double), b32, k32, n32);
  auto iv = stage_in(pool, "pphi_i0", i0.data(), static_cast<int32_t>(L));
  auto wv = stage_in(pool, "pphi_w", w.data(), static_cast<int32_t>(L));
  auto pv = stage_in(pool, "pphi_p2s", p2s.data(), o32, c32);
  // Result shape (B, K, E, O), written directly by the kernel with no staging.
  auto result = new_array<cplx>({b32, k32, static_cast<py::ssize_t>(E), o32});
  ProjectPhiKernel k{.y = reinterpret_cast<const double*>(yv.data()),
                     .i0 = iv.data(),
                     .w = wv.data(),
                     .p2s = pv.data(),
                     .out = reinterpret_cast<double*>(mutable_ptr(result)),
                     .N = N,
                     .E = e32,
                     .C = c32,
                     .O = o32};
  using Space = Kokkos::DefaultExecutionSpace;
  // A single unchunked launch over all items.
  launch("project_phi", Range<Space>(0, items), k);
  Space().fence();
  return result;
}

// ------------------------------------------------------------------ bindings

template <class T>
void def_batch_evaluator(py::module_& m, const char* name) {
  using Ev = BatchEvaluatorT<T>;
  using C = std::complex<T>;
  // Python keyword names follow the C++ argument names. The defaults keep want_phi on, out_lo at 0
  // and warm_start at 0.
  py::class_<Ev>(m, name)
      .def(py::init<const carray<T>&, const carray<int32_t>&, double>(), py::arg("breaks"),
           py::arg("m"), py::arg("phase_sign"))
      .def("set_coefficients", &Ev::set_coefficients, py::arg("coefs"))
      .def("set_rewind_rates", &Ev::set_rewind_rates, py::arg("rates"))
      .def("set_mixing", &Ev::set_mixing, py::arg("mix"), py::arg("blocks"))
      .def("set_gradient_coefficients", &Ev::set_gradient_coefficients, py::arg("gcoefs"))
      .def("evaluate", &Ev::evaluate, py::arg("phi"))
      .def("evaluate_grad", &Ev::evaluate_grad, py::arg("phi"))
      .def("evaluate_time", &Ev::evaluate_time, py::arg("t"), py::arg("tau_piece"),
           py::arg("want_phi") = true, py::arg("out_lo") = 0, py::arg("warm_start") = 0)
      .def("evaluate_time_grad", &Ev::evaluate_time_grad, py::arg("t"), py::arg("tau_piece"),
           py::arg("warm_start") = 0)
      .def("release_workspace", &Ev::release_workspace,
           "Drop this evaluator's retained workspace buffers.  Safe only between invocations; "
           "the next call reallocates.")
      .def("workspace_bytes", &Ev::workspace_bytes,
           "Bytes currently retained by this evaluator's workspace.")
      .def("workspace_grows", &Ev::workspace_grows,
           "Number of slot (re)allocations since construction -- the shape-class churn counter.")
      .def("tau_nonconverged_count", &Ev::tau_nonconverged_count,
           "Samples whose tau-inversion Newton exhausted its iteration cap without converging, "
           "cumulative over evaluate_time / evaluate_time_grad calls since construction or the "
           "last reset.  Zero is the healthy state.")
      .def("reset_tau_nonconverged_count", &Ev::reset_tau_nonconverged_count,
           "Reset the tau-inversion non-convergence counter to zero.");
  (void)sizeof(C);
}

}  // namespace

// Explicit instantiations, since the member templates are defined only in this file.
template class BatchEvaluatorT<double>;
template class BatchEvaluatorT<float>;

// The same evaluate_batch_impl is bound twice: as evaluate_batch and as evaluate_batch_host.
void register_evaluator(bind::Names& names) {
  names.at(bind::Place::functions, [](py::module_& m) {
    m.def("evaluate_batch", &evaluate_batch_impl, py::arg("breaks"), py::arg("coefs"),
          py::arg("phi"), evaluate_batch_doc);
    m.def("project_phi", &project_phi_impl, py::arg("y"), py::arg("i0"), py::arg("w"),
          py::arg("p2s"), project_phi_doc);
  });
  names.at(bind::Place::host_functions, [](py::module_& m) {
    m.def("evaluate_batch_host", &evaluate_batch_impl, py::arg("breaks"), py::arg("coefs"),
          py::arg("phi"), evaluate_batch_host_doc);
  });
  names.at(bind::Place::body, [](py::module_& m) {
    def_batch_evaluator<double>(m, "BatchEvaluator64");
    def_batch_evaluator<float>(m, "BatchEvaluator32");
    // The host names are aliases of the same Python class objects, not separate types.
    m.attr("BatchEvaluatorHost64") = m.attr("BatchEvaluator64");
    m.attr("BatchEvaluatorHost32") = m.attr("BatchEvaluator32");
  });
}

}  // namespace radiredide
