#pragma once
// The call gate: every function and method of the module is entered through
// it.  In a process forked after the module was imported it runs the call on
// the calling thread alone; when the binding layer refused an argument
// (`refused_argument` in cpp/common/pyarray.hpp), it names the argument in the message.
#include <pybind11/pybind11.h>

namespace radiredide {

// Route every binding of `m` (module functions, and the methods, static
// methods and properties of its classes) through the gate, and start watching
// for forks.  Called once, after every name is added.
void install_call_gate(pybind11::module_& m);

// Whether this process was forked (directly or further down) from one that
// had imported the module.
bool in_forked_child();

}  // namespace radiredide
