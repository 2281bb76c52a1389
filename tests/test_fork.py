"""Processes forked after the import get their results instead of hanging.

libgomp's thread pool does not survive a fork, and Kokkos starts its OpenMP
threads at import, so every case forks in a fresh interpreter that is killed
when it outlives its time: a hang fails the test.  Inside, `in_child` forks,
runs a function in the child with its own deadline, and hands back what it
returned (or its exception, or "hung").  Results are compared bit for bit
with the parent's through test_threads' fingerprints of every recorded call
of every module function, twin and evaluator method."""
import os
import subprocess
import sys
import textwrap

import pytest
from support import UNDER_ASAN

TESTS = os.path.dirname(os.path.abspath(__file__))

HEADER = f"""
import os, pickle, select, signal, sys, time, warnings
sys.path.insert(0, {TESTS!r})
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a multi-threaded process
import numpy as np
import radiredide as rr


def in_child(fn, timeout=240):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = ("ok", fn())
        except BaseException as e:  # noqa: BLE001
            out = ("raised", f"{{type(e).__name__}}: {{e}}")
        with os.fdopen(w, "wb") as f:
            pickle.dump(out, f)
        os._exit(0)
    os.close(w)
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([r], [], [], left)[0]:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return ("hung", None)
        chunk = os.read(r, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return pickle.loads(data) if data else ("died", None)


def child_ok(fn, timeout=240):
    status, value = in_child(fn, timeout)
    assert status == "ok", (status, value)
    return value
"""


def run_forking(code, timeout=900, env=None):
    full_env = dict(os.environ, OMP_PROC_BIND="false")
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", HEADER + textwrap.dedent(code)],
                          env=full_env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"{proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_fork_right_after_import():
    # The parent made no call: the child's OpenMP pool is already stale.
    run_forking("""
        from test_threads import reference
        got = child_ok(reference)
        assert got == reference()
        print("same")
    """)


def test_fork_after_calls_of_every_unit_with_objects_and_a_grandchild():
    run_forking("""
        from test_threads import EVALUATIONS, RECIPES, THETAS, build, gpr_call, reference
        import threading
        ref = reference()                                  # every unit, in the parent
        plan = RECIPES["gpr_plan"](rr)                     # objects made in the parent
        evaluators = {key: build(*key) for key in EVALUATIONS}
        assert gpr_call(plan, THETAS) == ref["gpr"]

        def objects():
            return ([gpr_call(plan, THETAS)] + [run() for _, run in evaluators.values()]
                    + [gpr_call(RECIPES["gpr_plan"](rr), THETAS)])

        want_objects = objects()

        def child():
            threads = int(open("/proc/self/status").read().split("Threads:")[1].split()[0])
            before = objects()                             # parent's objects first
            got = reference()
            grand = child_ok(lambda: (reference(), objects()))
            from_thread = []
            t = threading.Thread(target=lambda: from_thread.append(reference()))
            t.start(); t.join()
            evaluators.clear()                             # parent's objects freed here
            return threads, before, got, grand, from_thread[0]

        threads, before, got, grand, from_thread = child_ok(child)
        assert threads == 1, threads
        assert before == want_objects
        bad = [k for k in ref if got[k] != ref[k]]
        assert not bad, bad
        assert grand == (ref, want_objects)
        assert from_thread == ref
        assert reference() == ref and objects() == want_objects  # the parent still runs
        print("same")
    """)


def test_residency_counters_active_across_fork():
    run_forking("""
        from test_threads import reference
        rr.residency_begin(1 << 20)
        reference()
        def child():
            reference()                                    # counted on top of the parent's
            return rr.residency_end()
        got = child_ok(child)
        assert rr.residency_active()
        want = rr.residency_end()
        assert want["launches"] > 100 and want["dropped_events"] == 0
        assert got["events"] == want["events"] * 2
        for key in ("launches", "fences", "h2d", "d2h", "h2h", "d2d", "bytes_h2h"):
            assert got[key] == 2 * want[key], key
        print("same")
    """)


def test_finalize_kokkos_in_child_names_the_start_methods():
    out = run_forking("""
        status, msg = in_child(rr.finalize_kokkos)
        print(status, msg)
        e = rr.BatchEvaluator64(np.linspace(0, 1, 3), np.zeros(1, np.int32), 1.0)
        assert rr.finalize_kokkos() is True                # the parent still can
    """)
    assert out.startswith("raised RuntimeError: finalize_kokkos cannot run in a process forked"), out
    assert "'spawn'" in out and "'forkserver'" in out


POOL = """
    import multiprocessing as mp
    from concurrent.futures import ProcessPoolExecutor
    from test_threads import NAMES, call

    def work(name):
        return call(name, 0)

    if __name__ == "__main__":
        assert mp.get_start_method() == "fork"
        want = [work(n) for n in NAMES]
        with mp.Pool(2) as pool:
            assert pool.map(work, NAMES) == want
        with ProcessPoolExecutor() as ex:                  # its defaults: fork, one per core
            assert list(ex.map(work, NAMES)) == want
        print("same")
"""


def test_fork_pool_and_process_pool_executor_defaults(tmp_path):
    script = tmp_path / "pools.py"
    script.write_text(HEADER + textwrap.dedent(POOL))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, OMP_PROC_BIND="false"))
    assert proc.returncode == 0 and proc.stdout.strip() == "same", proc.stderr


ENDING_THREADS = """
    import random, threading
    from concurrent.futures import ThreadPoolExecutor
    from support import misaligned

    # Staged through the thread's pool: a slot of 33 MB, longer than the cache
    # keeps, so that every thread's end unmaps it.
    rows = misaligned(np.ones((64, 8, 8000)))
    n0, n1 = np.zeros(64, np.int32), np.full(64, 8000, np.int32)
    # Written pages make each fork take a while: an ending thread's unmap waits
    # for it (whatever it holds meanwhile, the child inherits).
    ballast = bytearray(b"1") * (1 << 29)
    rng = np.random.default_rng(3)                    # the one-shot evaluator's pool, built
    breaks = np.linspace(0.0, 1.0, 49)                # in the call: a slot of 2.4 MB
    coefs = rng.standard_normal((64, 3, 48, 16)) + 1j * rng.standard_normal((64, 3, 48, 16))
    phi = np.sort(rng.uniform(0.0, 1.0, (64, 176)), axis=1)
    want = rr.evaluate_batch(breaks, coefs, phi).view(np.uint64)

    def thread_call():
        rr.scatter64(rows, n0, n1, 8000)
        rr.evaluate_batch(breaks, coefs, phi)

    def large_call():
        return np.array_equal(rr.evaluate_batch(breaks, coefs, phi).view(np.uint64), want)

    def fork_while(end_threads):
        hung = 0
        for _ in range(20):
            join = end_threads()
            status, same = in_child(large_call, timeout={timeout})
            hung += status == "hung"
            assert status == "hung" or (status, same) == ("ok", True), (status, same)
            join()
        return hung

    def twelve_threads():
        ready = threading.Barrier(13)
        def work():
            thread_call()
            ready.wait()                                  # then end: the pool is freed
        threads = [threading.Thread(target=work) for _ in range(12)]
        for t in threads:
            t.start()
        ready.wait()
        time.sleep(random.uniform(0, 0.004))              # they end meanwhile
        return lambda: [t.join() for t in threads]

    def executor_shut_down():
        ex = ThreadPoolExecutor(8)
        for f in [ex.submit(thread_call) for _ in range(8)]:
            f.result()
        ex.shutdown(wait=False)
        time.sleep(random.uniform(0, 0.008))
        return lambda: ex.shutdown(wait=True)

    print("hung", fork_while(twelve_threads), fork_while(executor_shut_down))
"""


@pytest.mark.skipif(UNDER_ASAN,
                    reason="the address sanitizer's allocator (GCC 12) holds no lock across fork: "
                           "a child forked while a thread frees memory can inherit its locked mutex")
def test_fork_while_threads_that_used_large_slots_end():
    """Threads free their pools as they end, without the interpreter lock: a
    fork meanwhile must not leave the child a lock that no thread will ever
    let go.  Each child makes one call that needs a large slot."""
    out = run_forking(ENDING_THREADS.format(timeout=30), timeout=600)
    assert out.split()[-3:] == ["hung", "0", "0"], out
