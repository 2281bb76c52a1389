#!/usr/bin/env bash
# Run the C++ unit tests and the kernels' pytest files on emulated x86-64
# processors (Debian's qemu-user), one model per tier below this machine's:
#   Haswell-v4  AVX2 and FMA, no AVX-512  -> the avx2 variants
#   Nehalem-v2  no AVX                    -> the generic variants
# An instruction of a higher tier that leaks into a variant stops the process
# (SIGILL): that is what these legs are for.  The bits of the narrower tiers'
# variants, and everything that does not depend on the tier, are checked
# natively by the capped legs (make test-tier-avx2, make test-tier-generic),
# so the files that run no variant of their own are left out here: those made
# of child interpreters (which run natively anyway: the hostile inputs, the
# resident-memory loop, the thread counts, the demo's and the benches'
# options: qemu-user does not apply a guest's memory limits, so the run under
# ulimit -v would not be refused there), the module frame, the glue
# registration, the concurrent calls, the build and stub checks, and the row
# scatter (a kernel without variants: code compiled for the baseline alone
# holds no wider instruction; under emulation it took a third of the leg).
# A file whose kernels gain variants comes back in.
# Arguments name models to run (default: both); the module and the C++ tests
# are built by the set-up first.
#
# NumPy's own AVX2 kernels are switched off under emulation
# (NPY_DISABLE_CPU_FEATURES=AVX2): qemu 7.2 faults on the masked-off lanes of an
# AVX2 masked load, which a processor never does, so NumPy's vectorised sort
# crashes the interpreter whenever an array it sorts ends at the end of a
# mapped page (seen in CI; reproduced by sorting in place an array that ends
# before an inaccessible page).  The module's own variants do not read that
# variable: it picks them from the processor (detected_isa), and none of them
# uses a masked load.
set -euo pipefail
log_tag=emulated
source "$(dirname "$0")/common.sh"

declare -A tier=([Haswell-v4]=avx2 [Nehalem-v2]=generic)
# The models less the system features qemu's TCG does not emulate (it would
# warn about each at every start); none of them is an instruction-set one.
declare -A cpu=([Haswell-v4]=Haswell-v4,-pcid,-x2apic,-tsc-deadline,-invpcid,-spec-ctrl
                [Nehalem-v2]=Nehalem-v2,-spec-ctrl)
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(Haswell-v4 Nehalem-v2)
for m in "${models[@]}"; do
  [ -n "${tier[$m]:-}" ] || { say "unknown model $m (known: ${!tier[*]})" >&2; exit 2; }
done

if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  [ "$(id -u)" = 0 ] || die "qemu-x86_64 is missing: install Debian's qemu-user"
  say "installing Debian's qemu-user"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q qemu-user >/dev/null
fi

bash scripts/setup.sh --tests
cpp_tests=build/module/tests/cpp/radiredide_cpp_tests
export OMP_PROC_BIND=${OMP_PROC_BIND:-false}
for m in "${models[@]}"; do
  start=$SECONDS
  say "$m (${tier[$m]} variants): C++ unit tests"
  RADIREDIDE_EXPECT_TIER=${tier[$m]} qemu-x86_64 -cpu "${cpu[$m]}" "$cpp_tests" --gtest_brief=1
  say "$m (${tier[$m]} variants): pytest"
  NPY_DISABLE_CPU_FEATURES=AVX2 qemu-x86_64 -cpu "${cpu[$m]}" .venv/bin/python -m pytest tests -q -p no:cacheprovider \
    --ignore=tests/test_build_config.py --ignore=tests/test_stubs.py \
    --ignore=tests/test_hostile.py --ignore=tests/test_memory.py \
    --ignore=tests/test_thread_counts.py --ignore=tests/test_frame.py \
    --ignore=tests/test_glue.py --ignore=tests/test_threads.py \
    --ignore=tests/test_glue_scatter.py --ignore=tests/test_bench_options.py
  say "$m done in $((SECONDS - start)) s"
done
