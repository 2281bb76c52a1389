#pragma once
// How a unit adds its names to the module: one way for every unit.
//
// Each unit has one register_<unit>(bind::Names&) in its binding file, which
// hands the module body the unit's names at their place in the module's order.
// module.cpp calls the units' register functions and then adds every name,
// place by place.  A unit defines its names directly (m.def, py::class_) in
// the body it hands over; a function bound once per execution space is
// written once, in a per-space body (bind::per_space), for the three names
// `name`, `name_host` and `name_serial`.
#include <pybind11/pybind11.h>

#include <Kokkos_Core.hpp>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace radiredide::bind {

// Where a unit's names go in the module.  The module keeps the order of names
// of earlier releases: the one-shot functions of the evaluator and synthesis
// units, then their `_host` entries, then every unit's other names unit by
// unit, and last the spin-weighted weights and the frame's functions.
enum class Place { functions, host_functions, body, tail };

// The module body gathered from the units: bodies that add names, run place by
// place, and within a place in the order they were handed over.
class Names {
 public:
  using Body = std::function<void(pybind11::module_&)>;

  void at(Place place, Body body) {
    places_[static_cast<size_t>(place)].push_back(std::move(body));
  }

  void add_to(pybind11::module_& m) const {
    for (const auto& place : places_)
      for (const auto& body : place) body(m);
  }

 private:
  std::array<std::vector<Body>, 4> places_;
};

// The three passes over a unit's per-space functions: every `name` bound on the
// default execution space, then every `name_host` (the default-space object
// itself: the host space is the default one), then every `name_serial` bound
// on Kokkos::Serial.
enum class Pass { default_space, host, serial };

// What a per-space body sees in one pass.  The body is a template over Space
// (`[]<class Space>(bind::Spaces<Space>& s) { s.def("name", &fn<Space>, ...); }`)
// and names each function once; def binds it, or aliases it, as the pass says.
template <class Space>
class Spaces {
 public:
  Spaces(pybind11::module_& m, Pass pass) : m_(m), pass_(pass) {}

  template <class F, class... Extra>
  void def(const char* name, F&& f, const Extra&... extra) {
    switch (pass_) {
      case Pass::default_space:
        m_.def(name, std::forward<F>(f), extra...);
        break;
      case Pass::host:
        m_.attr((std::string(name) + "_host").c_str()) = m_.attr(name);
        break;
      case Pass::serial:
        m_.def((std::string(name) + "_serial").c_str(), std::forward<F>(f), extra...);
        break;
    }
  }

 private:
  pybind11::module_& m_;
  Pass pass_;
};

// One pass of a per-space body: the serial pass instantiates it for
// Kokkos::Serial, the other two for the default execution space.
template <class Body>
void per_space(pybind11::module_& m, Pass pass, const Body& body) {
  if (pass == Pass::serial) {
    Spaces<Kokkos::Serial> s(m, pass);
    body(s);
  } else {
    Spaces<Kokkos::DefaultExecutionSpace> s(m, pass);
    body(s);
  }
}

// All three passes of a per-space body, in order.
template <class Body>
void per_space(pybind11::module_& m, const Body& body) {
  for (Pass pass : {Pass::default_space, Pass::host, Pass::serial}) per_space(m, pass, body);
}

}  // namespace radiredide::bind
