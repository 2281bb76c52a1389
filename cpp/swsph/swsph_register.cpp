#include "swsph/swsph.hpp"

namespace radiredide {
namespace py = pybind11;

void register_swsph(bind::Names& names) {
  names.at(bind::Place::body, [](py::module_& m) {
    m.attr("theta_contract_column_tile") = py::int_(8);
    using bind::Pass;
    for (auto def : {def_swsph_maps, def_mr_grads, def_mr_blends}) def(m, Pass::default_space);
    // The blends' _host names come first, as they always have.
    for (auto def : {def_mr_blends, def_swsph_maps, def_mr_grads}) def(m, Pass::host);
    for (auto def : {def_swsph_maps, def_mr_grads, def_mr_blends}) def(m, Pass::serial);
  });
}

}  // namespace radiredide
