#pragma once
// An argument that the binding layer's converter refused with ValueError.  The
// converter does not know the argument's name: it notes the object here and
// throws; the call gate (cpp/call_gate.cpp), which sees the call's arguments,
// then puts the name in front of the message.
#include <pybind11/pybind11.h>

namespace radiredide {

// The refused object (borrowed: the call's arguments hold it), or nullptr.
inline thread_local PyObject* refused_argument = nullptr;

}  // namespace radiredide
