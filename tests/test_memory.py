"""Memory: a long loop of calls at a fixed size does not grow the resident set
round after round (the pools' high-water mark and the C allocator's per-thread
arenas grow once), release_workspaces returns the pools' bytes, a thread's
pool is freed when the thread ends, and the one-shot evaluator's per-call pool
reuses freed memory without page faults.  Measured in a fresh interpreter."""
import os

import pytest
from support import UNDER_ASAN, run_python

TESTS = os.path.dirname(os.path.abspath(__file__))

LOOP_CODE = """
import gc, sys
sys.path.insert(0, {tests!r})
import numpy as np, radiredide as rr
from test_threads import NAMES, THETAS, call, gpr_call
from hostile_cases import RECIPES

PAGE = __import__("os").sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def one_round():
    for name in NAMES:
        for variant in (0, 1):      # aligned, and staged through the pools
            call(name, variant)
    plan = RECIPES["gpr_plan"](rr)  # an object built and dropped every round
    gpr_call(plan, THETAS)
    del plan

for _ in range(3):
    one_round()
gc.collect()
pools, peak = rr.workspace_bytes(), rr.workspace_high_water()
sizes = [rss()]
for i in range({rounds}):
    one_round()
    gc.collect()
    sizes.append(rss())
assert rr.workspace_bytes() == pools, (rr.workspace_bytes(), pools)
assert rr.workspace_high_water() == peak, (rr.workspace_high_water(), peak)
print("steps", ",".join(str(b - a) for a, b in zip(sizes, sizes[1:])), "pools", pools)
rr.release_workspaces()
print("released", rr.workspace_bytes())
"""


def test_resident_memory_flat_and_pools_released():
    out = run_python(LOOP_CODE.format(tests=TESTS, rounds=30)).stdout.split()
    steps = [int(x) for x in out[out.index("steps") + 1].split(",")]
    pools = int(out[out.index("pools") + 1])
    assert pools > 0
    # A round makes over a hundred calls: memory kept by each call, even a few
    # kilobytes, grows the resident set in every round.  Memory taken once is a
    # step in a few rounds only: glibc gives each OpenMP worker thread a malloc
    # arena of its own, and with some Kokkos versions (4.6) an arena keeps, freed,
    # the ~0.5 MB its thread's largest temporary rows once needed; a thread gets
    # there in whichever early round the schedule first hands it those rows, so
    # the loop as a whole may grow by a few MB.  The typical round, the median,
    # must not grow.  (Under the address sanitizer freed memory sits in its
    # quarantine: the resident set is not the measure there, its leak checks are.)
    if not UNDER_ASAN:
        typical = sorted(steps)[len(steps) // 2]
        assert typical < 64 << 10, (
            f"resident set grew by {typical} bytes in a typical round "
            f"(per round: {steps}; {sum(steps)} bytes over the loop)")
    assert int(out[out.index("released") + 1]) == 0


POOL_CODE = """
import numpy as np, radiredide as rr
from support import misaligned
rows = misaligned(np.ones((64, 4, 300)))
n0 = np.zeros(64, np.int32)
n1 = np.full(64, 300, np.int32)
rr.scatter64(rows, n0, n1, 400)
held = rr.workspace_bytes()
assert held >= rows.nbytes, held
for _ in range(50):
    rr.scatter64(rows, n0, n1, 400)
assert rr.workspace_bytes() == held
rr.release_workspaces()
assert rr.workspace_bytes() == 0
assert rr.workspace_high_water() == held
# The next call grows the pool again to the same size; smaller calls reuse it.
rr.scatter64(rows, n0, n1, 400)
assert rr.workspace_bytes() == held
rr.scatter64(rows[:8], n0[:8], n1[:8], 400)
assert rr.workspace_bytes() == held
print("ok")
"""


def test_pool_bytes_follow_the_largest_call_and_release():
    code = "import sys; sys.path.insert(0, %r)\n" % TESTS + POOL_CODE
    assert run_python(code).stdout.split()[-1] == "ok"


THREADS_CODE = """
import concurrent.futures, gc, os, sys, threading
sys.path.insert(0, {tests!r})
import numpy as np, radiredide as rr
from support import misaligned
from fused_cases import make_blend_case

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

rows = misaligned(np.ones((64, 8, 1000)))       # staged: a slot of 4 MB
n0 = np.zeros(64, np.int32)
n1 = np.full(64, 1000, np.int32)
blend = make_blend_case(B=16, N=1001)           # scratch: a few MB

def work():
    rr.scatter64(rows, n0, n1, 1000)
    rr.blend_project(**blend)

work()                                          # this thread's pool, for good
gc.collect()
held, before = rr.workspace_bytes(), rss()
for _ in range({threads}):                      # a thread per call
    t = threading.Thread(target=work)
    t.start()
    t.join()
for _ in range({threads} // 4):                 # a fresh executor per batch
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        for f in [ex.submit(work) for _ in range(4)]:
            f.result()
gc.collect()
print("held", held, "after", rr.workspace_bytes(), "grew", rss() - before)
rr.release_workspaces()
print("released", rr.workspace_bytes(), "grew", rss() - before)
"""


def test_pools_of_ended_threads_are_freed():
    """A thread's pool is freed when the thread ends: after many short-lived
    threads (one by one, and a fresh executor per batch) the pools hold what
    the one living thread's pool holds, and the resident set is where it was.
    Had the pools stayed, each thread would have kept `held` bytes."""
    threads = 40
    out = run_python(THREADS_CODE.format(tests=TESTS, threads=threads)).stdout.split()
    held, after = int(out[out.index("held") + 1]), int(out[out.index("after") + 1])
    assert held > 6 << 20
    assert after == held
    assert int(out[out.index("released") + 1]) == 0
    # The resident set: kept pools would add 2 * threads * held (600 MB); what
    # may stay is the C library's (thread stacks it caches, the arenas of the
    # executor's concurrent threads holding freed result arrays), tens of MB.
    if not UNDER_ASAN:     # see above
        grew = [int(out[i + 1]) for i, w in enumerate(out) if w == "grew"]
        assert max(grew) < 64 << 20, (grew, held)


ONESHOT_CODE = """
import os, resource
import numpy as np, radiredide as rr

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

rng = np.random.default_rng(5)
P, E, O, N = 3, 48, 16, 176
breaks = np.linspace(0.0, 1.0, E + 1)
for B in (64, 512):
    coefs = rng.standard_normal((B, P, E, O)) + 1j * rng.standard_normal((B, P, E, O))
    phi = np.sort(rng.uniform(0.0, 1.0, (B, N)), axis=1)
    first = rr.evaluate_batch(breaks, coefs, phi)
    for _ in range(2):
        rr.evaluate_batch(breaks, coefs, phi)
    held, peak = rr.workspace_bytes(), rr.workspace_high_water()
    calls = 10
    f0 = faults()
    for _ in range(calls):
        out = rr.evaluate_batch(breaks, coefs, phi)
        del out
    per_call = (faults() - f0) / calls
    # Each call's temporary pool still holds the coefficients, and gives them back.
    assert rr.workspace_bytes() == held, (rr.workspace_bytes(), held)
    assert peak >= coefs.nbytes and rr.workspace_high_water() == peak
    assert np.array_equal(rr.evaluate_batch(breaks, coefs, phi).view(np.uint64),
                          first.view(np.uint64))
    print("faults", B, per_call)
before = rss()
rr.release_workspaces()
print("returned", before - rss(), "coefs", coefs.nbytes)
"""


@pytest.mark.parametrize("threads", ["1", "4"])
def test_one_shot_evaluator_takes_no_page_faults_after_warm_up(threads):
    """The one-shot evaluator builds and frees a pool per call, with a slot of
    several MB for the coefficients: after the first calls, those of the same
    shapes find their memory without page faults.  release_workspaces gives
    the kept memory back to the system."""
    out = run_python(ONESHOT_CODE, env={"KOKKOS_NUM_THREADS": threads}).stdout.split()
    per_call = {int(out[i + 1]): float(out[i + 2]) for i, w in enumerate(out) if w == "faults"}
    assert set(per_call) == {64, 512}
    if not UNDER_ASAN:     # the sanitizer's allocator
        assert max(per_call.values()) <= 16, per_call
        returned, coefs = int(out[out.index("returned") + 1]), int(out[out.index("coefs") + 1])
        assert returned >= coefs * 9 // 10, (returned, coefs)


RESULTS_CODE = """
import os
import numpy as np, radiredide as rr
from numpy._core.multiarray import get_handler_name

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

rng = np.random.default_rng(11)
B, L, J, N = 2, 2, 1000, 600_000       # a 38 MB result, over the size NumPy zero-fills
rows = rng.standard_normal((B, L, J)) + 1j * rng.standard_normal((B, L, J))
n0 = np.array([-300, N - 700], np.int32)  # windows across the grid's start and end
n1 = n0 + J
ref = np.zeros((B, L, N), complex)
ref[0, :, :n1[0]] = rows[0, :, -n0[0]:]
ref[1, :, n0[1]:] = rows[1, :, :N - n0[1]]

def check(a):
    assert a.flags.owndata and a.flags.writeable and a.flags.c_contiguous
    assert np.array_equal(a.view(np.uint64), ref.view(np.uint64))

first = rr.scatterc64(rows, n0, n1, N)
check(first)
print("handler", get_handler_name(first), "aligned", first.ctypes.data % 64 == 0)
print("small", get_handler_name(rr.scatterc64(rows[:, :, :4], n0 * 0, n1 * 0 + 4, 8)))
at = first.ctypes.data
first.fill(np.nan)                      # what the kept mapping holds next time
del first
again = rr.scatterc64(rows, n0, n1, N)
check(again)
print("reused", again.ctypes.data == at)

pid = os.fork()
if pid == 0:                            # the child inherits the kept mappings
    try:
        del again
        check(rr.scatterc64(rows, n0, n1, N))
        check(rr.scatterc64(rows, n0, n1, N))
        os._exit(0)
    except BaseException:
        os._exit(3)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

head = again.ravel()[:1000].copy()
again.resize((B * L * N // 2,), refcheck=False)   # NumPy's resize moves the data itself
assert np.array_equal(again[:1000].view(np.uint64), head.view(np.uint64))
again.resize((B * L * N * 2,), refcheck=False)
assert np.array_equal(again[:1000].view(np.uint64), head.view(np.uint64))
nbytes = again.nbytes // 2
del again
before = rss()
rr.release_workspaces()
print("returned", before - rss(), "result", nbytes)
"""


def test_large_results_keep_their_mappings_until_release():
    """A large result array owns memory that the module keeps mapped when the
    array is freed, for the next result of its size: that result finds the
    same pages, whatever the freed array held (here the scatter's zeros are
    written again over NaNs), also in a forked child, and resizing such an
    array keeps its data.  release_workspaces gives the kept memory back."""
    out = run_python(RESULTS_CODE).stdout.split()
    if UNDER_ASAN:         # results come from the sanitizer's allocator
        assert out[out.index("handler") + 1] == "default_allocator"
        return
    assert out[out.index("handler") + 1:out.index("handler") + 4] == ["radiredide", "aligned", "True"]
    assert out[out.index("small") + 1] == "default_allocator"
    assert out[out.index("reused") + 1] == "True"
    assert out[out.index("child") + 1] == "0"
    returned, nbytes = int(out[out.index("returned") + 1]), int(out[out.index("result") + 1])
    assert returned >= nbytes, (returned, nbytes)
