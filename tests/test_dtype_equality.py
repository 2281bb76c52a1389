"""An array whose dtype equals the declared one is accepted, whatever object
carries that dtype: one that came back from a pickle or a spawn worker, one with
dtype metadata, one whose byte order is spelled '='.  It gives the bits a plain
array gives, and an argument updated in place is updated in the caller's own
array."""
import concurrent.futures
import multiprocessing
import pickle

import numpy as np
import pytest

import radiredide as rr
from hostile_cases import RECIPES
from support import bits
from test_mr import join_inputs


@pytest.fixture(scope="module")
def spawn_pool():
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        yield pool


def _carriers(spawn_pool):
    """Ways of carrying an array's dtype: name -> function of the array."""
    return {
        "unpickled": lambda a: pickle.loads(pickle.dumps(a)),
        "from a spawn worker": lambda a: spawn_pool.submit(np.copy, a).result(),
        "with metadata": lambda a: a.copy().view(np.dtype(a.dtype.type, metadata={"unit": "m"})),
        "byte order '='": lambda a: a.copy().view(a.dtype.newbyteorder("=")),
    }


def _gpr_into(args):
    plan = RECIPES["gpr_plan"](rr)
    var = plan.evaluate_batch_into(**args)
    return [var, args["dest"]]


def _join(args):
    assert rr.imr_join_grad(window_start=3, **args) is None
    return [args["h"], args["dh"]]


def _scatter(args):
    return [rr.scatter64(**args)]


# call -> (run, arguments): every function that checks a dtype itself (dest, h
# and dh, updated in place: run returns them), and arrays of the converted kinds.
CALLS = {
    "GPRContraction.evaluate_batch_into": (
        _gpr_into,
        lambda: dict(thetas=np.array([[1.5, 0.1, -0.3], [3.0, -0.5, 0.7]]),
                     dest=np.full((2, 4, 1, 2), 0.5 - 1j), dst=np.array([3, -1, 0], np.int32))),
    "imr_join_grad": (_join, lambda: join_inputs(np.random.default_rng(8), N=20, Nw=6)),
    "scatter64": (
        _scatter,
        lambda: dict(rows_pack=np.arange(24.0).reshape(3, 2, 4), n0=np.array([-2, 3, 8], np.int32),
                     n1=np.array([4, 2, 1], np.int32), N=10)),
}

CASES = [(call, name) for call, (_, make) in CALLS.items()
         for name, v in make().items() if isinstance(v, np.ndarray)]


@pytest.mark.parametrize("carrier", ["unpickled", "from a spawn worker", "with metadata",
                                     "byte order '='"])
@pytest.mark.parametrize("call,arg", CASES, ids=[f"{c}-{a}" for c, a in CASES])
def test_equal_dtype_is_accepted_with_the_same_bits(spawn_pool, call, arg, carrier):
    run, make = CALLS[call]
    want = [bits(r) for r in run(make())]
    args = make()
    args[arg] = _carriers(spawn_pool)[carrier](args[arg])
    assert args[arg].dtype == make()[arg].dtype and args[arg].flags.c_contiguous
    # The arrays updated in place are the caller's own objects in `got`.
    got = run(args)
    for w, g in zip(want, got):
        np.testing.assert_array_equal(bits(g), w)
