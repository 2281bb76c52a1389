"""Throughput beside busy processes: the demo's pipeline and small calls, idle and next to CPU hogs.

    make bench-busy                                   # B = 64 and 256, 3 rounds
    .venv/bin/python bench/busy.py --rows 64 --rounds 2 --passes 5
    .venv/bin/python bench/busy.py --quick            # a check that it runs (a minute or so)

A user's machine is rarely idle.  This runs the pipeline of examples/pipeline.py
(every stage, from blend_project to assemble_imr64) at the default thread count
and at one thread, each in a fresh process, while 0, 1 and as many busy
processes as the CPUs this process may use run beside it (single-threaded
`while True: pass` loops that it starts and stops itself).  The configurations
alternate within each round; a case's figure is its best pass over the rounds,
in waveforms per second, with its ratio to the same thread count on the idle
machine and to one thread under the same load.

The same processes then time small calls under each load (bench/busy_calls.py):
the pipeline at B = 1, swsh_weights64 at B = 64, pn4_weights_batch at B = 16,
N = 2 000, BatchEvaluator64.evaluate and scatter64 on the main thread and from
worker threads, and the one-shot evaluate_batch beside set_coefficients +
evaluate on a kept evaluator.  Their figure is the median time per call over
every round, with the ratio of the default thread count's time to one thread's.
Results go to bench/results/ as JSON.
"""
import argparse
import json
import os
import pathlib
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_PROC_BIND", "false")
here = pathlib.Path(__file__).resolve().parent
root = here.parent

BUSY = "while True: pass"
LIMITS = {"rows": 1024, "rounds": 100, "passes": 1000, "calls": 10_000}
LOADS_PER_CPU = 4
SIZES = ("sizes: BatchEvaluator64.evaluate 64 x 3 pieces x 48 elements x order 16 at 16 000 shared "
         "samples;\nscatter64 (64, 3, 16 000) onto N = 16 000; evaluate_batch (B, 3, 48, 16) at (B, 176) "
         "per-row samples,\nbeside set_coefficients + evaluate on a kept evaluator; swsh_weights64 "
         "six modes")


def _cpus():
    return len(os.sched_getaffinity(0))


def _models(pipeline, sizes, cache):
    """Config and model of each batch size, built once per run (a pickle in `cache`)."""
    models = {}
    for b in sizes:
        cfg = pipeline.Config(rows=b)
        path = pathlib.Path(cache) / f"model-{b}.pickle"
        if path.exists():
            models[b] = (cfg, pickle.loads(path.read_bytes()))
        else:
            model = pipeline.build_model(cfg, pipeline.parameter_points(cfg))
            path.write_bytes(pickle.dumps(model))
            models[b] = (cfg, model)
    return models


def _pipeline_rows(pipeline, models, passes, load):
    out = []
    for b, (cfg, model) in models.items():
        res = pipeline.run_pipeline(cfg, model, log=False)  # warm-up: pools, pages
        best = float("inf")
        for _ in range(passes):
            t0 = time.perf_counter()
            pipeline.run_pipeline(cfg, model, t_grid=res.t_grid, log=False)
            best = min(best, time.perf_counter() - t0)
        out.append({"load": load, "rows": b, "seconds": best})
    return out


def _child(args):
    """One process at one thread count: every load level, batch size and small call."""
    sys.path.insert(0, str(root / "examples"))
    import busy_calls
    import pipeline  # noqa: E402  (imports radiredide: the thread count is fixed here)

    models = _models(pipeline, sorted(set(args.rows) | {1}), args.cache)
    one_cfg, one_model = models[1]
    grid = pipeline.run_pipeline(one_cfg, one_model, log=False).t_grid
    small = busy_calls.cases(pipeline.rr,
                             lambda: pipeline.run_pipeline(one_cfg, one_model, t_grid=grid, log=False),
                             args.calls)
    big = {b: models[b] for b in args.rows}
    out = {"pipeline": [], "calls": []}
    for load in args.loads:
        hogs = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(load)]
        try:
            time.sleep(0.3)
            out["pipeline"] += _pipeline_rows(pipeline, big, args.passes, load)
            for name, fn, how, n in small:
                out["calls"].append({"load": load, "case": name, "seconds": how(fn, n)})
        finally:
            for h in hogs:
                h.kill()
            for h in hogs:
                h.wait()
    json.dump(out, sys.stdout)
    return 0


def _run_child(threads, args, cache, loads):
    env = dict(os.environ)
    if threads is not None:
        env["KOKKOS_NUM_THREADS"] = str(threads)
    cmd = [sys.executable, __file__, "--child", "--cache", cache, "--passes", str(args.passes),
           "--calls", str(args.calls), "--rows", *map(str, args.rows), "--loads", *map(str, loads)]
    out = subprocess.run(cmd, env=env, check=False, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"bench-busy: the child at {threads or 'default'} thread(s) failed")
    return json.loads(out.stdout)


def _default_threads():
    for var in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"):
        value = os.environ.get(var, "").split(",")[0].strip()
        if value.isdigit() and int(value) > 0:
            return int(value)
    return _cpus()


def _count(name, least=1):
    """An argparse type: a whole number from `least` to LIMITS[name]."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        top = LIMITS[name]
        if not least <= value <= top:
            raise argparse.ArgumentTypeError(f"must be from {least} to {top}, not {value}")
        return value
    return parse


def _load_count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    top = LOADS_PER_CPU * _cpus()
    if not 0 <= value <= top:
        raise argparse.ArgumentTypeError(
            f"must be from 0 to {top} ({LOADS_PER_CPU} per CPU), not {value}")
    return value


def _parser():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=_count("rows"), nargs="+", default=None,
                   help=f"batch sizes of the pipeline rows, 1 to {LIMITS['rows']} (default 64 256)")
    p.add_argument("--rounds", type=_count("rounds"), default=None,
                   help="alternating rounds (default 3)")
    p.add_argument("--passes", type=_count("passes"), default=None,
                   help="timed pipeline passes per case and round (default 5)")
    p.add_argument("--calls", type=_count("calls"), default=None,
                   help="timed small calls per case and round; the costlier cases take a quarter "
                        "(default 200)")
    p.add_argument("--loads", type=_load_count, nargs="+", default=None,
                   help="numbers of busy processes (default: 0, 1 and one per CPU); without 0 the "
                        "'vs idle' column stays empty")
    p.add_argument("--quick", action="store_true",
                   help="a check that it runs: B = 64, 1 round, 2 passes, 20 calls (each unless given)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--cache", help=argparse.SUPPRESS)
    return p


def _settings(args, cpus):
    """Fill in the defaults (the --quick ones where asked) and the load list."""
    full = {"rows": [64, 256], "rounds": 3, "passes": 5, "calls": 200}
    quick = {"rows": [64], "rounds": 1, "passes": 2, "calls": 20}
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.rows = list(dict.fromkeys(args.rows))
    loads = args.loads if args.loads is not None else [0, 1, cpus]
    args.loads = list(dict.fromkeys(loads))
    return args


def _alternate(args, default):
    """Every round runs each thread count once, swapping their order and reversing the
    loads every round.  Pipeline rows keep their best pass, small calls every time."""
    best, calls = {}, {}
    counts = [None] if default == 1 else [None, 1]
    with tempfile.TemporaryDirectory() as cache:
        for r in range(args.rounds):
            order = counts if r % 2 == 0 else counts[::-1]
            round_loads = args.loads if r % 2 == 0 else args.loads[::-1]
            for t in order:
                print(f"[bench-busy] round {r + 1}/{args.rounds}, {t or default} thread(s)", flush=True)
                got = _run_child(t, args, cache, round_loads)
                for row in got["pipeline"]:
                    key = (t or default, row["load"], row["rows"])
                    best[key] = min(best.get(key, float("inf")), row["seconds"])
                for row in got["calls"]:
                    calls.setdefault((t or default, row["load"], row["case"]), []).extend(row["seconds"])
    return best, calls


def _pipeline_table(args, best, counts, default):
    head = f"{'busy':>5} {'B':>5} " + " ".join(f"{f'{t} thr wf/s':>12} {'vs idle':>8}" for t in counts)
    head += f" {'vs 1 thr':>9}" if len(counts) > 1 else ""
    print("\n" + head + "\n" + "-" * len(head))
    rows = []
    for load in args.loads:
        for b in args.rows:
            line = f"{load:>5} {b:>5} "
            rate = {t: b / best[(t, load, b)] for t in counts}
            for t in counts:
                idle = (t, 0, b)
                vs_idle = f"{rate[t] * best[idle] / b:>7.0%}" if idle in best else f"{'-':>7}"
                line += f"{rate[t]:>12,.0f} {vs_idle} "
            if len(counts) > 1:
                line += f"{rate[default] / rate[1]:>8.2f}x"
            print(line)
            rows.append({"load": load, "rows": b, **{f"wf_per_s_{t}": rate[t] for t in counts}})
    print("\nwf/s: waveforms per second, best pass; vs idle: against the same thread count with no "
          "busy process; vs 1 thr: default thread count against one thread under the same load")
    return rows


def _us(seconds):
    us = 1e6 * seconds
    return f"{us:>8.1f}" if us < 1000 else f"{us:>8,.0f}"


def _calls_table(args, calls, counts, default):
    cases = list(dict.fromkeys(case for (_, _, case) in calls))
    width = max(len(c) for c in cases)
    cols = [f"{f'1 thr':>8}", f"{f'{default} thr':>8}", f"{'ratio':>6}"] if len(counts) > 1 \
        else [f"{f'{default} thr':>8}"]
    group = " ".join(cols)
    top = f"{'':<{width}} " + " ".join(f"{f'busy {load}':^{len(group)}}" for load in args.loads)
    head = f"{'small call (median us per call)':<{width}} " + " ".join(group for _ in args.loads)
    print("\n" + top.rstrip() + "\n" + head + "\n" + "-" * len(head))
    rows = []
    for case in cases:
        line = f"{case:<{width}} "
        for load in args.loads:
            med = {t: statistics.median(calls[(t, load, case)]) for t in counts}
            if len(counts) > 1:
                ratio = med[default] / med[1]
                line += f"{_us(med[1])} {_us(med[default])} {ratio:>5.2f}x "
            else:
                line += f"{_us(med[default])} "
            rows.append({"case": case, "load": load, **{f"us_{t}": 1e6 * med[t] for t in counts}})
        print(line.rstrip())
    print(f"\n{SIZES}\nus: median time per call over every round, {args.calls} calls per case and "
          f"round ({max(1, args.calls // 4)} for the demo, the evaluator, scatter64 and evaluate_batch)"
          + ("; ratio: the default thread count's time over one thread's (at most 1.15x: within 15 % "
             "of one thread)" if len(counts) > 1 else ""))
    return rows


def main(argv):
    p = _parser()
    args = _settings(p.parse_args(argv[1:]), _cpus())
    cpus = _cpus()
    if args.child:
        return _child(args)
    default = _default_threads()
    print(f"bench-busy: {cpus} CPUs available to this process; default thread count {default}; "
          f"busy processes {args.loads}; B = {args.rows}; best of {args.passes} passes x {args.rounds} "
          f"rounds; small calls: median of {args.calls} calls x {args.rounds} rounds", flush=True)
    best, calls = _alternate(args, default)
    counts = [default] if default == 1 else [default, 1]
    rows = _pipeline_table(args, best, counts, default)
    small = _calls_table(args, calls, counts, default)
    outdir = here / "results"
    outdir.mkdir(exist_ok=True)
    path = outdir / f"busy-{time.strftime('%Y%m%dT%H%M%S')}.json"
    path.write_text(json.dumps({"cpus": cpus, "default_threads": default, "loads": args.loads,
                                "rounds": args.rounds, "passes": args.passes, "calls": args.calls,
                                "rows": rows, "small_calls": small}, indent=2))
    print(f"wrote {path.relative_to(root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
