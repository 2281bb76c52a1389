#pragma once
// Hybrid synthesis, inspiral-merger-ringdown assembly and spin-weight -2
// spherical-harmonic weights.
#include "frame/bind.hpp"

namespace radiredide {
void register_synthesis(bind::Names& names);
}  // namespace radiredide
