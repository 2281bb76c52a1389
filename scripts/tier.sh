#!/usr/bin/env bash
# Build the module and its C++ tests capped at one variant tier
# (RADIREDIDE_MAX_TIER: avx2 or generic, or avx512) and run the C++ tests and
# the pytest suite on that build, natively: every kernel runs its variant for
# that tier, on this processor.  The build lives in build/tier-<tier>, beside
# the default one, and pytest imports it from there (the module installed in
# .venv is left as it is).  Arguments after the tier replace the default
# "tests".  The CMake configure checks of test_build_config.py build nothing,
# so they do not depend on the tier and run in the default leg only.
set -euo pipefail
source "$(dirname "$0")/common.sh"
tier=${1:-}
case $tier in
  avx2|generic|avx512) shift ;;
  *) echo "usage: $0 avx2|generic|avx512 [pytest arguments]" >&2; exit 2 ;;
esac
log_tag="tier $tier"
bash scripts/setup.sh
source "$here/scripts/side_build.sh"
py=$here/.venv/bin/python
bdir=build/tier-$tier
start=$SECONDS
side_build "$bdir" -DCMAKE_BUILD_TYPE=Release -DRADIREDIDE_MAX_TIER="$tier"
export OMP_PROC_BIND=${OMP_PROC_BIND:-false}
say "C++ unit tests"
RADIREDIDE_EXPECT_CAP=$tier ctest --test-dir "$bdir" --output-on-failure --no-tests=error -j 2
export PYTHONPATH="$here/$bdir"
got=$("$py" -c 'import radiredide; print(radiredide.__file__)')
case $got in
  "$here/$bdir"/*) ;;
  *) die "pytest would import $got, not the module of $bdir" ;;
esac
say "pytest on $got"
"$py" -m pytest -q -p no:cacheprovider --ignore=tests/test_build_config.py "${@:-tests}"
say "done in $((SECONDS - start)) s"
