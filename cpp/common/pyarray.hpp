#pragma once
// pybind11 helpers shared by the binding code of every unit.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/result_memory.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace radiredide {
namespace py = pybind11;

// An argument that the converter below refused with ValueError.  The converter
// does not know the argument's name: it notes the object here and throws; the
// call gate (cpp/call_gate.cpp), which sees the call's arguments, then puts the
// name in front of the message.  Borrowed (the call's arguments hold it), or
// nullptr.  With it, the element type it was refused for ("int32"): the gate
// tells by it which parameter refused an object passed to several.
inline thread_local PyObject* refused_argument = nullptr;
inline thread_local std::string refused_type;

// Array arguments as the binding layer hands them over: C-contiguous arrays of
// the declared element type (NumPy converts or copies when it must).  An
// integer array whose values NumPy's conversion would change is refused: see
// the converter at the end of this file.
template <class T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Runs fn(), which converts an argument and so may run Python code (an
// object's __array__, a sequence's items): that code may give the interpreter
// lock up.  A thread that takes the lock back while the interpreter finalises
// is ended there by the interpreter (pthread_exit, a forced unwind).  Unwound
// through the binding layer's frames, the call's objects would drop their
// references without the lock, and the process would abort.  So the unwind
// stops here and the thread waits for good: it holds no lock, no reference
// changes, and the process's exit, already under way, ends it.  (CPython 3.14
// parks such threads itself.)  fn must hold no object of its own while it
// runs Python code: it is not unwound either.
// (The undefined-behaviour sanitizer takes the forced unwind's exception
// object, which has none, for a null reference.)
template <class Fn>
__attribute__((no_sanitize("undefined"))) inline decltype(auto) park_if_interpreter_exits(Fn&& fn) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    for (;;) pause();
  }
}

// Where flat element `i` of `a` stands, for a message: " at index 3",
// " at index (1, 0)"; nothing for a 0-d array.  Also the index tuple.
inline std::string index_text(const py::array& a, py::ssize_t i, py::tuple* index = nullptr) {
  py::tuple at = py::module_::import("numpy").attr("unravel_index")(i, a.attr("shape"));
  std::string where;
  for (std::size_t d = 0; d < at.size(); ++d)
    where += (d ? ", " : "") + std::to_string(py::cast<py::ssize_t>(at[d]));
  if (at.size() > 1) where = "(" + where + ")";
  if (at.size() > 0) where = " at index " + where;
  if (index != nullptr) *index = at;
  return where;
}

// Values that are not numbers: an integer argument refuses them even where
// NumPy would convert them (a structured record's one field, a date's tick
// count, the digits of a string).  The reason for the refusal, as "dtype
// datetime64[ns] holds dates, not numbers,"; empty for other dtypes.
inline std::string non_number_kind(const py::dtype& dt) {
  const char k = dt.kind();
  const bool records = k == 'V' && !dt.attr("names").is_none();
  const char* what = k == 'M'               ? "dates"
                     : k == 'm'             ? "time spans"
                     : k == 'U' || k == 'S' ? "strings"
                     : records              ? "structured records"
                     : k == 'V'             ? "raw bytes"
                                            : nullptr;
  if (what == nullptr) return {};
  return "dtype " + py::str(py::handle(dt)).cast<std::string>() + " holds " + what +
         ", not numbers,";
}

// The first element of an object array that is not a number (a Python or
// NumPy number, or a bool), as "'3' at index 2 is a str, not a number,"; empty
// when every element is one.
inline std::string first_non_number(const py::array& orig) {
  py::module_ np = py::module_::import("numpy");
  py::object number = py::module_::import("numbers").attr("Number");
  py::tuple kinds = py::make_tuple(number, np.attr("bool_"));
  py::object flat = orig.attr("ravel")();
  const py::ssize_t n = py::len(flat);
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object e = flat[py::int_(i)];
    const int ok = PyObject_IsInstance(e.ptr(), kinds.ptr());
    if (ok < 0) throw py::error_already_set();
    if (ok) continue;
    return py::repr(e).cast<std::string>() + index_text(orig, i) + " is a " +
           py::str(py::type::of(e).attr("__name__")).cast<std::string>() + ", not a number,";
  }
  return {};
}

// ValueError `msg`; notes `src` and the type it was refused as for the call gate.
[[noreturn]] inline void refuse_argument(py::handle src, const std::string& type,
                                         const std::string& msg) {
  refused_argument = src.ptr();
  refused_type = type;
  value_error(msg);
}

// `src` as an array: itself when it is one, else what NumPy's default
// conversion (numpy.asarray) makes of it.  None (the error cleared) when NumPy
// refuses it, or makes of it a lone value that is not a number (None, a
// string, some other object): the binding layer refuses those with TypeError.
inline py::object as_array(py::handle src) {
  if (py::isinstance<py::array>(src)) return py::reinterpret_borrow<py::object>(src);
  PyObject* made = park_if_interpreter_exits([&] {
    return py::detail::npy_api::get().PyArray_FromAny_(src.ptr(), nullptr, 0, 0, 0, nullptr);
  });
  if (made == nullptr) {
    PyErr_Clear();
    return {};
  }
  auto a = py::reinterpret_steal<py::array>(made);
  const char k = a.dtype().kind();
  if (a.ndim() == 0 && (k == 'O' || k == 'U' || k == 'S')) return {};
  return a;
}

// NumPy's floating-point errors ignored for the life of this object, as
// numpy.errstate(all="ignore") would ignore them, but with no Python code run:
// the context variable that numpy.errstate sets, set directly.  A NumPy without
// that variable keeps its own setting.
class NumpyErrorsIgnored {
 public:
  NumpyErrorsIgnored() {
    static PyObject* var = nullptr;  // looked up once, with the interpreter lock held
    static PyObject* ignore = nullptr;
    static bool looked = false;
    if (!looked) {
      looked = true;
      PyObject* umath = PyImport_ImportModule("numpy._core.umath");
      PyObject* v = umath ? PyObject_GetAttrString(umath, "_extobj_contextvar") : nullptr;
      PyObject* make = umath ? PyObject_GetAttrString(umath, "_make_extobj") : nullptr;
      PyObject* kw = make ? Py_BuildValue("{s:s}", "all", "ignore") : nullptr;
      PyObject* args = kw ? PyTuple_New(0) : nullptr;
      PyObject* extobj = args ? PyObject_Call(make, args, kw) : nullptr;
      if (extobj != nullptr && PyContextVar_CheckExact(v)) {
        var = v;  // kept for good
        ignore = extobj;
      } else {
        PyErr_Clear();
        Py_XDECREF(v);
        Py_XDECREF(extobj);
      }
      Py_XDECREF(args);
      Py_XDECREF(kw);
      Py_XDECREF(make);
      Py_XDECREF(umath);
    }
    if (var == nullptr) return;
    var_ = var;
    token_ = PyContextVar_Set(var, ignore);
    if (token_ == nullptr) PyErr_Clear();
  }
  ~NumpyErrorsIgnored() {
    if (token_ == nullptr) return;
    if (PyContextVar_Reset(var_, token_) != 0) PyErr_Clear();
    Py_DECREF(token_);
  }
  NumpyErrorsIgnored(const NumpyErrorsIgnored&) = delete;
  NumpyErrorsIgnored& operator=(const NumpyErrorsIgnored&) = delete;

 private:
  PyObject* var_ = nullptr;
  PyObject* token_ = nullptr;
};

// `orig` converted to a C-contiguous array of T as the binding layer converts
// (NumPy's forced cast), or null.  Quietly: a float array's NaN, infinities
// and values out of range would make NumPy warn ("invalid value encountered
// in cast"), and a complex array's imaginary parts too (a complex array is cast
// by its real part, which is what the cast keeps).  Whatever changes is
// refused next, by value.
template <class T>
inline carray<T> cast_quietly(const py::array& orig) {
  const char k = orig.dtype().kind();
  if (k != 'f' && k != 'c')
    return park_if_interpreter_exits([&] { return carray<T>::ensure(orig); });
  const py::object source = k == 'c' ? py::object(orig.attr("real")) : py::object(orig);
  const NumpyErrorsIgnored quiet;
  return park_if_interpreter_exits([&] { return carray<T>::ensure(source); });
}

// Refuses `src` (converted as `orig`) with ValueError when its values are not
// numbers: "<what> ... so it is not converted to <to>".
inline void refuse_non_numbers(py::handle src, const py::array& orig, const std::string& to) {
  const py::dtype from = orig.dtype();
  const std::string why = from.kind() == 'O' ? first_non_number(orig) : non_number_kind(from);
  if (!why.empty()) refuse_argument(src, to, why + " so it is not converted to " + to);
}

// NumPy could not cast `orig` (`src` as an array of numbers) to `to`, an
// integer type.  An array of objects that holds a number without a value of
// that type (a Python int beyond 64 bits, an infinity) is refused with
// ValueError as require_exact_conversion refuses it ("<value> at index <i>
// does not convert to <to>").  Anything else is left to the binding layer,
// which refuses it with TypeError.
inline void refuse_unconvertible(py::handle src, const py::array& orig, const std::string& to) {
  if (orig.dtype().kind() != 'O') return;
  py::module_ np = py::module_::import("numpy");
  py::object flat = orig.attr("ravel")();
  const py::ssize_t n = py::len(flat);
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object e = flat[py::int_(i)];
    py::object one = np.attr("array")(py::make_tuple(e), "O");
    PyObject* cast = PyObject_CallMethod(one.ptr(), "astype", "s", to.c_str());
    if (cast != nullptr) {
      Py_DECREF(cast);
      continue;
    }
    PyErr_Clear();
    const std::string value = py::str(e).cast<std::string>() + index_text(orig, i);
    refuse_argument(src, to, value + " does not convert to " + to);
  }
}

// After NumPy cast `orig` (`src` as an array of numbers) into `converted` (an
// integer type), refuse the argument with ValueError when some value did not
// come through exactly ("<value> at index <i> changes to <new> on conversion
// to <type>"): an integer outside the declared type's range, a fraction, NaN,
// an imaginary part.  Compared with NumPy's own element-wise equality, which
// promotes both sides to a type that holds them.
inline void require_exact_conversion(py::handle src, const py::array& orig,
                                     const py::array& converted) {
  if (orig.dtype().equal(converted.dtype())) return;
  const std::string to = py::str(converted.dtype()).cast<std::string>();
  py::module_ np = py::module_::import("numpy");
  py::object same = np.attr("equal")(orig, converted);
  // The array's own methods, which run no Python code (numpy.all and the like
  // are Python functions, between whose lines another thread may take the
  // interpreter lock): the call keeps the lock throughout.
  if (py::cast<bool>(same.attr("all")())) return;
  const py::ssize_t first = py::cast<py::ssize_t>(same.attr("ravel")().attr("argmin")());
  py::tuple at;
  const std::string where = index_text(orig, first, &at);
  refuse_argument(src, to,
                  py::str(orig[at]).cast<std::string>() + where + " changes to " +
                      py::str(converted[at]).cast<std::string>() + " on conversion to " + to);
}

using cplx = std::complex<double>;
using cplxf = std::complex<float>;

// A new C-order result array; a large one's memory comes from the cache of
// result mappings (common/result_memory.hpp).
template <class T>
inline py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
  const result_memory::Scope cached(result_memory::array_bytes(shape, sizeof(T)));
  py::array_t<T> a(shape);
  if (!a.writeable()) value_error("array is not writeable");
  return a;
}

// A new C-order result array filled with zeros, allocated as np.zeros does: a
// large one gets fresh zero pages from the C library, faulted in only where
// they are written.
template <class T>
inline py::array_t<T> new_zeroed_array(std::vector<py::ssize_t> shape) {
  py::tuple dims(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
  py::object zeros = py::module_::import("numpy").attr("zeros");
  auto a = py::array_t<T>::ensure(zeros(dims, py::dtype::of<T>()));
  if (!a) runtime_error("numpy.zeros did not return an array");
  if (!a.writeable()) value_error("array is not writeable");
  return a;
}

template <class T>
inline T* mutable_ptr(py::array_t<T>& a) {
  if (!a.writeable()) value_error("array is not writeable");
  return static_cast<T*>(a.mutable_data());
}

// Extent of axis `axis`, or IndexError "invalid axis: ..." beyond ndim.
inline py::ssize_t extent(const py::array& a, py::ssize_t axis) {
  if (axis < 0 || axis >= a.ndim()) invalid_axis(axis, a.ndim());
  return a.shape(axis);
}

// Raise `type` with `msg` for the argument `name`: a refusal whose exception
// and message stay as they are names the argument in a note, which the
// traceback prints below the message ("the argument h").
[[noreturn]] inline void raise_for_argument(PyObject* type, const std::string& msg,
                                            const char* name) {
  PyErr_SetString(type, msg.c_str());
  PyObject* exc = PyErr_GetRaisedException();
  const std::string note = std::string("the argument ") + name;
  PyObject* noted = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
  if (noted == nullptr) PyErr_Clear();
  Py_XDECREF(noted);
  PyErr_SetRaisedException(exc);
  throw py::error_already_set();
}

// extent() of the argument `name`: its IndexError names it in a note.
inline py::ssize_t extent_of(const py::array& a, py::ssize_t axis, const char* name) {
  if (axis < 0 || axis >= a.ndim())
    raise_for_argument(PyExc_IndexError, invalid_axis_text(axis, a.ndim()), name);
  return a.shape(axis);
}

// ValueError "array is not writeable" for the argument `name` unless `a` is.
inline void require_writeable(const py::array& a, const char* name) {
  if (!a.writeable()) raise_for_argument(PyExc_ValueError, "array is not writeable", name);
}

}  // namespace radiredide

namespace pybind11::detail {

// The binding layer's converter of array arguments: pybind11's own (NumPy's
// forced conversion, no copy when the argument already is a C-contiguous array
// of the type), parked should the interpreter exit meanwhile (see
// park_if_interpreter_exits).
template <class T>
struct carray_caster {
  using type = radiredide::carray<T>;

  bool load(handle src, bool convert) {
    if (!convert && !type::check_(src)) return false;
    value = radiredide::park_if_interpreter_exits([&] { return type::ensure(src); });
    return static_cast<bool>(value);
  }

  static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
  PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

// Integer array arguments: NumPy's forced conversion as above, checked.  The
// argument is made an array first as NumPy makes one by default (a list of
// numbers that the declared type cannot hold is still an array of numbers),
// and then refused by value as such an array would be: values that are not
// numbers, or that the cast changes or cannot make.  Cast quietly (the
// refusal says what changed).  An array of the declared type, C-contiguous,
// is taken as it is.
template <class T>
struct exact_integer_array_caster : carray_caster<T> {
  using type = radiredide::carray<T>;

  bool load(handle src, bool convert) {
    if (type::check_(src)) return carray_caster<T>::load(src, convert);
    if (!convert) return false;
    const object made = radiredide::as_array(src);
    if (!made) return false;
    const auto orig = reinterpret_borrow<array>(made);
    const std::string to = str(dtype::of<T>()).cast<std::string>();
    radiredide::refuse_non_numbers(src, orig, to);
    this->value = radiredide::cast_quietly<T>(orig);
    if (!this->value) {
      radiredide::refuse_unconvertible(src, orig, to);
      return false;
    }
    // ensure hands back orig itself when it needed no conversion.
    if (this->value.ptr() != orig.ptr())
      radiredide::require_exact_conversion(src, orig, this->value);
    return true;
  }
};

// Every carray argument (float64, float32, complex128, complex64 ...), and the
// integer ones with their check.
template <class T>
struct pyobject_caster<array_t<T, array::c_style | array::forcecast>> : carray_caster<T> {};
template <>
struct pyobject_caster<radiredide::carray<int32_t>> : exact_integer_array_caster<int32_t> {};
template <>
struct pyobject_caster<radiredide::carray<int64_t>> : exact_integer_array_caster<int64_t> {};
template <>
struct pyobject_caster<radiredide::carray<uint8_t>> : exact_integer_array_caster<uint8_t> {};

}  // namespace pybind11::detail
