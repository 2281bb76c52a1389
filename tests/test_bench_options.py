"""The demo and the benchmark drivers refuse bad options before any work (a usage
line, the reason, exit status 2) or apply them, the demo's memory check takes the
process's limits, and the benchmarks' hardware bound picks the bandwidth of the
call's working set."""
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import uuid

import numpy as np
import pytest
from support import UNDER_ASAN

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import harness  # noqa: E402

PIPELINE = ROOT / "examples" / "pipeline.py"
DEMO = ROOT / "examples" / "demo.py"
BUSY = ROOT / "bench" / "busy.py"
BUSY_CALLS = ROOT / "bench" / "busy_calls.py"
RUN = ROOT / "bench" / "run.py"

REFUSALS = [
    # (script, arguments, what the error line says)
    (PIPELINE, ["--dt", "0.001"], "the run would need about"),
    (PIPELINE, ["--dt", "1e-6"], "the run would need about"),
    (PIPELINE, ["--dt", "1e-300"], "the run would need more than 1e308 bytes"),
    (PIPELINE, ["--rows", "100000000"], "arguments --rows 100000000 and --dt 2: the run would need"),
    (PIPELINE, ["--dt", "1e300"], "argument --dt: 1e+300 M is too coarse to show the waveform"),
    (PIPELINE, ["--dt", "3"], "two samples per cycle need dt <= 2.83 M"),
    (PIPELINE, ["--repeats", "101"], "argument --repeats: must be at most 100, not 101"),
    (PIPELINE, ["--out", str(ROOT)], f"argument --out: {ROOT} is a folder"),
    (PIPELINE, ["--out", ""], "argument --out: must name a picture file, not an empty string"),
    (PIPELINE, ["--out", str(ROOT / "no-such-folder" / "w.png")], "folder " + str(ROOT / "no-such-folder")
     + " does not exist"),
    (PIPELINE, ["--out", str(ROOT / "README.md" / "w.png")], "is not a folder"),
    (PIPELINE, ["--out", str(ROOT / "w.xyz")], "needs a suffix matplotlib can write: .eps"),
    (PIPELINE, ["--out", str(ROOT / "w")], "needs a suffix matplotlib can write"),
    # Folders where no file can be made, whatever their permission bits say to root.
    (PIPELINE, ["--out", "/proc/w.png"], "argument --out: no file can be made in folder /proc"),
    (PIPELINE, ["--out", "/proc/self/w.png"], "argument --out: no file can be made in folder /proc/self"),
    (PIPELINE, ["--out", "/sys/w.png"], "argument --out: no file can be made in folder /sys"),
    (DEMO, ["--rows", "8"], "unrecognized arguments: --rows 8"),
    (PIPELINE, ["--json", str(ROOT)], f"argument --json: {ROOT} is a folder"),
    (PIPELINE, ["--json", ""], "argument --json: must name a file, not an empty string"),
    (PIPELINE, ["--json", str(ROOT / "no-such-folder" / "t.json")], "argument --json: folder "
     + str(ROOT / "no-such-folder") + " does not exist"),
    (BUSY, ["--rounds", "0"], "argument --rounds: must be from 1 to 100, not 0"),
    (BUSY, ["--passes", "0"], "argument --passes: must be from 1 to 1000, not 0"),
    (BUSY, ["--rows", "0"], "argument --rows: must be from 1 to 1024, not 0"),
    (BUSY, ["--calls", "0"], "argument --calls: must be from 1 to 10000, not 0"),
    (BUSY, ["--loads", "-1"], "argument --loads: must be from 0 to"),
    (BUSY, ["--rows", "x"], "argument --rows: not a whole number: 'x'"),
    (BUSY, ["--cold-rows", "1025"], "argument --cold-rows: must be from 1 to 1024, not 1025"),
    (BUSY, ["--callers", "65"], "argument --callers: must be from 1 to 64, not 65"),
    (BUSY, ["--callers", "0"], "argument --callers: must be from 1 to 64, not 0"),
    (BUSY, ["--only", "warm", "hot"], "argument --only: invalid choice: 'hot'"),
    (BUSY_CALLS, [], "this is a library of bench/busy.py, not a program"),
    (BUSY_CALLS, ["--help"], "this is a library of bench/busy.py, not a program"),
    (RUN, ["--rounds", "-1"], "argument --rounds: must be from 0 to 100, not -1"),
    (RUN, ["--threads", "0"], "argument --threads: each count must be from 1 to"),
    (RUN, ["--threads", "1,a"], "argument --threads: not whole numbers separated by commas"),
    (RUN, ["nope"], "unknown benchmark(s) ['nope']"),
]


def test_bad_options_are_refused_before_any_work():
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="1")
    for script, args, message in REFUSALS:
        out = subprocess.run([sys.executable, str(script), *args], env=env, capture_output=True,
                             text=True, timeout=60)
        case = (script.name, args, out.stderr[-400:])
        assert out.returncode == 2 and out.stdout == "", case
        assert out.stderr.startswith(f"usage: {script.name} "), case
        last = out.stderr.splitlines()[-1]
        assert last.startswith(f"{script.name}: error: ") and message in last, case
        assert "Traceback" not in out.stderr, case
    assert not (ROOT / "no-such-folder").exists() and not (ROOT / "w.png").exists()


def test_busy_help_gives_every_limit():
    out = subprocess.run([sys.executable, str(BUSY), "--help"], capture_output=True, text=True,
                         timeout=60)
    text = " ".join(out.stdout.split())
    assert out.returncode == 0 and out.stderr == ""
    for option, limits in (("--rounds", "1 to 100"), ("--passes", "1 to 1000"), ("--calls", "1 to 10000"),
                           ("--loads", "0 to 4 per CPU"), ("--rows", "1 to 1024"),
                           ("--cold-rows", "1 to 1024"), ("--callers", "1 to 64")):
        assert limits in text.split(f" {option} ")[-1].split(" --")[0], option


def _bench_env(**extra):
    # Two threads: the default differs from one, so the rows that compare them run.
    return dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="2", **extra)


def _processes_with(token):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if token.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


# busy.py as a terminal starts it, with Python's Ctrl-C handler, even where this test runs
# with SIGINT ignored (in a background job of a shell without job control, whose processes
# inherit that, and so would run all their rounds through the test's Ctrl-C).
_WITH_CTRL_C = ("import runpy, signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
                "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")


def test_busy_ctrl_c_stops_the_busy_processes_with_one_line():
    """Ctrl-C (SIGINT to the whole process group) while busy processes and a demo run:
    one line on stderr, status 130, and no process of the run left behind."""
    token = uuid.uuid4().hex
    proc = subprocess.Popen([sys.executable, "-c", _WITH_CTRL_C, str(BUSY), "--only", "cold", "--cold-rows", "1",
                             "--loads", "2", "--rounds", "50"], env=_bench_env(BUSY_TEST_TOKEN=token), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        line = proc.stdout.readline()
        while line and not line.startswith("[bench-busy] round 1/50, busy 2"):
            line = proc.stdout.readline()
        assert line, proc.stderr.read()
        assert len(_processes_with(token)) >= 3          # busy.py and its two busy processes
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130
    assert err == "bench-busy: interrupted; the busy processes are stopped\n"
    assert _processes_with(token) == []


def test_busy_fresh_rows_print_their_tables_and_targets():
    """A small run of the cold and mixed rows: their tables, the targets, and a closing
    note that agrees with the JSON's list of missed rows."""
    out = subprocess.run([sys.executable, str(BUSY), "--only", "cold", "mixed", "--cold-rows", "1",
                          "--loads", "0", "--rounds", "1", "--calls", "5"], env=_bench_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for title in ("cold: the demo as run", "whole pass (wf/s)", "mixed work: imr_join_grad",
                  "targets: a stage at most 1.15x", "targets: costly calls mixed at most 1.25x"):
        assert title in text, title
    path = ROOT / next(w for w in text.split() if w.startswith("bench/results/busy-"))
    result = json.loads(path.read_text())
    path.unlink()
    assert [row["stage"] for row in result["cold"]][-1] == "whole pass (wf/s)"
    missed = result["missed"]
    assert sum(row["missed"] for row in result["cold"]) == sum(m.startswith("cold") for m in missed)
    if missed:
        assert f"{len(missed)} row(s) missed their target:" in text
    else:
        assert text.rstrip().endswith("every row met its target")


def test_demo_memory_estimate_covers_the_run():
    """The refusal's estimate is no smaller than the pipeline's own grid and arrays:
    the longest span covers every row's grid, and the per-sample bytes cover the two
    passes' (B, N) arrays."""
    sys.path.insert(0, str(ROOT / "examples"))
    import pipeline

    cfg = pipeline.Config(rows=3, x_low=0.07, dt=8.0, n_per_orbit=16, E=16, E_mr=32)
    res = pipeline.run_pipeline(cfg, pipeline.build_model(cfg, pipeline.parameter_points(cfg)), log=False)
    assert res.t_grid.size <= pipeline.longest_span(cfg) / cfg.dt + 2
    # The grid-sized arrays a pass keeps (t_geo, the packed times, the packed and the
    # scattered modes, h+ and hx), twice over: the kept result and the pass being timed.
    B, N = cfg.rows, res.t_grid.size
    args = {row["stage"].split(" ")[0]: row["args"] for row in res.stages.rows}
    kept = [args["span_pack64"][0], args["evaluate_hybrid_batch"][-1], args["scatterc64"][0],
            args["assemble_imr64"][0], res.hp, res.hc]
    per_sample = sum(a.nbytes for a in kept) / (B * N)
    assert 2 * per_sample <= pipeline.sample_bytes(len(pipeline.MODES))
    omega, lm, _ = pipeline.fastest_ringdown(pipeline.Config())
    assert lm == (3, 3) and math.pi / omega == pytest.approx(2.83, abs=0.01)


@pytest.mark.skipif(UNDER_ASAN,
                    reason="the address sanitizer's shadow memory does not fit under ulimit -v")
def test_demo_memory_check_takes_the_address_space_limit():
    """Under `ulimit -v` the run is measured against what the limit leaves, not
    against the machine's memory."""
    import resource

    limit = 4 << 30
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, str(PIPELINE), "--rows", "2000", "--no-plot"], env=env,
                         capture_output=True, text=True, timeout=120,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert out.returncode == 2 and out.stdout == "", out.stderr[-400:]
    last = out.stderr.splitlines()[-1]
    assert "the run would need about" in last, last
    sys.path.insert(0, str(ROOT / "examples"))
    import pipeline

    if pipeline._meminfo_available() > limit:
        assert last.endswith("of address space the process may still map (ulimit -v)"), last


CGROUPS = [
    # (/proc/self/cgroup, {file under the cgroup root: content}, bytes left)
    ("0::/a/b\n", {"a/b/memory.max": "max\n", "a/memory.max": "1000000\n", "a/memory.current": "250000\n",
                   "memory.max": "5000000\n"}, 750000.0),
    ("0::/a/b\n", {"a/b/memory.max": "max\n", "a/memory.max": "max\n"}, None),
    ("0::/\n", {}, None),
    # A group over its limit has nothing left.
    ("0::/a\n", {"a/memory.max": "100\n", "a/memory.current": "300\n"}, 0.0),
    # cgroup v1's memory controller; its "no limit" is a number near 2^63.
    ("4:memory:/x\n1:cpu:/\n", {"memory/x/memory.limit_in_bytes": "9223372036854771712\n",
                                 "memory/memory.limit_in_bytes": "2000\n",
                                 "memory/memory.usage_in_bytes": "500\n"}, 1500.0),
    ("4:memory:/x\n", {"memory/x/memory.limit_in_bytes": "9223372036854771712\n"}, None),
]


@pytest.mark.parametrize("membership, files, left", CGROUPS)
def test_demo_memory_check_takes_the_control_groups_limit(tmp_path, membership, files, left):
    sys.path.insert(0, str(ROOT / "examples"))
    import pipeline

    (tmp_path / "cgroup").write_text(membership)
    for name, text in files.items():
        (tmp_path / "fs" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "fs" / name).write_text(text)
    assert pipeline._cgroup_memory_left(tmp_path / "cgroup", tmp_path / "fs") == left


def test_demo_help_says_what_it_prints():
    out = subprocess.run([sys.executable, str(DEMO), "--help"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == ""
    assert out.stdout.startswith("usage: demo.py ") and "It runs no stage" in out.stdout


def _fake_bench(monkeypatch, functions):
    """bench/run.py with a benchmark module of instant cases in place of bench_glue,
    no machine probe and no result file."""
    import types

    import run

    fake = types.ModuleType("bench_glue")
    fake.cases = lambda: [harness.Case(f, "n=1", lambda: None, lambda: None, repeats=1) for f in functions]
    monkeypatch.setitem(sys.modules, "bench_glue", fake)
    monkeypatch.setattr(run, "machine", lambda: {"bandwidth": [], "libm_ns": {}})
    monkeypatch.setattr(run, "_write", lambda doc, suffix: run.here / "results" / f"x-{suffix}.json")
    return run


def test_run_prints_each_row_once_and_progress_on_stderr(monkeypatch, capsys):
    run = _fake_bench(monkeypatch, ["fake_one", "fake_two"])
    assert run.main(["run.py", "glue"]) == 0
    out, err = capsys.readouterr()
    for f in ("fake_one", "fake_two"):
        assert out.count(f) == 1 and err.count(f) == 1, (out, err)
    assert "[bench]" not in out and all(ln.startswith("[bench]") for ln in err.splitlines())


def test_run_threads_apply_without_rounds(monkeypatch, capsys):
    """--threads alone is one round: a fresh process at each count, NumPy timed."""
    import json

    run = _fake_bench(monkeypatch, ["fake_one"])
    children = []

    def child(cmd, env, **kwargs):
        children.append((env["KOKKOS_NUM_THREADS"], env["OMP_NUM_THREADS"], cmd[2:]))
        monkeypatch.setenv("KOKKOS_NUM_THREADS", env["KOKKOS_NUM_THREADS"])
        meta, rows, failed = run.run_once(["glue"], quiet=True)
        return subprocess.CompletedProcess(cmd, 0, json.dumps({"meta": meta, "rows": rows, "failed": failed}))

    monkeypatch.setattr(run.subprocess, "run", child)
    assert run.main(["run.py", "--threads", "1,3", "glue"]) == 0
    assert children == [("1", "1", ["--child", "glue"]), ("3", "3", ["--child", "glue"])]
    out, err = capsys.readouterr()
    assert "1 thread(s): one run;" in out and "3 thread(s): one run;" in out
    assert out.count("fake_one") == 2 and "[bench]" not in out
    assert "[bench] round 1/1, 3 thread(s)" in err


LEVELS = [[16 << 10, 400e9], [1 << 20, 200e9], [16 << 20, 60e9], [64 << 20, 30e9]]


@pytest.mark.parametrize("working_set, nthreads, rate", [
    (8 << 10, 1, 400e9),            # below every rung: the fastest rate
    (2 << 20, 1, 200e9),            # between rungs: the largest rung no larger
    (2 << 20, 4, 400e9),            # per thread 512 KiB
    (1 << 30, 1, 30e9),             # above every rung: the largest
    (1 << 30, 8, 30e9),
    (64 << 20, 2, 60e9),
])
def test_bandwidth_is_that_of_the_working_set(working_set, nthreads, rate):
    assert harness.bandwidth_for(working_set, LEVELS, nthreads) == rate


def test_bound_is_the_larger_of_bytes_and_libm():
    m = {"bandwidth": LEVELS, "libm_ns": {"exp": 4.0}}
    # 1 GB in and out, working set half of it at 2 threads: the 64 MiB rung.
    t, kind = harness.bound_seconds(harness.Bound(bytes=1e9, calls={"exp": 1e6}), m, 2)
    assert (t, kind) == (1e9 / 30e9, "bytes")
    t, kind = harness.bound_seconds(harness.Bound(bytes=1e3, calls={"exp": 1e9}), m, 2)
    assert (t, kind) == pytest.approx((1e9 * 4e-9 / 2, "libm"))
    # A known working set larger than half the bytes takes its own rung.
    t, _ = harness.bound_seconds(harness.Bound(bytes=40 << 20, footprint=40 << 20), m, 1)
    assert t == (40 << 20) / 60e9
    assert math.isnan(harness.bound_seconds(harness.Bound(bytes=1.0), {"bandwidth": [], "libm_ns": {}}, 1)[0])


def test_extras32_reference_is_the_module_rounded():
    """The NumPy column of swsph_extras32 computes what the module does, to the bit."""
    import bench_swsph
    import radiredide as rr

    e = bench_swsph.extras_problem(B=16)
    for got, ref in zip(rr.swsph_extras32(*e), bench_swsph.np_extras32(*e)):
        assert got.dtype == ref.dtype and got.shape == ref.shape
        assert np.array_equal(got.view(np.uint32 if got.dtype == np.float32 else np.uint64),
                              ref.view(np.uint32 if ref.dtype == np.float32 else np.uint64))
