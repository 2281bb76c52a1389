#pragma once
// The arguments of the call from Python that is running on this thread.
// Every binding of the module is entered through the call gate
// (cpp/call_gate.cpp), which records them here, so that an argument converter
// that refuses a value can say which argument it was.
#include <pybind11/pybind11.h>

#include <string>

namespace radiredide {

struct CallFrame {
  PyObject* function;  // the binding's function record (pybind11's `self`)
  PyObject* args;
  PyObject* kwargs;
  const CallFrame* outer;  // the call that this one runs inside, if any
};

inline thread_local const CallFrame* current_call = nullptr;

// The name under which `obj` was passed to the running call: its keyword, or
// the parameter name at its position.  Empty when it cannot be told.
inline std::string argument_name(PyObject* obj) {
  const CallFrame* f = current_call;
  if (f == nullptr) return {};
  if (f->args != nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->args);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyTuple_GET_ITEM(f->args, i) != obj) continue;
      const auto* rec = pybind11::detail::function_record_ptr_from_PyObject(f->function);
      if (rec != nullptr && static_cast<size_t>(i) < rec->args.size() &&
          rec->args[static_cast<size_t>(i)].name != nullptr)
        return rec->args[static_cast<size_t>(i)].name;
      return {};
    }
  }
  if (f->kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(f->kwargs, &pos, &key, &value)) {
      if (value != obj || !PyUnicode_Check(key)) continue;
      const char* text = PyUnicode_AsUTF8(key);
      if (text != nullptr) return text;
      PyErr_Clear();
      return {};
    }
  }
  return {};
}

}  // namespace radiredide
