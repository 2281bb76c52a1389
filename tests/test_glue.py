"""Glue registration: 24 names in three passes, aliases and twins."""
import re

import numpy as np
import pytest

import radiredide as rr
from support import run_python

BASE = ["fmin_starts64", "span_pack64", "scatter64", "scatter32", "scatterc64", "scatterc32",
        "scatterb", "grid_bounds64"]
ARGS = {
    "fmin_starts64": ["C_tau", "C_x", "kidx", "V", "f_min_geo"],
    "span_pack64": ["t_geo", "tau0", "mr_lo", "mr_hi", "b0", "tol"],
    "grid_bounds64": ["tau_start", "msec", "tc", "mr_hi", "t_first", "t_last", "check"],
    **{n: ["rows_pack", "n0", "n1", "N"] for n in BASE if n.startswith("scatter")},
}
DOCS = {
    "fmin_starts64": "f_min -> tau start solve for a whole batch: the (tau, x) stencil "
                     "contractions, the x^1.5/pi frequency and the per-row np.interp inversion. "
                     "Returns (starts, f22_first, low_flag); the reach violation is DEFERRED (a "
                     "flag, not a mid-pipeline stall).",
    "span_pack64": "In-span packing plan + gather + clip + blend-start reduction + merger-ringdown "
                   "tail, in one call. Returns (tg_pack, t_eval, tail, n0, n1, i0); J and i0 are "
                   "reduced on-device and returned only as allocation sizes.",
    "grid_bounds64": "Shared-grid bounds + the DEFERRED window-violation check, as one reduction "
                     "at the point where the grid length already forces a sync. Returns "
                     "(t_lo_min, t_hi_max, bad_lo, bad_hi).",
    "scatterb": "Scatter packed rows (B, L, J) into zeros (B, L, N).",
}


def test_three_passes_in_module_order():
    names = [n for n in vars(rr) if not n.startswith("__")]
    start = names.index("fmin_starts64")
    expect = BASE + [n + "_host" for n in BASE] + [n + "_serial" for n in BASE]
    assert names[start:start + 24] == expect
    assert names[start + 24] == "residency_begin"
    if "anchor_contract64_device" in names:
        assert names[start - 1] == "anchor_contract64_device"


@pytest.mark.parametrize("name", BASE)
def test_alias_twin_names_docs_signatures(name):
    fn, host, serial = getattr(rr, name), getattr(rr, name + "_host"), getattr(rr, name + "_serial")
    assert host is fn
    assert fn.__name__ == name and serial.__name__ == name + "_serial"
    assert serial is not fn
    for f, fname in ((fn, name), (serial, name + "_serial")):
        head, _, doc = f.__doc__.partition("\n")
        assert head.startswith(fname + "(")
        params = re.findall(r"[(,] ?(\w+): ", head)
        assert params == ARGS[name]
        assert doc.strip() == DOCS.get(name, "")


def test_keyword_calls_and_no_defaults():
    rows = np.arange(6.0).reshape(1, 2, 3)
    n0, n1 = np.array([1], np.int32), np.array([3], np.int32)
    by_kw = rr.scatter64(N=5, n1=n1, n0=n0, rows_pack=rows)
    np.testing.assert_array_equal(by_kw, rr.scatter64(rows, n0, n1, 5))
    with pytest.raises(TypeError):
        rr.scatter64(rows, n0, n1)
    with pytest.raises(TypeError):
        rr.grid_bounds64(np.zeros(1), np.zeros(1), np.zeros(1), 0.0, 0.0, 0.0)
    # Array-likes are converted; unconvertible arguments fail in the binding layer.
    assert rr.grid_bounds64([1.0], [2], [0.5], 1, 0, 10, True) == (2.5, 2.5, -1, -1)
    with pytest.raises(TypeError):
        rr.grid_bounds64(["x"], [2.0], [0.5], 1.0, 0.0, 10.0, True)
    with pytest.raises(TypeError):
        rr.span_pack64(np.zeros((1, 2)), np.zeros(1), "a", 1.0, 1.0, 0.0)


def test_calls_after_finalize_raise_runtime_error():
    code = """
    import numpy as np, radiredide as rr
    assert rr.finalize_kokkos()
    z, i = np.zeros(2), np.zeros(2, np.int32)
    calls = [
        lambda: rr.fmin_starts64(np.zeros((2, 1, 1)), np.zeros((2, 1, 1)), i, np.zeros((2, 1)), z),
        lambda: rr.span_pack64(np.zeros((2, 3)), z, 0.0, 1.0, 0.5, 0.0),
        lambda: rr.scatter64_serial(np.zeros((2, 1, 3)), i, i, 4),
        lambda: rr.scatterb(np.zeros((2, 1, 3), np.uint8), i, i, 4),
        lambda: rr.grid_bounds64(z, z, z, 1.0, 0.0, 1.0, True),
    ]
    for call in calls:
        try:
            call()
        except RuntimeError as e:
            assert "finalize_kokkos" in str(e), e
        else:
            raise AssertionError("no error")
    # Shape errors are still reported first.
    try:
        rr.scatter64(np.zeros(3), i, i, 4)
    except ValueError as e:
        assert str(e) == "rows_pack must be collapsed to (B, L, J)"
    print("ok")
    """
    assert run_python(code).stdout.strip() == "ok"
