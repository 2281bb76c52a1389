// The module's entry into CPython 3.13: the initialisation entry, the
// multi-phase definition, the exec step and the module body, which sets the
// build attributes, starts Kokkos when nobody has (and lets every calling
// thread launch with its OpenMP team), and adds every name in one fixed order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "frame/bind.hpp"
#include "frame/build_info.hpp"
#include "frame/call_gate.hpp"
#include "common/kokkos_compat.hpp"
#include "common/launch_policy.hpp"
#include "common/result_memory.hpp"
#include "common/team_slots.hpp"
#include "common/version_check.hpp"
#include "evaluator/evaluator.hpp"
#include "glue/glue.hpp"
#include "gpr/gpr.hpp"
#include "pack/pack.hpp"
#include "frame/residency.hpp"
#include "swsph/swsph.hpp"
#include "synthesis/synthesis.hpp"
#include "common/workspace.hpp"

#include <Kokkos_Core.hpp>

namespace py = pybind11;

namespace radiredide {
namespace {

bool kokkos_initialized_here = false;

constexpr const char* kReleaseWorkspacesDoc =
    "Release every registered workspace pool, on every thread.\n"
    "\n"
    "The pools are grow-only and sized as ROUGHLY ONE BATCH OF THE LARGEST B EVER REQUESTED -- "
    "not by elapsed time or call count. A process that only ever evaluates batches of 64 rows "
    "retains a few megabytes, while one that has evaluated a single batch of 100000 rows keeps "
    "buffers for 100000 rows, gigabytes, for as long as it lives.\n"
    "\n"
    "CALL THIS when a single large batch is followed by many small ones: the large allocation "
    "is otherwise held for the life of the process, because a slot that is never requested "
    "again is never revisited and nothing reclaims it. One call after the large batch and the "
    "next evaluation rebuilds at the smaller size.\n"
    "\n"
    "Only safe from a QUIESCENT state -- never with an evaluation in flight on any thread.";

bool finalize_kokkos() {
  if (!kokkos_initialized_here || !Kokkos::is_initialized()) return false;
  if (in_forked_child())
    throw std::runtime_error(
        "finalize_kokkos cannot run in a process forked after radiredide was imported: "
        "finalizing Kokkos needs the OpenMP threads that the fork left behind. Start the "
        "processes that must finalize Kokkos with the 'spawn' start method, or with "
        "'forkserver' when the forkserver does not preload radiredide");
  compat::TeamLease lease;
  release_device_states();
  release_all_pools_completely();
  lease.finalizing();
  Kokkos::finalize();
  kokkos_initialized_here = false;
  return true;
}

std::string execution_space_name() { return Kokkos::DefaultExecutionSpace::name(); }
std::string host_execution_space_name() { return Kokkos::DefaultHostExecutionSpace::name(); }

void start_kokkos() {
  if (!Kokkos::is_initialized()) {
    if (compat::was_finalized())
      throw std::runtime_error(
          "radiredide: Kokkos was already finalized in this process by another component and "
          "cannot be initialized again");
    compat::initialize_default();
    kokkos_initialized_here = true;
    team_slots::hold_started_team();  // Kokkos started this thread's team
  }
  compat::adopt_team();
  launch_policy::machine_load().level(launch_policy::now_ns());  // the first load sample
}

// The frame's own functions: the pools, Kokkos and the execution spaces.
void register_frame(bind::Names& names) {
  names.at(bind::Place::tail, [](py::module_& m) {
    m.def("workspace_bytes", &workspace_live_bytes,
          "Bytes currently retained by ALL persistent workspace pools.");
    m.def("workspace_high_water", &workspace_peak_bytes,
          "Peak bytes ever retained by the workspace pools (design hazard 3: persistence trades "
          "memory for synchronization).");
    m.def("finalize_kokkos", &finalize_kokkos,
          "Release every evaluator's device state and finalize Kokkos, if this module initialized "
          "it. Returns whether it finalized; safe to call more than once.");
    m.def("release_workspaces", &release_all_pools_scratch, kReleaseWorkspacesDoc);
    m.def("execution_space", &execution_space_name);
    m.def("host_execution_space", &host_execution_space_name);
  });
}

void register_module(py::module_& m) {
  // pybind11 looks NumPy's C API up once, on the first use, and releases the
  // interpreter lock while it waits for that one-time set-up.  Done here, on
  // the importing thread, no call ever releases the lock: one made on a daemon
  // thread while the interpreter exits would otherwise wake up to a thread
  // that the interpreter ends, unwinding through pybind11's lock guard.
  py::detail::npy_api::get();
  result_memory::install();

  m.attr("build_source_commit") = py::str(build_source_commit);
  m.attr("build_cpp_dirty") = py::bool_(std::string(build_cpp_dirty_marker) == "1");
  m.attr("kokkos_version") = py::str(compat::version_text());
  m.attr("kokkos_provenance") = py::str(kokkos_provenance_text);
  m.attr("__doc__") = py::str("Kokkos-batched evaluation of ZOLT surrogate element fits");

  start_kokkos();

  bind::Names names;
  register_evaluator(names);
  register_synthesis(names);
  register_pack(names);
  register_gpr(names);
  register_glue(names);
  register_residency(names);
  register_swsph(names);
  register_frame(names);
  names.add_to(m);

  install_call_gate(m);
}

int module_exec(PyObject* pm) {
  // CPython runs the initialisation entry with the main interpreter active,
  // whichever interpreter imports; the exec step runs in the importing one.
  // The interpreter itself refuses the module in isolated subinterpreters, at
  // creation; one of the legacy configuration is refused here.  pybind11
  // counts the interpreter and readies its internals only after that: its
  // internals keep the thread state current when they are made, and the one
  // that CPython lends the entry for a subinterpreter's import is deleted
  // right after it (a later call of the main interpreter would use it).
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "radiredide can only be imported in the main interpreter, not in a "
                    "subinterpreter");
    return -1;
  }
  try {
    py::detail::get_num_interpreters_seen() += 1;
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      register_module(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return -1;
}

}  // namespace
}  // namespace radiredide

PYBIND11_PLUGIN_IMPL(radiredide) {
  static const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(
      PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!radiredide::interpreter_version_compatible(runtime, compiled)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 compiled, runtime);
    return nullptr;
  }
  static ::pybind11::detail::slots_array slots = ::pybind11::detail::init_slots(
      &radiredide::module_exec, pybind11::multiple_interpreters::not_supported());
  static PyModuleDef def{PyModuleDef_HEAD_INIT, "radiredide", nullptr, 0,      nullptr,
                         slots.data(),          nullptr,      nullptr, nullptr};
  return PyModuleDef_Init(&def);
}
