// The call gate.
//
// Forks.  Kokkos's OpenMP threads start when Kokkos is initialised, at import.
// GNU libgomp is not fork-safe: in a forked child only the thread that forked
// exists, while its OpenMP thread pool still lists the parent's threads, so
// the next parallel region of more than one thread on that thread waits for
// them forever.  A region of one thread does not touch the pool.  In a forked
// child the gate therefore runs the whole call inside
// `#pragma omp parallel num_threads(1)`: Kokkos sees its launches made from
// within a parallel region and runs each on the calling thread, over its whole
// range, in order.  Kernel labels and launches are those of the parent's call
// and the results the same bits: no kernel's result depends on the number of
// threads.  The module starts no thread for this.
//
// Only Kokkos's own finalisation cannot run there (it needs every thread of
// the pool); finalize_kokkos refuses it (module.cpp).
//
// Threads.  Elsewhere a call runs on its own thread; each of its launches
// takes the OpenMP team for itself alone (common/launch.hpp), so a thread that
// waits in Python code, converting an argument, holds nothing that another
// thread needs.
#include "frame/call_gate.hpp"

#include "common/kokkos_compat.hpp"
#include "common/pyarray.hpp"

#include <Kokkos_Core.hpp>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radiredide {
namespace py = pybind11;
namespace {

// pybind11's dispatcher, shared by all its functions; taken from the first one.
PyCFunctionWithKeywords g_dispatch = nullptr;

// Set in the child of every fork after import, and inherited by its children.
std::atomic<bool> g_forked_child{false};

void on_fork_child() { g_forked_child.store(true, std::memory_order_relaxed); }

// Kokkos 4 and later run a launch made inside a parallel region on the calling
// thread unless nested parallelism is enabled; keep it off in the child.
void keep_nesting_off() {
#if KOKKOS_VERSION >= 40000
  if (omp_get_max_active_levels() > 1) omp_set_max_active_levels(1);
#endif
}

PyObject* dispatch_on_this_thread_alone(PyObject* self, PyObject* args, PyObject* kwargs) {
  keep_nesting_off();
  PyObject* result = nullptr;
#pragma omp parallel num_threads(1)
  {
    try {
      // An exception cannot leave the region: a thread that the exiting
      // interpreter ends while an argument runs Python code parks here.
      result = park_if_interpreter_exits([&] { return g_dispatch(self, args, kwargs); });
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "radiredide: unknown C++ exception");
    }
  }
  return result;
}

// The annotation of parameter `at` in pybind11's signature text
// "(a: T, b: U = d) -> R" (T, U), or empty.
std::string_view parameter_annotation(const char* signature, size_t at) {
  const std::string_view s = signature ? signature : "";
  size_t start = s.find('(');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  char quote = 0;
  for (size_t j = ++start, index = 0; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (depth > 0 && (c == ']' || c == ')' || c == '}')) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ')')) {
      if (index++ == at) {
        std::string_view p = s.substr(start, j - start);
        const size_t colon = p.find(": ");
        if (colon == std::string_view::npos) return {};
        p.remove_prefix(colon + 2);
        return p.substr(0, p.find(" = "));
      }
      if (c == ')') return {};
      start = j + 2;  // past ", "
    }
  }
  return {};
}

// The name under which `obj` was passed: its keyword, or the parameter name at
// its position in pybind11's record of the function.  Passed to several
// parameters, the one the converter refused it for: pybind11 converts in
// parameter order, so the first whose annotation takes arrays of `type`.
// Empty when not found.
std::string argument_name(PyObject* function, PyObject* args, PyObject* kwargs, PyObject* obj,
                          const std::string& type) {
  const auto* rec = py::detail::function_record_ptr_from_PyObject(function);
  const size_t n_params = rec != nullptr ? rec->args.size() : 0;
  std::vector<std::pair<size_t, std::string>> passed;  // (parameter index, name)
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyTuple_GET_ITEM(args, i) != obj) continue;
    const auto at = static_cast<size_t>(i);
    const char* name = at < n_params ? rec->args[at].name : nullptr;
    passed.emplace_back(at, name != nullptr ? name : "");
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    if (value != obj) continue;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    size_t at = 0;
    while (at < n_params &&
           (rec->args[at].name == nullptr || text != std::string_view(rec->args[at].name)))
      ++at;
    passed.emplace_back(at, text);
  }
  if (passed.empty()) return {};
  std::sort(passed.begin(), passed.end());
  const std::string suffix = "numpy." + type + "]";
  for (const auto& [at, name] : passed)
    if (at < n_params && parameter_annotation(rec->signature, at).ends_with(suffix)) return name;
  return passed.front().second;
}

// The call failed: if the binding layer refused an argument, say which.
void name_refused_argument(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* obj = refused_argument;
  refused_argument = nullptr;
  if (obj == nullptr || !PyErr_ExceptionMatches(PyExc_ValueError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  std::string name = argument_name(self, args, kwargs, obj, refused_type);
  if (name.empty()) name = "integer array argument";
  PyObject* text = PyObject_Str(exc);
  const char* msg = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (msg == nullptr) {
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
  } else {
    PyErr_Format(PyExc_ValueError, "%s: %s", name.c_str(), msg);
    Py_DECREF(exc);
  }
  Py_XDECREF(text);
}

PyObject* gate(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = g_forked_child.load(std::memory_order_relaxed)
                         ? dispatch_on_this_thread_alone(self, args, kwargs)
                         : g_dispatch(self, args, kwargs);
  if (result == nullptr) name_refused_argument(self, args, kwargs);
  return result;
}

void gate_function(PyObject* f) {
  if (f == nullptr || !PyCFunction_Check(f)) return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
  if (def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(g_dispatch)))
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gate));
}

void gate_attribute(PyObject* o, const char* name) {
  py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttrString(o, name));
  if (!inner) {
    PyErr_Clear();
    return;
  }
  gate_function(inner.ptr());
}

// A module attribute or a class dict entry: a function, a method, a static
// method or a property.
void gate_object(PyObject* o) {
  if (PyCFunction_Check(o))
    gate_function(o);
  else if (PyInstanceMethod_Check(o))
    gate_function(PyInstanceMethod_GET_FUNCTION(o));
  else if (PyObject_TypeCheck(o, &PyStaticMethod_Type))
    gate_attribute(o, "__func__");
  else if (PyObject_TypeCheck(o, &PyProperty_Type)) {
    gate_attribute(o, "fget");
    gate_attribute(o, "fset");
    gate_attribute(o, "fdel");
  }
}

}  // namespace

bool in_forked_child() { return g_forked_child.load(std::memory_order_relaxed); }

void install_call_gate(py::module_& m) {
  g_dispatch = reinterpret_cast<PyCFunctionWithKeywords>(
      reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(m.attr("execution_space").ptr())));
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    PyObject* o = item.second.ptr();
    gate_object(o);
    if (PyType_Check(o))
      for (auto entry : py::reinterpret_borrow<py::object>(o).attr("__dict__").attr("values")())
        gate_object(entry.ptr());
  }
  static const int watching = pthread_atfork(nullptr, nullptr, &on_fork_child);
  if (watching != 0) throw std::runtime_error("radiredide: pthread_atfork failed");
}

}  // namespace radiredide
