"""Shared benchmark harness: warm-up, repeats, median, ratio against NumPy, and
the hardware bound of each case.

Each bench/bench_*.py module defines `cases()`, yielding `Case` objects.  A case
names the function, the sizes, a callable for the module and one for the plain
NumPy implementation of the same computation, and optionally a `Bound`: the
bytes one call must move at the least and the C-library calls its bits require.
The bound time of a case is the larger of

    bytes / bandwidth              (the most bytes per second T threads move, in
                                    cache or in memory, for the call's working set)
    sum(calls * cost per call) / T (each function timed here, one thread)

both measured in the same run (`machine()`, by bench/bound_probe.c), so a row can
be read against what the hardware allows as well as against NumPy.  Each is a
lower limit of the call's time: the bandwidth is the best of a copy, a read and
a write (memcpy, memchr, memset) on warm buffers, measured for a ladder of
working sets, and a case takes the rate of the largest rung no larger than its
own working set per thread (a larger set moves no faster); the counted bytes
and calls are those the result cannot be had without.
"""
from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent


@dataclasses.dataclass
class Bound:
    """Least work of one call: bytes read plus bytes written (each byte the call
    cannot do without, read at most once and written at most once), and the
    C-library calls (by libm name, e.g. {"sincos": B * K * N}) that its bits
    require.  The working set, the distinct bytes touched, is at least half the
    bytes; `footprint` gives it where it is known to be more."""
    bytes: float = 0.0
    calls: dict[str, float] = dataclasses.field(default_factory=dict)
    footprint: float | None = None


@dataclasses.dataclass
class Case:
    function: str
    sizes: str
    module: Callable[[], object]
    numpy: Callable[[], object] | None
    repeats: int = 5
    note: str = ""
    bound: Bound | None = None


def threads() -> int:
    for var in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"):
        if os.environ.get(var):
            return int(os.environ[var])
    return os.cpu_count() or 1


def median_time(fn: Callable[[], object], repeats: int) -> float:
    fn()  # warm-up: pools grow, caches fill
    times = []
    for _ in range(max(1, repeats)):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


# ---------------------------------------------------------------- machine bounds
_MACHINE: dict | None = None


def _probe(*args: str) -> dict:
    """The JSON that bench/bound_probe.c prints (built here when it is missing or older
    than its source); {} without a C compiler."""
    src = HERE / "bound_probe.c"
    exe = HERE / "results" / ".bound_probe"
    exe.parent.mkdir(exist_ok=True)
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            return {}
        subprocess.run([cc, "-O2", "-ffp-contract=off", "-pthread", "-o", str(exe), str(src), "-lm"],
                       check=True)
    out = subprocess.run([str(exe), *args], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def _bandwidth(nthreads: int) -> list[list[float]]:
    """[[bytes per thread, bytes per second], ...] for each working set the probe
    measures at `nthreads` threads: the best of its copy, read and write."""
    levels = _probe("bw", str(nthreads)).get("levels", [])
    return [[size, max(rates)] for size, *rates in levels]


def machine() -> dict:
    """The run's measured constants: libm costs (ns/call) and the bandwidth (B/s) of
    each working set per thread, at this run's thread count."""
    global _MACHINE
    if _MACHINE is None:
        _MACHINE = {"libm_ns": _probe(), "bandwidth": _bandwidth(threads())}
    return _MACHINE


def bandwidth_for(working_set: float, levels: list[list[float]], nthreads: int) -> float:
    """The most bytes per second a call whose threads share `working_set` bytes can
    move: the rate measured for the largest working set per thread no larger than
    its own (a larger set moves no faster: it fits the same or a slower cache), or
    the best of all when it is smaller than every measured one."""
    per_thread = working_set / max(1, nthreads)
    fits = [(size, rate) for size, rate in levels if size <= per_thread]
    return max(fits)[1] if fits else max(rate for _, rate in levels)


def bound_seconds(bound: Bound | None, m: dict | None = None,
                  nthreads: int | None = None) -> tuple[float, str]:
    """(bound time, what binds: "bytes" or "libm") for one call at this thread count."""
    if bound is None:
        return float("nan"), ""
    m = machine() if m is None else m
    nthreads = threads() if nthreads is None else nthreads
    if not m["bandwidth"] or any(f not in m["libm_ns"] for f in bound.calls):
        return float("nan"), ""                    # no probe (no C compiler)
    working_set = bound.footprint if bound.footprint is not None else 0.5 * bound.bytes
    t_bytes = bound.bytes / bandwidth_for(working_set, m["bandwidth"], nthreads) if bound.bytes else 0.0
    t_libm = sum(n * m["libm_ns"][f] for f, n in bound.calls.items()) * 1e-9 / nthreads
    return (t_bytes, "bytes") if t_bytes >= t_libm else (t_libm, "libm")


def run_case(case: Case, numpy: bool = True) -> dict:
    t_mod = median_time(case.module, case.repeats)
    t_np = (median_time(case.numpy, case.repeats)
            if numpy and case.numpy is not None else float("nan"))
    t_bound, kind = bound_seconds(case.bound)
    return {
        "function": case.function,
        "sizes": case.sizes,
        "threads": threads(),
        "module_s": t_mod,
        "numpy_s": t_np,
        "ratio": t_np / t_mod if t_mod > 0 else float("nan"),
        "bound_s": t_bound,
        "bound_kind": kind,
        "note": case.note,
    }


RATIO_HEAD = "numpy/mod"
TABLE_LEGEND = ("numpy/mod = NumPy time / module time (above 1: the module is faster); "
                "bound = a lower limit of the time\nthe hardware allows (b: least bytes / the most "
                "bytes per second measured for the working set, in cache or\nmemory; l: required "
                "libm calls x their cost / threads); %bound = bound / module time")


def format_table(rows: list[dict]) -> str:
    """One line per row; the function and sizes columns widen to their longest entry."""
    wf = max([34] + [len(r["function"]) for r in rows])
    ws = max([36] + [len(r["sizes"]) for r in rows])
    head = (f"{'function':<{wf}} {'sizes':<{ws}} {'thr':>3} {'module ms':>10} {'numpy ms':>10} "
            f"{RATIO_HEAD:>9} {'bound ms':>9} {'%bound':>7}")
    lines = [head, "-" * len(head)]
    for r in rows:
        b = r.get("bound_s", float("nan"))
        pct = 100.0 * b / r["module_s"] if b == b and r["module_s"] > 0 else float("nan")
        bcol = f"{1e3 * b:>7.2f} {r.get('bound_kind', '')[:1]}" if b == b else f"{'-':>9}"
        pcol = f"{pct:>6.0f}%" if pct == pct else f"{'-':>7}"
        lines.append(
            f"{r['function']:<{wf}} {r['sizes']:<{ws}} {r['threads']:>3} {1e3 * r['module_s']:>10.2f} "
            f"{1e3 * r['numpy_s']:>10.2f} {r['ratio']:>8.1f}x {bcol} {pcol}"
            + (f"  {r['note']}" if r["note"] else ""))
    return "\n".join(lines)
