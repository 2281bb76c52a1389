#pragma once
// Time-grid packing glue: start times, in-span packing, row scatter and
// shared-grid bounds.
#include "frame/bind.hpp"

namespace radiredide {
void register_glue(bind::Names& names);
}  // namespace radiredide
