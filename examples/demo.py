"""What the installed radiredide is: its build attributes (source commit, Kokkos
version and provenance), execution spaces, the threads its kernels run on and
the bytes its workspace pools hold.  It runs no stage; examples/pipeline.py
(make demo) runs them all and prints this first."""
import argparse
import ctypes
import os
import sys

os.environ.setdefault("OMP_PROC_BIND", "false")

import radiredide as rr  # noqa: E402

OPENMP_RUNTIMES = ("libgomp", "libomp", "libiomp5")


def _loaded_openmp_runtimes():
    """Paths of the OpenMP runtimes mapped into this process (the module's among them)."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "/" in line}
    except OSError:
        return []
    return sorted(p for p in paths if os.path.basename(p).startswith(OPENMP_RUNTIMES))


def threads() -> int:
    """The threads the module's kernels run on.  Kokkos sets them in the OpenMP runtime
    when the module is imported (from KOKKOS_NUM_THREADS, else OMP_NUM_THREADS, else
    the CPUs the process may run on), so the runtime's omp_get_max_threads() is asked;
    without a runtime to ask, the count is derived the same way."""
    for path in _loaded_openmp_runtimes():
        try:
            n = int(ctypes.CDLL(path).omp_get_max_threads())
        except (OSError, AttributeError):
            continue
        if n > 0:
            return n
    for var in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"):
        value = os.environ.get(var, "").split(",")[0].strip()
        if value.isdigit() and int(value) > 0:
            return int(value)
    return len(os.sched_getaffinity(0))


def main():
    print("radiredide:", rr.__doc__)
    print(f"  source commit   {rr.build_source_commit} (cpp dirty: {rr.build_cpp_dirty})")
    print(f"  Kokkos          {rr.kokkos_version} ({rr.kokkos_provenance})")
    print(f"  execution space {rr.execution_space()} / host {rr.host_execution_space()}")
    print(f"  threads         {threads()} (of {len(os.sched_getaffinity(0))} CPUs this process may use)")
    print(f"  workspace bytes {rr.workspace_bytes()} (high water {rr.workspace_high_water()})")


if __name__ == "__main__":
    # No options: --help says what this prints, anything else is refused (status 2).
    argparse.ArgumentParser(description=__doc__).parse_args(sys.argv[1:])
    main()
