#pragma once
// Spheroidal mixing and merger-ringdown kernels.  register_swsph adds the
// unit's names; the spheroidal maps and mixing tensors live in swsph.cpp, the
// merger-ringdown kernels in swsph_mr.cpp.  Each def_* runs one pass of the
// per-space bindings of its source file (bind::per_space).
#include <pybind11/pybind11.h>

#include "frame/bind.hpp"

namespace radiredide {
void register_swsph(bind::Names& names);

// swsph.cpp: swsph_scalar_map, swsph_scalar_map_grad, swsph_extras64, swsph_extras32.
void def_swsph_maps(pybind11::module_& m, bind::Pass pass);
// swsph_mr.cpp: mr_segment_grad, imr_join_grad, theta_contract_grad.
void def_mr_grads(pybind11::module_& m, bind::Pass pass);
// swsph_mr.cpp: mr_blend64, mr_blend32.
void def_mr_blends(pybind11::module_& m, bind::Pass pass);
}  // namespace radiredide
