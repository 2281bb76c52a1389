"""The calls of `make bench-busy` (a library of bench/busy.py, not a program).

The small calls: calls whose work is small beside the cost of waking a team of
threads, and calls made from threads other than the importing one.  Each case times
single calls (after a warm-up of a second) and gives their times in seconds;
bench/busy.py takes the median per thread count and load.

Cases (name, calls per round at the full setting, how the call is made):

  demo B=1                    the whole pipeline of examples/pipeline.py at --rows 1
  swsh_weights64              B = 64 directions, the demo's six modes
  pn4_weights_batch           B = 16, N = 2 000
  BatchEvaluator64.evaluate   64 x 3 pieces x 48 elements x order 16, 16 000 shared
                              samples: on the main thread, on a threading.Thread,
                              on a ThreadPoolExecutor worker
  scatter64                   B = 64, L = 3, J = N = 16 000: on the same three threads
  evaluate_batch              the one-shot evaluator at (B, 3, 48, 16) with (B, 176)
                              per-row samples, B = 64 and 512, beside
                              set_coefficients + evaluate on a kept evaluator

Besides them, each in a fresh process: mixed_work (costly imr_join_grad calls alone,
or with cheap ones of the same batch between them), calling_threads (several Python
threads running the demo's pipeline together), and busy_processes, the CPU hogs.
"""
from __future__ import annotations

import concurrent.futures
import contextlib
import os
import subprocess
import sys
import threading
import time

import numpy as np

# Untimed calls before the timed ones: at least WARM_UP, and for at least
# WARM_UP_SECONDS (the module learns, per kernel, whether its threads pay off
# under the machine's load; a long-running host sees the settled times).
WARM_UP = 3
WARM_UP_SECONDS = 1.0

# A busy process: a single-threaded loop that a Ctrl-C at the terminal ends quietly.
BUSY = "import signal\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\nwhile True: pass"

# imr_join_grad at B = 64, P = 3 (192 items): samples per item of the costly and the
# cheap calls, cheap calls between two costly ones, and untimed costly calls first.
JOIN_B, JOIN_P = 64, 3
COSTLY_NW, CHEAP_NW = 3000, 4
CHEAP_BETWEEN = 40
MIXED_WARM_UP = 5


@contextlib.contextmanager
def busy_processes(n, settle=0.3):
    """n busy processes beside the block (after `settle` seconds), killed at its end."""
    hogs = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(n)]
    try:
        if n:
            time.sleep(settle)
        yield hogs
    finally:
        for h in hogs:
            h.kill()
        for h in hogs:
            h.wait()


def warm_up(fn):
    start = time.perf_counter()
    done = 0
    while done < WARM_UP or time.perf_counter() - start < WARM_UP_SECONDS:
        fn()
        done += 1


def timed(fn, n):
    """Seconds of each of n calls of fn, after warm_up(fn), on this thread."""
    warm_up(fn)
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def on_thread(fn, n):
    """timed(fn, n) inside one threading.Thread started for it."""
    out, errors = [], []

    def body():
        try:
            out.extend(timed(fn, n))
        except BaseException as exc:  # re-raised on the calling thread
            errors.append(exc)

    t = threading.Thread(target=body, name="bench-busy-worker")
    t.start()
    t.join()
    if errors:
        raise errors[0]
    return out


def on_pool(fn, n):
    """Each call submitted on its own to a one-worker ThreadPoolExecutor, timed inside
    the worker."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pool.submit(warm_up, fn).result()
        return [pool.submit(timed_once, fn).result() for _ in range(n)]


def timed_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def _crand(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def _evaluator_inputs(rng, B):
    """(B, 3, 48, 16) coefficients on merger-ringdown knots, like the demo's."""
    breaks = np.linspace(-200.0, 150.0, 49)
    coefs = _crand(rng, B, 3, 48, 16) * (0.5 ** np.arange(16))
    return breaks, coefs


def _scatter_inputs(rng, B=64, L=3, J=16_000, N=16_000):
    rows = rng.standard_normal((B, L, J))
    n0 = rng.integers(-J // 10, N // 4, B).astype(np.int32)
    n1 = (n0 + rng.integers(J // 2, J + 1, B)).astype(np.int32)
    return rows, n0, n1, N


def cases(rr, demo_pass, calls):
    """[(name, fn, how, n)] with how one of timed, on_thread, on_pool; `calls` is the
    count of the cheapest calls, the costlier ones take fewer."""
    rng = np.random.default_rng(44)
    few = max(1, calls // 4)
    out = [("demo --rows 1 (a whole pass)", demo_pass, timed, few)]

    ells = np.array([2, 2, 3, 2, 2, 3], np.int32)
    emms = np.array([2, 1, 3, -2, -1, -3], np.int32)
    inc, az = rng.uniform(0.0, np.pi, 64), rng.uniform(0.0, 2 * np.pi, 64)
    out.append(("swsh_weights64 B=64", lambda: rr.swsh_weights64(ells, emms, inc, az), timed, calls))

    v = np.sort(rng.uniform(0.06, 0.45, (16, 2000)), axis=1)
    th = np.column_stack([rng.uniform(1.0, 8.0, 16), rng.uniform(-0.9, 0.9, (16, 2))])
    out.append(("pn4_weights_batch B=16 N=2000", lambda: rr.pn4_weights_batch(v, th), timed, calls))

    breaks, coefs = _evaluator_inputs(rng, 64)
    ev = rr.BatchEvaluator64(breaks, np.array([2, 1, 3], np.int32), -1.0)
    ev.set_coefficients(coefs)
    phi = np.linspace(-199.0, 149.0, 16_000)
    sc = _scatter_inputs(rng)
    for label, fn in (("BatchEvaluator64.evaluate", lambda: ev.evaluate(phi)),
                      ("scatter64", lambda: rr.scatter64(*sc))):
        for where, how in (("main thread", timed), ("threading.Thread", on_thread),
                           ("ThreadPoolExecutor", on_pool)):
            out.append((f"{label} on {where}", fn, how, few))

    for B in (64, 512):
        br, cf = _evaluator_inputs(rng, B)
        t = np.sort(rng.uniform(-200.0, 150.0, (B, 176)), axis=1)
        kept = rr.BatchEvaluator64(br, np.zeros(3, np.int32), 1.0)

        def again(kept=kept, cf=cf, t=t):
            kept.set_coefficients(cf)
            return kept.evaluate(t)

        out.append((f"evaluate_batch B={B}", lambda br=br, cf=cf, t=t: rr.evaluate_batch(br, cf, t),
                    timed, few))
        out.append((f"  set_coefficients + evaluate B={B}", again, timed, few))
    return out


def _join_inputs(rng, nw):
    B, P = JOIN_B, JOIN_P
    return dict(h=_crand(rng, B, P, nw), dh=_crand(rng, B, 3, P, nw), h_mr=_crand(rng, B, P, nw),
                dh_mr=_crand(rng, B, 3, P, nw), dh_mr_dt=_crand(rng, B, P, nw),
                ramp=rng.uniform(0.0, 1.0, (B, nw)), ramp_gradient=rng.standard_normal((B, 3, nw)),
                peak_time_gradient=rng.standard_normal((B, 3)), window_start=0)


def mixed_work(rr, costly_calls, cheap_between):
    """imr_join_grad's costly calls (Nw = COSTLY_NW) with `cheap_between` cheap calls
    (Nw = CHEAP_NW, the same 192 items) before each: {"costly": [s], "cheap": [s]}, the
    seconds of each call after MIXED_WARM_UP untimed rounds.  The join is a convex blend,
    so the arrays it updates in place stay bounded however often it runs."""
    rng = np.random.default_rng(48)
    costly, cheap = _join_inputs(rng, COSTLY_NW), _join_inputs(rng, CHEAP_NW)
    out = {"costly": [], "cheap": []}
    for i in range(MIXED_WARM_UP + costly_calls):
        keep = i >= MIXED_WARM_UP
        for _ in range(cheap_between):
            t0 = time.perf_counter()
            rr.imr_join_grad(**cheap)
            if keep:
                out["cheap"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        rr.imr_join_grad(**costly)
        if keep:
            out["costly"].append(time.perf_counter() - t0)
    return out


def os_threads():
    """The OS threads of this process."""
    return len(os.listdir("/proc/self/task"))


def calling_threads(run_pass, rows, callers, passes_each):
    """`callers` Python threads run `run_pass` (a pass of `rows` waveforms) together:
    each makes an untimed pass, then all start at once and make `passes_each` passes.
    Gives the aggregate waveforms per second, from the start to the last thread's end,
    and the OS threads counted while every caller is still alive."""
    start = threading.Barrier(callers + 1)
    finished = threading.Barrier(callers + 1)
    leave = threading.Event()
    errors = []

    def body():
        try:
            run_pass()
            start.wait()
            for _ in range(passes_each):
                run_pass()
            finished.wait()
        except BaseException as exc:  # re-raised on the calling thread
            errors.append(exc)
            start.abort()
            finished.abort()
        leave.wait()

    threads = [threading.Thread(target=body, name=f"bench-busy-caller-{i}") for i in range(callers)]
    for t in threads:
        t.start()
    try:
        start.wait()
        t0 = time.perf_counter()
        finished.wait()
        seconds = time.perf_counter() - t0
        count = os_threads()
    except BaseException:  # a caller failed, or Ctrl-C: nobody waits for the others
        start.abort()
        finished.abort()
        if not errors:
            raise
    finally:
        leave.set()
        for t in threads:
            t.join()
    if errors:
        raise next((e for e in errors if not isinstance(e, threading.BrokenBarrierError)), errors[0])
    return {"callers": callers, "wf_per_s": callers * passes_each * rows / seconds,
            "os_threads": count, "seconds": seconds}


if __name__ == "__main__":
    import argparse

    argparse.ArgumentParser(prog="busy_calls.py", usage="%(prog)s (no options: a library)",
                            add_help=False).error(
        "this is a library of bench/busy.py, not a program: run `make bench-busy` or "
        "`.venv/bin/python bench/busy.py --help`")
