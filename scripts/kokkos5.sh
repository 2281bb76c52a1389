#!/usr/bin/env bash
# Compile every C++ source of the project against the Kokkos 5 API, with the
# project's own flags and warnings as errors; compile only, no link.
#   1. Debian's libkokkos-dev (suite unstable: Kokkos 5's complete headers and
#      CMake package) fetched once with apt and a private source list into
#      ~/.cache/radiredide; when it cannot be fetched, this says so and exits
#      0 (the leg is skipped, not failed);
#   2. the package extracted (dpkg-deb -x) and made to describe an install
#      with OpenMP and Serial, as this project needs: Debian builds OpenMP
#      only, so Serial is added to the backend list of KokkosCore_config.h,
#      KokkosCore_Config_DeclareBackend.hpp, KokkosCore_Config_FwdBackend.hpp
#      and to the CMake package's device list.  Its libraries need a newer C
#      library than this system's and are never linked: empty files stand in
#      for them, so that CMake accepts the package;
#   3. this project configured with CMake against that package in
#      build/kokkos5 (RADIREDIDE_WERROR=ON, the C++ unit tests on) and every
#      object file built: the module's units and the C++ tests, with the flags
#      of the real build but without link-time optimisation, so that every
#      unit is compiled to code under -Werror;
#   4. any .cpp under cpp/ or tests/cpp/ that the build does not compile is
#      compiled (-fsyntax-only) with the flags of a unit of its own tree.
# Needs .venv (pybind11, ninja); runs scripts/setup.sh first when it is
# missing.  Re-running uses the cached package and builds incrementally.
set -euo pipefail
log_tag=kokkos5
source "$(dirname "$0")/common.sh"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/radiredide
pkg_dir=$cache/kokkos5-debian
root=$pkg_dir/root
mkdir -p "$cache" build

# ---------------------------------------------------------------- package
if [ -f "$root/.complete" ]; then
  say "Kokkos $(cat "$root/.complete") headers (Debian's libkokkos-dev) cached at $root"
else
  apt_dir=$cache/apt-unstable
  mkdir -p "$pkg_dir/debs"
  source "$here/scripts/private_apt.sh"
  private_apt "$apt_dir" "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian unstable main"
  say "fetching Debian's libkokkos-dev from unstable (private apt source list in $apt_dir)"
  rm -f "$pkg_dir"/debs/*.deb
  if ! apt-get -q "${aptopt[@]}" update >"$pkg_dir/apt.log" 2>&1 ||
     ! (cd "$pkg_dir/debs" && apt-get -q "${aptopt[@]}" download libkokkos-dev) >>"$pkg_dir/apt.log" 2>&1 ||
     ! ls "$pkg_dir"/debs/libkokkos-dev_*.deb >/dev/null 2>&1; then
    sed 's/^/[kokkos5]   /' "$pkg_dir/apt.log" | tail -8
    say "SKIPPED: Debian's libkokkos-dev (unstable) could not be fetched, so the Kokkos 5 API"
    say "was not compiled this time (apt's output above and in $pkg_dir/apt.log)"
    exit 0
  fi
  deb=$(ls "$pkg_dir"/debs/libkokkos-dev_*.deb | head -1)
  rm -rf "$root" && mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  inc=$root/usr/include/kokkos
  cmdir=$(dirname "$(find "$root" -name KokkosConfig.cmake | head -1)")
  [ -f "$inc/KokkosCore_config.h" ] && [ -f "$cmdir/KokkosConfigCommon.cmake" ] ||
    die "$deb holds no Kokkos headers or CMake package (no KokkosCore_config.h, KokkosConfigCommon.cmake)"
  version=$(sed -n 's/^#define KOKKOS_VERSION \([0-9]*\)$/\1/p' "$inc/KokkosCore_config.h")
  version=$((version / 10000)).$((version / 100 % 100)).$((version % 100))
  # Serial beside OpenMP, spelled as a Kokkos configured with both spells it.
  sed -i 's|^/\* #undef KOKKOS_ENABLE_SERIAL \*/$|#define KOKKOS_ENABLE_SERIAL|' "$inc/KokkosCore_config.h"
  grep -q '^#define KOKKOS_ENABLE_SERIAL$' "$inc/KokkosCore_config.h" ||
    die "could not add Serial to $inc/KokkosCore_config.h"
  for kind in Declare:decl Fwd:fwd; do
    lc=${kind#*:} kind=${kind%:*}
    hdr=$inc/KokkosCore_Config_${kind}Backend.hpp
    grep -q "${kind}_SERIAL" "$hdr" ||
      sed -i "s|^#include <$lc/Kokkos_${kind}_OPENMP.hpp>$|&\n#include <$lc/Kokkos_${kind}_SERIAL.hpp>|" "$hdr"
    grep -q "^#include <$lc/Kokkos_${kind}_SERIAL.hpp>$" "$hdr" || die "could not add Serial to $hdr"
  done
  sed -i 's/^set(Kokkos_DEVICES \(.*\))$/set(Kokkos_DEVICES \1;SERIAL)/I' "$cmdir/KokkosConfigCommon.cmake"
  grep -qi '^set(Kokkos_DEVICES .*;SERIAL)$' "$cmdir/KokkosConfigCommon.cmake" ||
    die "could not add Serial to the device list of $cmdir/KokkosConfigCommon.cmake"
  # The package's targets name the headers by their installed path.
  sed -i "s|\"/usr/include/kokkos\"|\"$inc\"|g" "$cmdir"/KokkosTargets*.cmake
  # The libraries the targets name, never linked here: empty stand-ins.
  sed -n 's/^ *IMPORTED_LOCATION[A-Z_]* "\${_IMPORT_PREFIX}\/\(.*\)"$/\1/p' "$cmdir"/KokkosTargets-*.cmake |
    while read -r lib; do
      [ -e "$root/usr/$lib" ] || { mkdir -p "$(dirname "$root/usr/$lib")"; : > "$root/usr/$lib"; }
    done
  echo "$version" > "$root/.complete"
  say "Kokkos $version headers extracted into $root, Serial added to its backends"
fi
kokkos_version=$(cat "$root/.complete")

# ---------------------------------------------------------------- set-up
venv=$here/.venv
if [ ! -x "$venv/bin/python" ] || [ ! -x "$venv/bin/ninja" ]; then
  say "running scripts/setup.sh first (.venv)"
  bash scripts/setup.sh
fi
py=$venv/bin/python

# ---------------------------------------------------------------- compile
bdir=build/kokkos5
log=build/kokkos5-build.log
say "configuring against Kokkos $kokkos_version in $bdir (warnings as errors)"
if ! cmake -S . -B "$bdir" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
     -DKokkos_ROOT="$root/usr" -DRADIREDIDE_WERROR=ON -DRADIREDIDE_TESTS=ON \
     -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
     -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$py" \
     -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >"$log" 2>&1; then
  show_failure "$log"
  die "configuring against Kokkos $kokkos_version failed (whole output in $log)"
fi
steps_config <"$log"
objects=$("$venv/bin/ninja" -C "$bdir" -t targets all | sed -n 's/^\(.*\.o\): .*$/\1/p')
[ -n "$objects" ] || die "the build in $bdir names no object files"
say "compiling every unit of the module and the C++ tests against Kokkos $kokkos_version"
set +e
# shellcheck disable=SC2086
"$venv/bin/ninja" -C "$bdir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} $objects 2>&1 |
  tee -a "$log" | steps
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" != 0 ]; then
  show_failure "$log"
  die "compiling against Kokkos $kokkos_version failed (whole output in $log)"
fi

# Sources the build does not name (none today): the flags of a unit of the
# same tree, syntax only.
"$py" - "$bdir/compile_commands.json" <<'PY' || die "compiling against Kokkos $kokkos_version failed"
import json, pathlib, shlex, subprocess, sys
entries = json.loads(pathlib.Path(sys.argv[1]).read_text())
built = {str(pathlib.Path(e["file"]).resolve()) for e in entries}
failed = 0
for target, pattern in (("radiredide", "cpp/**/*.cpp"), ("radiredide_cpp_tests", "tests/cpp/*.cpp")):
    model = next(e for e in entries if f"/{target}.dir/" in e["command"])
    for src in sorted(pathlib.Path(".").glob(pattern)):
        if str(src.resolve()) in built:
            continue
        argv = shlex.split(model["command"])
        argv = [a for a in argv if a != model["file"]]
        i = argv.index("-o")
        del argv[i:i + 2]
        print(f"[kokkos5]   {src} (not in the build): compiled with the flags of {model['file']}",
              flush=True)
        failed |= subprocess.run(argv + ["-fsyntax-only", str(src.resolve())],
                                 cwd=model["directory"]).returncode != 0
sys.exit(failed)
PY
say "done: every source of cpp/ and tests/cpp/ compiles against Kokkos $kokkos_version (warnings as errors)"
