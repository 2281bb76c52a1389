"""The small calls of `make bench-busy`: calls whose work is small beside the
cost of waking a team of threads, and calls made from threads other than the
importing one.  Each case times single calls (after a warm-up of a second) and gives
their times in seconds; bench/busy.py takes the median per thread count and load.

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
"""
from __future__ import annotations

import concurrent.futures
import threading
import time

import numpy as np

# Untimed calls before the timed ones: at least WARM_UP, and for at least
# WARM_UP_SECONDS (the module learns, per kernel, whether its threads pay off
# under the machine's load; a long-running host sees the settled times).
WARM_UP = 3
WARM_UP_SECONDS = 1.0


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
