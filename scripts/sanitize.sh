#!/usr/bin/env bash
# Build the module and its C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC's runtimes) and run the whole test suite on
# that build: the C++ tests with leak detection, pytest with the sanitizer
# runtimes preloaded into the interpreter (leak detection off there: the
# interpreter's own allocations at exit are not this module's).
# Output is captured at the Python level only, so that a sanitizer report of a
# test that aborts reaches the log.  Arguments replace the default "tests".
set -euo pipefail
log_tag=sanitize
source "$(dirname "$0")/common.sh"
bash scripts/setup.sh
source "$here/scripts/side_build.sh"
py=$here/.venv/bin/python
bdir=build/sanitize
side_build "$bdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRADIREDIDE_SANITIZE=ON
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
say "C++ unit tests (leak detection on)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$bdir" --output-on-failure --no-tests=error
say "pytest with $asan and $ubsan preloaded"
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$here/$bdir" OMP_PROC_BIND=false \
  "$py" -m pytest -q -p no:cacheprovider --capture=sys "${@:-tests}"
