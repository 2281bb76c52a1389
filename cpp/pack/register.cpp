/*
 * Registers the pack bindings: the callback given for bind::Place::body sets two true flag
 * attributes, defines the ext pack, pn4 grid, fused and pn4 probe functions, and adds two queries
 * that return constants.
 */
#include "pack/pack.hpp"

#include <pybind11/stl.h>

#include <string>
#include <tuple>

namespace radiredide {
namespace py = pybind11;

void register_pack(bind::Names& names) {
  names.at(bind::Place::body, [](py::module_& m) {
    m.attr("normaliser_uniform_35pn") = py::bool_(true);
    m.attr("dmode_normaliser_uniform_35pn") = py::bool_(true);
    def_ext_pack(m);
    def_pn4_grids(m);
    def_fused(m);
    // Always returns false here, so exec_space='device' runs on the host in this build.
    m.def(
        "pack_device_available", []() { return false; },
        "True when this build has a device execution space distinct from the host one, i.e. "
        "when exec_space='device' actually goes to a device.  False on a CPU-only build, where "
        "'device' silently means host.");
    m.def(
        "pack_kernel_names",
        []() {
          // Keep this order in step with the fused kernels' dispatch, since it is documented as
          // that order.
          return std::tuple<std::string, std::string, std::string, std::string>(
              "fused_pieces_weights", "fused_median", "fused_blend", "fused_project");
        },
        "The blend_project kernels, in dispatch order, as they are keyed in the timing dict.");
    def_pn4_probes(m);
  });
}

}  // namespace radiredide
