#pragma once
// Residency counters: deep copies, fences and kernel launches seen through the
// Kokkos Tools callbacks between residency_begin and residency_end.
#include "frame/bind.hpp"

namespace radiredide {
void register_residency(bind::Names& names);
}  // namespace radiredide
