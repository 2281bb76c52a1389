#pragma once
// Element-fit evaluators (BatchEvaluator64/32) and the one-shot functions.
#include "frame/bind.hpp"

namespace radiredide {
void register_evaluator(bind::Names& names);
}  // namespace radiredide
