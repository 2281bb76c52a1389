"""Several Python threads calling the module at once give the bits of the same
calls made one after another; releasing the workspaces between batches keeps
them; after finalize_kokkos every thread gets RuntimeError."""
import copy
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import radiredide as rr
from support import UNDER_ASAN, misaligned, run_python
from hostile_cases import NOT_HOSTILE, RECIPES, load_bases

_FUNCTIONS, METHODS = load_bases()
BASES = {n: c for n, c in _FUNCTIONS.items() if n not in NOT_HOSTILE}
EVALUATIONS = [(c, m) for c in ("BatchEvaluator64", "BatchEvaluator32")
               for m in ("evaluate", "evaluate_grad", "evaluate_time", "evaluate_time_grad")
               if hasattr(rr, c) and (c.replace("32", "64"), m) in METHODS]


def _names():
    out = []
    for name in sorted(BASES):
        out.append(name)
        twin = getattr(rr, name + "_serial", None)
        if twin is not None:
            out.append(name + "_serial")
    return out


NAMES = _names()


def fingerprint(o, out=None):
    """Every array's dtype, shape and bytes, and every other value's repr."""
    out = [] if out is None else out
    if isinstance(o, np.ndarray):
        out.append((o.dtype.str, o.shape, np.ascontiguousarray(o).tobytes()))
    elif isinstance(o, (tuple, list)):
        for v in o:
            fingerprint(v, out)
    elif isinstance(o, dict):
        for k in sorted(o):
            out.append(k)
            fingerprint(o[k], out)
    else:
        out.append(repr(o))
    return out


def call(name, variant):
    """Call `name` on its valid inputs; variant 1 stages every array (misaligned)."""
    args, kwargs = BASES[name.removesuffix("_serial")]
    args, kwargs = copy.deepcopy(args), copy.deepcopy(kwargs)
    if variant:
        def move(v):
            return misaligned(v) if isinstance(v, np.ndarray) and v.dtype.itemsize > 1 else v
        args = [move(v) for v in args]
        kwargs = {k: move(v) for k, v in kwargs.items()}
    return fingerprint(getattr(rr, name)(*args, **kwargs))


def build(cls, method):
    """An evaluator configured by the recorded history of `method`, and the call."""
    hist = copy.deepcopy(METHODS[(cls.replace("32", "64"), method)])
    obj = None
    for name, args, kwargs in hist[:-1]:
        if name == "__init__":
            obj = getattr(rr, cls)(*args, **kwargs)
        else:
            getattr(obj, name)(*args, **kwargs)
    _, args, kwargs = hist[-1]
    return obj, lambda: fingerprint(getattr(obj, method)(*args, **kwargs))


def gpr_call(plan, thetas):
    return fingerprint(plan.evaluate_batch(thetas)) + fingerprint(plan.evaluate(*thetas[0]))


THETAS = np.array([[1.5, 0.1, -0.3], [3.0, -0.5, 0.7], [1.0, 0.2, 0.2], [20.0, 0.95, -0.99]])


def reference():
    ref = {(n, v): call(n, v) for n in NAMES for v in (0, 1)}
    ref["gpr"] = gpr_call(RECIPES["gpr_plan"](rr), THETAS)
    for key in EVALUATIONS:
        ref[key] = build(*key)[1]()
    return ref


def run_threads(n_threads, rounds, ref):
    """Each thread walks through every call in its own order, with its own plan."""
    errors = []
    start = threading.Barrier(n_threads)

    def work(t):
        try:
            plan = RECIPES["gpr_plan"](rr)
            evaluators = {key: build(*key) for key in EVALUATIONS}  # this thread's own
            keys = [k for k in ref if k != "gpr" and k not in evaluators]
            rng = np.random.default_rng(t)
            start.wait()
            for _ in range(rounds):
                for i in rng.permutation(len(keys)):
                    key = keys[i]
                    if call(*key) != ref[key]:
                        errors.append(f"thread {t}: {key} differs")
                if gpr_call(plan, THETAS) != ref["gpr"]:
                    errors.append(f"thread {t}: GPRContraction differs")
                for key, (_, run) in evaluators.items():
                    if run() != ref[key]:
                        errors.append(f"thread {t}: {key} differs")
        except BaseException as e:  # noqa: BLE001
            errors.append(f"thread {t}: {type(e).__name__}: {e}")
            start.abort()       # the threads still waiting fail instead of waiting for ever

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return errors


def test_concurrent_calls_give_sequential_bits():
    ref = reference()
    assert run_threads(4, 3, ref) == []


def test_release_between_batches_keeps_bits():
    ref = reference()
    plans = [RECIPES["gpr_plan"](rr) for _ in range(2)]
    evaluators = {key: build(*key) for key in EVALUATIONS}
    for _ in range(3):
        assert run_threads(3, 1, ref) == []
        rr.release_workspaces()
        assert rr.workspace_bytes() >= 0
        # Plans built before the release keep their configuration.
        for plan in plans:
            assert gpr_call(plan, THETAS) == ref["gpr"]
        for key, (_, run) in evaluators.items():
            assert run() == ref[key], key


# Scalar closed forms that launch no kernel and allocate no view: they keep
# working after finalize_kokkos.
NO_KERNEL = {"pn4_probe", "pn4_probe2", "quadrature_grid_size_probe"}


FINALIZE_CODE = """
import json, sys, threading, traceback
sys.path.insert(0, {tests!r})
import numpy as np, radiredide as rr
from test_threads import BASES, EVALUATIONS, NAMES, NO_KERNEL, build, call
from hostile_cases import RECIPES
GONE = ("RuntimeError: Kokkos is not initialized (finalize_kokkos() was called): radiredide "
        "cannot run kernels or allocate any more in this process")
n = 4
plans = [RECIPES["gpr_plan"](rr) for _ in range(n)]
evs = [[build(*key) for key in EVALUATIONS] for _ in range(n)]
ready, go = threading.Barrier(n + 1, timeout=300), threading.Barrier(n + 1, timeout=300)
unexpected = [[] for _ in range(n)]   # per thread: (call, what happened) where it was not expected


def outcome(f):
    try:
        f()
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)
    return "no error"


def work(t):
    try:
        call(NAMES[t], 0)  # every thread has used its pool before the finalisation
        plans[t].evaluate(1.5, 0.0, 0.0)
        ready.wait()
        go.wait()
        for name in NAMES:
            got = outcome(lambda: call(name, t % 2))
            if got != ("no error" if name in NO_KERNEL else GONE):
                unexpected[t].append((name, got))
        calls = [("GPRContraction.evaluate", lambda: plans[t].evaluate(1.5, 0.0, 0.0)),
                 ("GPRContraction.evaluate_batch", lambda: plans[t].evaluate_batch(np.ones((2, 3))))]
        calls += [(".".join(key), run) for key, (_, run) in zip(EVALUATIONS, evs[t])]
        for what, f in calls:
            got = outcome(f)
            if got != GONE:
                unexpected[t].append((what, got))
    except BaseException:
        unexpected[t].append(("worker", traceback.format_exc()))
        ready.abort()
        go.abort()


threads = [threading.Thread(target=work, args=(t,)) for t in range(n)]
for th in threads:
    th.start()
finalized = None
try:
    ready.wait()
    finalized = rr.finalize_kokkos()
    go.wait()
except threading.BrokenBarrierError:
    pass
for th in threads:
    th.join()
print(json.dumps(dict(finalized=finalized, unexpected=unexpected)))
"""


def test_finalize_then_calls_raise_in_every_thread():
    """After finalize_kokkos every call in every thread raises RuntimeError with the
    module's message, except the probes that launch nothing, which still run."""
    import json
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    out = run_python(FINALIZE_CODE.format(tests=tests)).stdout.strip().splitlines()
    res = json.loads(out[-1])
    assert res["unexpected"] == [[]] * 4
    assert res["finalized"] is True


TEAM_AFTER_IMPORTER_ENDED = """
import os, threading, time
import numpy as np

def tasks():
    return len(os.listdir("/proc/self/task"))

def settled():
    # The team threads of a thread that has ended leave shortly after it.
    last, same, until = tasks(), 0, time.monotonic() + 5
    while same < 3 and time.monotonic() < until:
        time.sleep(0.05)
        now = tasks()
        same, last = (same + 1 if now == last else 0), now
    return last

box = {}
importer = threading.Thread(target=lambda: box.update(rr=__import__("radiredide")))
importer.start(); importer.join()
rr = box["rr"]

rng = np.random.default_rng(7)
breaks = np.linspace(0.0, 1.0, 49)
coefs = rng.standard_normal((64, 3, 48, 16)) + 1j * rng.standard_normal((64, 3, 48, 16))
phi = np.linspace(0.0, 1.0, 16000)
rows = rng.standard_normal((64, 2, 4000))
n0 = np.arange(64, dtype=np.int32) * 5
n1 = n0 + 4000

def on_worker():
    before = settled()
    box["worker"] = rr.evaluate_batch(breaks, coefs, phi)
    box["worker_grew"] = tasks() - before

worker = threading.Thread(target=on_worker)
worker.start(); worker.join()
before = settled()
main_scatter = rr.scatter64(rows, n0, n1, 5000)
main_grew = tasks() - before
ok = [
    box["worker_grew"] >= 1,
    main_grew >= 1,
    np.array_equal(box["worker"].view(np.uint64),
                   rr.evaluate_batch(breaks, coefs, phi).view(np.uint64)),
    np.array_equal(main_scatter.view(np.uint64),
                   rr.scatter64_serial(rows, n0, n1, 5000).view(np.uint64)),
]
print(ok, box["worker_grew"], main_grew)
"""


def test_every_thread_launches_with_the_team_after_the_importer_ended():
    """The module imported on a thread that has ended: a worker thread's call and
    then the main thread's each open a team of their own (the process gains the
    team's threads), with the bits of the same calls run otherwise."""
    out = run_python(TEAM_AFTER_IMPORTER_ENDED,
                     env={"KOKKOS_NUM_THREADS": "4", "OMP_NUM_THREADS": "4"}).stdout
    assert out.split("]")[0] == "[True, True, True, True", out


DAEMON_EXIT_CODE = """
import sys, threading
import numpy as np, radiredide as rr
args = (np.ones((2, 1, 3)), np.zeros(2, np.int32), np.full(2, 3, np.int32), 4)
for _ in range(int(sys.argv[1])):
    threading.Thread(target=rr.scatter64, args=args, daemon=True).start()
"""


def test_exit_during_first_calls_on_daemon_threads():
    """The interpreter exits while daemon threads are inside the process's first
    array call: no call releases the interpreter lock, so none wakes up to a
    thread that the exit ends (which aborted the process)."""
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="2")
    codes = []
    for batch in range(5):
        procs = [subprocess.Popen([sys.executable, "-c", DAEMON_EXIT_CODE, str(1 + i % 3)],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for i in range(8)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            codes.append((p.returncode, err.decode()[-300:]))
    assert [c for c in codes if c != (0, "")] == []


MANY_CALLERS = """
import os, resource, sys, threading
limit = int(sys.argv[2])
if limit:
    # Small stacks for the callers themselves, so that what the limit bounds
    # is the teams' threads.
    threading.stack_size(1 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
import numpy as np, radiredide as rr

rng = np.random.default_rng(3)
breaks = np.linspace(0.0, 1.0, 49)
coefs = rng.standard_normal((64, 3, 48, 16)) + 1j * rng.standard_normal((64, 3, 48, 16))
phi = np.linspace(0.0, 1.0, 500)
ref = rr.evaluate_batch_host(breaks, coefs, phi).view(np.uint64)
n = int(sys.argv[1])
ready, done, same = threading.Barrier(n + 1), threading.Event(), []
base = len(os.listdir("/proc/self/task"))  # with the importing thread's team

def caller():
    for _ in range(3):
        same.append(np.array_equal(rr.evaluate_batch(breaks, coefs, phi).view(np.uint64), ref))
    ready.wait()
    done.wait()

threads = [threading.Thread(target=caller) for _ in range(n)]
for t in threads:
    t.start()
ready.wait()
print(len(os.listdir("/proc/self/task")) - base, len(same), all(same))
done.set()
for t in threads:
    t.join()
"""


@pytest.mark.parametrize("callers, threads, limit_kib", [
    (64, 4, 0),
    # Under an address-space limit a team per calling thread does not fit:
    # libgomp ended the process when it could not start one.
    pytest.param(40, 8, 2_200_000, marks=pytest.mark.skipif(
        UNDER_ASAN, reason="the address sanitizer's shadow memory does not fit under ulimit -v")),
])
def test_many_calling_threads_share_a_bounded_number_of_teams(callers, threads, limit_kib):
    """Many live calling threads: at most as many of them as the team has
    threads open a team (the others run alone), so the process's OS threads stay
    bounded; every call returns, with the serial twin's bits."""
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS=str(threads),
               MALLOC_ARENA_MAX="4")
    proc = subprocess.run([sys.executable, "-c", MANY_CALLERS, str(callers), str(limit_kib * 1024)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    grown, calls, same = proc.stdout.split()
    assert (int(calls), same) == (3 * callers, "True")
    # The callers, and the teams of all but one slot (the importing thread
    # holds the other).
    assert int(grown) <= callers + (threads - 1) * (threads - 1), proc.stdout


EXIT_IN_ARGUMENT_CODE = """
import sys, threading, time
import numpy as np, radiredide as rr
rng = np.random.default_rng(1)
breaks = np.linspace(0.0, 1.0, 9)
coefs = np.ones((4, 2, 8, 4), complex)
phi = np.sort(rng.uniform(0.0, 1.0, (4, 50)), axis=1)


class Lazy:                                  # an array that takes its time to appear
    def __array__(self, dtype=None, copy=None):
        if sys.argv[1] == "sleeps":
            time.sleep(0.05)
        else:
            until = time.monotonic() + 0.05
            while time.monotonic() < until:
                pass
        return phi


def calls(arg):
    while True:
        rr.evaluate_batch(breaks, coefs, arg)


for i in range(6):
    threading.Thread(target=calls, args=(Lazy() if i == 0 else phi,), daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("argument", ["sleeps", "computes"])
def test_exit_while_a_daemon_thread_converts_an_argument_that_runs_python(argument):
    """The interpreter exits while a daemon thread's argument runs Python code,
    which gives the interpreter lock up: the thread, taking it back, finds the
    interpreter finalising and is ended there.  The process exits cleanly, not
    with an abort from the call's objects freed without the lock."""
    from concurrent.futures import ThreadPoolExecutor
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="2")

    def run(_):
        proc = subprocess.run([sys.executable, "-c", EXIT_IN_ARGUMENT_CODE, argument], env=env,
                              capture_output=True, text=True, timeout=120)
        return proc.returncode, proc.stderr[-300:]

    with ThreadPoolExecutor(8) as ex:
        codes = list(ex.map(run, range(30)))
    assert [c for c in codes if c != (0, "")] == []
