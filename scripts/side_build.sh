# Sourced by the scripts that build a second configuration of the module and
# its C++ tests beside the default one (sanitize.sh, tier.sh), from the root
# of the clone after the set-up has run.
#   side_build TAG BDIR [cmake arguments...]
# configures BDIR against the set-up's Kokkos and .venv's interpreter, with
# the C++ tests and RADIREDIDE_WERROR as the environment says, builds it, and
# puts the type stub package beside the module, as in an installed wheel.
side_build() {
  local tag=$1 bdir=$2 py
  shift 2
  py=$PWD/.venv/bin/python
  echo "[$tag] configuring $bdir"
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DRADIREDIDE_TESTS=ON -DRADIREDIDE_WERROR="${RADIREDIDE_WERROR:-OFF}" \
    -DKokkos_ROOT="$(cat build/kokkos-root.txt)" -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" "$@" >/dev/null
  echo "[$tag] building"
  cmake --build "$bdir"
  rm -f "$bdir/radiredide.pyi"
  mkdir -p "$bdir/radiredide-stubs"
  cp radiredide.pyi "$bdir/radiredide-stubs/__init__.pyi"
}
