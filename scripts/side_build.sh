# Sourced by the scripts that build a second configuration of the module and
# its C++ tests beside the default one (sanitize.sh, tier.sh), after common.sh
# and the set-up have run.
#   side_build BDIR [cmake arguments...]
# configures BDIR against the set-up's Kokkos and .venv's interpreter, with
# the C++ tests and RADIREDIDE_WERROR as the environment says, builds it, and
# puts the type stub package beside the module, as in an installed wheel.
side_build() {
  local bdir=$1 py
  shift
  py=$here/.venv/bin/python
  say "configuring $bdir"
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_MAKE_PROGRAM="$here/.venv/bin/ninja" \
    -DRADIREDIDE_TESTS=ON -DRADIREDIDE_WERROR="${RADIREDIDE_WERROR:-OFF}" \
    -DKokkos_ROOT="$(cat build/kokkos-root.txt)" -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" "$@" >/dev/null
  say "building"
  cmake --build "$bdir"
  rm -f "$bdir/radiredide.pyi"
  mkdir -p "$bdir/radiredide-stubs"
  cp radiredide.pyi "$bdir/radiredide-stubs/__init__.pyi"
}
