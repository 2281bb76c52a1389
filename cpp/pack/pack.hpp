#pragma once
// PN extension unit: 4PN closed forms and weights, extension packs, the fused
// blend-and-project stage and the gradient-side stages.  register_pack adds
// the unit's names; each source file binds its own functions.
#include <pybind11/pybind11.h>

#include "frame/bind.hpp"

#include <string>

namespace radiredide {
void register_pack(bind::Names& names);

// The unit's bindings, by source file, called by register_pack.
void def_ext_pack(pybind11::module_& m);    // ext_pack.cpp
void def_pn4_grids(pybind11::module_& m);   // pn4_grids.cpp
void def_pn4_probes(pybind11::module_& m);  // pn4_grids.cpp
void def_fused(pybind11::module_& m);       // fused.cpp

// The exec_space argument: the whole string, exactly one of three values, all
// of which run on the default (OpenMP host) execution space.
inline void check_exec_space(const std::string& s) {
  if (s != "host" && s != "device" && s != "default")
    throw std::invalid_argument("exec_space must be 'host', 'device' or 'default'");
}
}  // namespace radiredide
