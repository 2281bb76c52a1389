"""Integer array arguments are never silently changed: a value that NumPy's
conversion to the declared type (int32, int64, uint8) would change -- out of
range, fractional, NaN -- raises ValueError naming the argument, while values
that convert exactly give the same bits as the declared type does.  Arrays of
values that are not numbers (records, raw bytes, dates, time spans, strings,
None) are refused the same way, whether NumPy would convert them or not, as are
arrays holding a number NumPy cannot convert (a Python int beyond 64 bits).
A list (or other object) that NumPy makes an array of is refused as that
array is, and no refusal warns on the way.  Objects that NumPy makes no array
of numbers of (a ragged list, None, a string) keep the binding layer's
TypeError.
Refusals whose exception and message are fixed (a missing axis, a read-only
array updated in place) name the argument in a note."""
import ast
import copy
import pathlib
import re
import warnings

import numpy as np
import pytest

import radiredide as rr
from hostile_cases import NOT_HOSTILE, load_bases
from support import assert_bitwise
from test_mr import join_inputs
from test_threads import fingerprint

FUNCTIONS, METHODS = load_bases()
INTS = {np.dtype(np.int32), np.dtype(np.int64), np.dtype(np.uint8)}
STUB = ast.parse((pathlib.Path(__file__).resolve().parent.parent / "radiredide.pyi").read_text())


def _params():
    """Parameter names of every function and method, from the stub."""
    out = {}
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = [a.arg for a in node.args.args]
        elif isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    out[(node.name, f.name)] = [a.arg for a in f.args.args][1:]
    return out


PARAMS = _params()


def _int_args(args, kwargs, names):
    """(where, name, array) of every integer array among a call's arguments."""
    out = [(i, names[i], v) for i, v in enumerate(args)]
    out += [(k, k, v) for k, v in kwargs.items()]
    return [(w, n, v) for w, n, v in out
            if isinstance(v, np.ndarray) and v.dtype in INTS and v.size]


def _with(args, kwargs, where, value):
    args, kwargs = list(args), dict(kwargs)
    if isinstance(where, int):
        args[where] = value
    else:
        kwargs[where] = value
    return args, kwargs


def _out_of_range(a):
    """The values of `a` in a wider type, with its first element just out of range."""
    wide = a.astype({np.dtype(np.uint8): np.int16, np.dtype(np.int32): np.int64,
                     np.dtype(np.int64): np.uint64}[a.dtype])
    wide.flat[0] = np.iinfo(a.dtype).max + 1
    return wide


def _fractional(a):
    f = a.astype(np.float64)
    f.flat[0] += 0.5
    return f


def _calls():
    """Every recorded call with an integer array argument: (id, target, history)."""
    out = []
    for name, (args, kwargs) in sorted(FUNCTIONS.items()):
        if name not in NOT_HOSTILE and _int_args(args, kwargs, PARAMS[name]):
            out.append(pytest.param(name, [(None, args, kwargs)], id=name))
    for (cls, method), hist in sorted(METHODS.items()):
        for step, (m, args, kwargs) in enumerate(hist):
            names = PARAMS[(cls, m)]
            if _int_args(args, kwargs, names):
                out.append(pytest.param(cls, hist[:step + 1], id=f"{cls}.{m}@{step}"))
    return out


def _run(target, hist, last=None):
    """Run a call history (constructor first for a class), the last entry replaced."""
    hist = copy.deepcopy(hist)
    if last is not None:
        hist[-1] = last
    if hist[0][0] is None:
        _, args, kwargs = hist[-1]
        return getattr(rr, target)(*args, **kwargs)
    obj = None
    for m, args, kwargs in hist:
        if m == "__init__":
            obj = getattr(rr, target)(*args, **kwargs)
        else:
            out = getattr(obj, m)(*args, **kwargs)
    return obj if hist[-1][0] == "__init__" else out


@pytest.mark.parametrize("target,hist", _calls())
def test_every_integer_array_argument(target, hist):
    m, args, kwargs = hist[-1]
    names = PARAMS[target] if m is None else PARAMS[(target, m)]
    want = fingerprint(_run(target, hist)) if m != "__init__" else None
    for where, name, a in _int_args(args, kwargs, names):
        for bad in (_out_of_range(a), _fractional(a)):
            with pytest.raises(ValueError) as err:
                _run(target, hist, (m,) + _with(args, kwargs, where, bad))
            assert str(err.value).startswith(f"{name}: "), str(err.value)
            assert str(err.value).endswith(f" on conversion to {a.dtype}"), str(err.value)
        if want is None:
            continue
        exact = [a.astype(np.float64), a[::-1].copy()[::-1]]   # whole floats; strided
        if a.dtype != np.int64:
            exact.append(a.astype(np.int64))
        for ok in exact:
            assert fingerprint(_run(target, hist, (m,) + _with(args, kwargs, where, ok))) == want


def _scatter(n0, **kw):
    rows = np.arange(24.0).reshape(3, 2, 4)
    return rr.scatter64(rows, n0, kw.get("n1", np.array([4, 5, 6], np.int32)), 10)


def _weights(ells):
    return rr.swsh_weights64(ells, np.array([2, -1], np.int32), np.array([0.3, 1.1]),
                             np.array([0.2, 0.5]))


def _mixing(blocks):
    ev = rr.BatchEvaluator64(np.linspace(0.0, 1.0, 3), np.zeros(2, np.int32), 1.0)
    ev.set_mixing(np.ones((1, 2, 2, 2), complex), blocks=blocks)


@pytest.mark.parametrize("call,value,message", [
    (_scatter, np.array([2**32 + 1, 0, 1]),
     "n0: 4294967297 at index 0 changes to 1 on conversion to int32"),
    (_scatter, np.array([0.0, 4.7, 1.0]), "n0: 4.7 at index 1 changes to 4 on conversion to int32"),
    (_scatter, np.array([0, -2**31 - 1, 1]),
     "n0: -2147483649 at index 1 changes to 2147483647 on conversion to int32"),
    (_scatter, np.array([0, 1, 2**64 - 1], np.uint64),
     "n0: 18446744073709551615 at index 2 changes to -1 on conversion to int32"),
    (_scatter, np.array([0, 1, 2 + 1j]), "n0: (2+1j) at index 2 changes to 2 on conversion to int32"),
    (_weights, np.array([2 + 2**32, 3]), "ells: 4294967298 at index 0 changes to 2 on conversion to int32"),
    (_mixing, np.array([[0, 1], [2**31, 3]]),
     "blocks: 2147483648 at index (1, 0) changes to -2147483648 on conversion to int32"),
])
def test_changed_values_are_refused_by_name(call, value, message):
    with warnings.catch_warnings(action="error"):          # NumPy's cast warns of nothing
        with pytest.raises(ValueError) as err:
            call(value)
    assert str(err.value) == message


def test_nan_is_refused():
    with warnings.catch_warnings(action="error"):          # not "invalid value in cast"
        with pytest.raises(ValueError, match=r"^n0: nan at index 0 changes to -?\d+ on conversion"):
            _scatter(np.array([np.nan, 0.0, 1.0]))


# A list that NumPy makes an array of is that array: the same refusal, by
# name, whatever the list holds, and no warning on the way (under -W error a
# warning would be the refusal).
@pytest.mark.parametrize("call,values,message", [
    (_scatter, [0, 2**40, 1], "n0: 1099511627776 at index 1 changes to 0 on conversion to int32"),
    (_scatter, [0, float("nan"), 1], None),
    (_scatter, [0, -float("inf"), 1], None),
    (_scatter, [0, 1j, 1], "n0: 1j at index 1 changes to 0 on conversion to int32"),
    (_scatter, [0, 2**70, 1], "n0: 1180591620717411303424 at index 1 does not convert to int32"),
    (_scatter, [0, 0.5, 1], "n0: 0.5 at index 1 changes to 0 on conversion to int32"),
    (_scatter, [0, None, 1],
     "n0: None at index 1 is a NoneType, not a number, so it is not converted to int32"),
    (_scatter, ["a", "b", "c"],
     "n0: dtype <U1 holds strings, not numbers, so it is not converted to int32"),
    (_weights, (2**33, 3), "ells: 8589934592 at index 0 changes to 0 on conversion to int32"),
    (_mixing, [[0, 1], [2, 2**31]],
     "blocks: 2147483648 at index (1, 1) changes to -2147483648 on conversion to int32"),
])
def test_a_list_is_refused_as_its_array_is(call, values, message):
    got = []
    for value in (values, np.asarray(values)):
        with warnings.catch_warnings(action="error"):
            with pytest.raises(ValueError) as err:
                call(value)
        got.append(str(err.value))
    assert got[0] == got[1]
    if message is not None:
        assert got[0] == message
    else:                                                  # NumPy's value for NaN and -inf
        assert re.fullmatch(r"n0: -?(nan|inf) at index 1 changes to -?\d+ on conversion to int32",
                            got[0]), got[0]


def test_exact_values_keep_working():
    want = _scatter(np.array([-2, 3, 8], np.int32))
    for n0 in (np.array([-2, 3, 8]), np.array([-2.0, 3.0, 8.0]), [-2, 3, 8],
               np.array([-2, 3, 8], ">i4"), np.array([-2, 0, 3, 0, 8], np.int16)[::2],
               np.array([-2, 3, 8], object)):
        np.testing.assert_array_equal(_scatter(n0).view(np.uint64), want.view(np.uint64))
    bools = _scatter(np.array([True, False, True]), n1=np.array([4, 5, 6], np.uint8))
    np.testing.assert_array_equal(bools.view(np.uint64),
                                  _scatter(np.array([1, 0, 1], np.int32)).view(np.uint64))


NOT_NUMBERS = "not numbers, so it is not converted to int32"


# Values that NumPy converts but that are not numbers: a record's one field, a
# date's tick count (which would wrap), the digits of a string.
@pytest.mark.parametrize("call,value,message", [
    (_scatter, np.array([(0.0,), (3.5,), (1.0,)], dtype=[("a", "f8")]),
     f"n0: dtype [('a', '<f8')] holds structured records, {NOT_NUMBERS}"),
    (_scatter, np.array([1577836800000000000, 0, 1], "datetime64[ns]"),
     f"n0: dtype datetime64[ns] holds dates, {NOT_NUMBERS}"),
    (_scatter, np.array([1, 0, 2], "timedelta64[s]"),
     f"n0: dtype timedelta64[s] holds time spans, {NOT_NUMBERS}"),
    (_scatter, np.array(["0", "3", "1"]), f"n0: dtype <U1 holds strings, {NOT_NUMBERS}"),
    (_scatter, np.array([b"0", b"3", b"1"]), f"n0: dtype |S1 holds strings, {NOT_NUMBERS}"),
    (_scatter, ["0", "3", "1"], f"n0: dtype <U1 holds strings, {NOT_NUMBERS}"),
    (_scatter, np.array([0, "-2", 1], object),
     "n0: '-2' at index 1 is a str, not a number, so it is not converted to int32"),
    # ... and values that NumPy does not convert at all.
    (_scatter, np.array([(0, 0.5), (3, 1.0), (1, 0.0)], dtype=[("a", "i4"), ("b", "f8")]),
     f"n0: dtype [('a', '<i4'), ('b', '<f8')] holds structured records, {NOT_NUMBERS}"),
    (_scatter, np.zeros(3, "V4"), f"n0: dtype |V4 holds raw bytes, {NOT_NUMBERS}"),
    (_scatter, np.array(["a", "b", "c"]), f"n0: dtype <U1 holds strings, {NOT_NUMBERS}"),
    (_scatter, np.array([0, None, 1], object),
     "n0: None at index 1 is a NoneType, not a number, so it is not converted to int32"),
    (_scatter, np.array([0, 1, np.datetime64("2020-01-01")], object),
     "n0: np.datetime64('2020-01-01') at index 2 is a datetime64, not a number, so it is not "
     "converted to int32"),
    (_scatter, np.array([0, 2**70, 1], object),
     "n0: 1180591620717411303424 at index 1 does not convert to int32"),
    (_scatter, np.array([[0, 1], [2, -float("inf")]], object)[:, 1],
     "n0: -inf at index 1 does not convert to int32"),
    (_weights, np.array([None, 3], object),
     "ells: None at index 0 is a NoneType, not a number, so it is not converted to int32"),
    (_mixing, np.array([[0, 1], [2, 2**64]], object),
     "blocks: 18446744073709551616 at index (1, 1) does not convert to int32"),
    (_weights, np.array(["2", "3"]), f"ells: dtype <U1 holds strings, {NOT_NUMBERS}"),
    (_mixing, np.array([[0, 1], [2, 3]], "timedelta64[D]"),
     f"blocks: dtype timedelta64[D] holds time spans, {NOT_NUMBERS}"),
])
def test_values_that_are_not_numbers_are_refused_by_name(call, value, message):
    with pytest.raises(ValueError) as err:
        call(value)
    assert str(err.value) == message


def test_an_object_passed_twice_is_named_where_it_was_refused():
    """pybind11 converts in parameter order: the name is that of the first
    parameter whose type refused the object, not of the first that got it."""
    rows = np.full((3, 2, 4), 0.5)
    n = np.array([4, 5, 6], np.int32)
    dates = np.array([0, 1, 2], "datetime64[s]")
    changed = "0.5 at index (0, 0, 0) changes to 0 on conversion to int32"
    for run, message in [
        (lambda: rr.scatter64(rows, rows, n, 10), f"n0: {changed}"),
        (lambda: rr.scatter64(rows_pack=rows, n0=n, n1=rows, N=10), f"n1: {changed}"),
        (lambda: rr.scatter64(rows, n1=rows, n0=rows, N=10), f"n0: {changed}"),
        (lambda: rr.scatter64(rows, dates, dates, 10),
         f"n0: dtype datetime64[s] holds dates, {NOT_NUMBERS}"),
    ]:
        with pytest.raises(ValueError) as err:
            run()
        assert str(err.value) == message


# Objects that NumPy makes no array of numbers of: a ragged list, or a lone
# value that is not a number.
@pytest.mark.parametrize("n0", [[[0, 1], [2]], "n0", "3", None, object()])
def test_unconvertible_arguments_keep_their_type_error(n0):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _scatter(n0)


def _assemble(idx):
    c = np.zeros((1, 1), complex)
    z = np.zeros(1)
    rr.assemble_imr64(np.zeros((1, 1, 2), complex), idx, np.zeros((1, 1, 2), complex),
                      np.zeros(1, np.int32), 0, np.zeros((1, 2)), z, z, z, 1.0, 0.0, 1.0, c, c)


def _join(key):
    a = join_inputs(np.random.default_rng(8))
    before = {k: a[k].copy() for k in ("h", "dh")}
    a[key].flags.writeable = False
    try:
        rr.imr_join_grad(window_start=0, **a)
    finally:
        for k, v in before.items():   # refused before anything is written
            assert_bitwise(a[k], v)


# Refusals whose exception and message stay as they are name the argument in a
# note, which the traceback prints below the message.
@pytest.mark.parametrize("call,exc,message,note", [
    (lambda: _scatter(np.int32(0)), IndexError, "invalid axis: 0 (ndim = 0)", "n0"),
    (lambda: _scatter(0), IndexError, "invalid axis: 0 (ndim = 0)", "n0"),
    (lambda: _scatter(np.array([4, 5, 6], np.int32), n1=np.array(6, np.int32)), IndexError,
     "invalid axis: 0 (ndim = 0)", "n1"),
    (lambda: rr.scatterb_serial(np.zeros((2, 1, 3), np.uint8), np.zeros(2, np.int32), 3, 4),
     IndexError, "invalid axis: 0 (ndim = 0)", "n1"),
    (lambda: _assemble(np.int32(0)), IndexError, "invalid axis: 0 (ndim = 0)", "idx"),
    (lambda: _assemble(0), IndexError, "invalid axis: 0 (ndim = 0)", "idx"),
    (lambda: _join("h"), ValueError, "array is not writeable", "h"),
    (lambda: _join("dh"), ValueError, "array is not writeable", "dh"),
])
def test_fixed_refusals_name_the_argument_in_a_note(call, exc, message, note):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message
    assert err.value.__notes__ == [f"the argument {note}"]
