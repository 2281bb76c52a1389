"""Throughput beside busy processes: the demo's pipeline and small calls, idle and next to CPU hogs.

    make bench-busy                                   # every row, 3 rounds
    .venv/bin/python bench/busy.py --rows 64 --rounds 2 --passes 5 --only warm
    .venv/bin/python bench/busy.py --only cold        # the cold demo alone
    .venv/bin/python bench/busy.py --quick            # a check that it runs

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

These warmed rows show a long-running host.  Three more (bench/busy_fresh.py) take
a fresh process per case and round: the demo as a user first runs it (cold), at
B = 1, 8 and 64 under each load; imr_join_grad's costly calls alone and with cheap
calls between them (mixed); and 1, 8 and 32 Python threads calling the pipeline
together (threads).  The closing note names every row that misses its target.
Results go to bench/results/ as JSON.
"""
import argparse
import json
import os
import pathlib
import pickle
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OMP_PROC_BIND", "false")
here = pathlib.Path(__file__).resolve().parent
root = here.parent
sys.path.insert(0, str(here))
import busy_calls  # noqa: E402  (NumPy only: the module is imported by the children)
import busy_fresh  # noqa: E402

LIMITS = {"rows": 1024, "rounds": 100, "passes": 1000, "calls": 10_000, "callers": 64}
LOADS_PER_CPU = 4
PARTS = ("warm", "cold", "mixed", "threads")
# Timed pipeline passes of the calling-threads row, shared among the callers (at least
# one each), and the small calls' target: the default thread count's time at most
# CALL_RATIO times one thread's.
CALLER_PASSES, CALLER_PASSES_QUICK = 32, 8
CALL_RATIO = 1.15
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


def _progress(text, child=False):
    print(f"[bench-busy] {text}", file=sys.stderr if child else sys.stdout, flush=True)


def _child(args):
    """One process at one thread count: the warmed rows (every load level, batch size
    and small call), a mixed-work case, or the calling threads."""
    sys.path.insert(0, str(root / "examples"))
    import pipeline  # noqa: E402  (imports radiredide: the thread count is fixed here)

    if args.child == "mixed":
        out = busy_calls.mixed_work(pipeline.rr, args.costly_calls, args.cheap_between)
    elif args.child == "threads":
        cfg, model = _models(pipeline, [64], args.cache)[64]
        grid = pipeline.run_pipeline(cfg, model, log=False).t_grid
        out = busy_calls.calling_threads(lambda: pipeline.run_pipeline(cfg, model, t_grid=grid, log=False),
                                         64, args.callers[0], args.passes_each)
    else:
        out = _warm_child(args, pipeline)
    json.dump(out, sys.stdout)
    return 0


def _warm_child(args, pipeline):
    models = _models(pipeline, sorted(set(args.rows) | {1}), args.cache)
    one_cfg, one_model = models[1]
    grid = pipeline.run_pipeline(one_cfg, one_model, log=False).t_grid
    small = busy_calls.cases(pipeline.rr,
                             lambda: pipeline.run_pipeline(one_cfg, one_model, t_grid=grid, log=False),
                             args.calls)
    big = {b: models[b] for b in args.rows}
    out = {"pipeline": [], "calls": []}
    for load in args.loads:
        with busy_calls.busy_processes(load):
            _progress(f"{args.label}, busy {load}: pipeline B = {args.rows}", child=True)
            out["pipeline"] += _pipeline_rows(pipeline, big, args.passes, load)
            _progress(f"{args.label}, busy {load}: {len(small)} small calls", child=True)
            for name, fn, how, n in small:
                out["calls"].append({"load": load, "case": name, "seconds": how(fn, n)})
    return out


def _run_child(threads, args, cache, loads, label):
    cmd = ["--cache", cache, "--passes", str(args.passes), "--calls", str(args.calls), "--label", label,
           "--rows", *map(str, args.rows), "--loads", *map(str, loads)]
    env = busy_fresh.thread_env(threads)
    out = busy_fresh.run([sys.executable, __file__, "--child", "warm", *cmd], env,
                         f"the child at {threads or 'default'} thread(s)", capture_stderr=False)
    return json.loads(out)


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
    p.add_argument("--only", choices=PARTS, nargs="+", default=None, metavar="PART",
                   help="run only these rows: warm (the pipeline and small calls after a warm-up), "
                        "cold, mixed, threads (default: all)")
    p.add_argument("--rows", type=_count("rows"), nargs="+", default=None, metavar="B",
                   help=f"batch sizes of the warmed pipeline rows, 1 to {LIMITS['rows']} "
                        "(default 64 256)")
    p.add_argument("--cold-rows", type=_count("rows"), nargs="+", default=None, metavar="B",
                   help=f"batch sizes of the cold demo rows, 1 to {LIMITS['rows']} (default 1 8 64)")
    p.add_argument("--callers", type=_count("callers"), nargs="+", default=None, metavar="N",
                   help=f"Python threads calling together, 1 to {LIMITS['callers']} (default 1 8 32)")
    p.add_argument("--rounds", type=_count("rounds"), default=None,
                   help=f"alternating rounds, 1 to {LIMITS['rounds']} (default 3)")
    p.add_argument("--passes", type=_count("passes"), default=None,
                   help=f"timed pipeline passes per warmed case and round, 1 to {LIMITS['passes']} "
                        "(default 5)")
    p.add_argument("--calls", type=_count("calls"), default=None,
                   help=f"timed small calls per case and round, 1 to {LIMITS['calls']}; the costlier "
                        "cases take a quarter, the mixed row's costly calls a fifth, at least 10 (default 200)")
    p.add_argument("--loads", type=_load_count, nargs="+", default=None, metavar="N",
                   help=f"numbers of busy processes, 0 to {LOADS_PER_CPU} per CPU (default: 0, 1 and "
                        "one per CPU); without 0 the 'vs idle' column stays empty")
    p.add_argument("--quick", action="store_true",
                   help="a check that it runs: B = 64, cold B = 8, callers 1 8, 1 round, 2 passes, "
                        "20 calls (each unless given)")
    p.add_argument("--child", choices=("warm", "mixed", "threads"), help=argparse.SUPPRESS)
    p.add_argument("--cache", help=argparse.SUPPRESS)
    p.add_argument("--label", default="", help=argparse.SUPPRESS)
    p.add_argument("--costly-calls", type=int, default=1, help=argparse.SUPPRESS)
    p.add_argument("--cheap-between", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--passes-each", type=int, default=1, help=argparse.SUPPRESS)
    return p


def _settings(args, cpus):
    """Fill in the defaults (the --quick ones where asked) and the load list."""
    full = {"rows": [64, 256], "cold_rows": [1, 8, 64], "callers": [1, 8, 32], "rounds": 3,
            "passes": 5, "calls": 200}
    quick = {"rows": [64], "cold_rows": [8], "callers": [1, 8], "rounds": 1, "passes": 2, "calls": 20}
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    for key in ("rows", "cold_rows", "callers"):
        setattr(args, key, list(dict.fromkeys(getattr(args, key))))
    args.only = list(PARTS) if args.only is None else [p for p in PARTS if p in args.only]
    loads = args.loads if args.loads is not None else [0, 1, cpus]
    args.loads = list(dict.fromkeys(loads))
    return args


def _rounds(args, default, scratch):
    """Every round runs each thread count once, swapping their order and reversing the
    loads every round.  Warmed pipeline rows keep their best pass, calls every time,
    the fresh-process rows each process's figures."""
    got = {"best": {}, "calls": {}, "cold": {}, "mixed": {}, "callers": {},
           "seconds": dict.fromkeys(args.only, 0.0)}
    counts = [None] if default == 1 else [None, 1]
    for r in range(args.rounds):
        order = counts if r % 2 == 0 else counts[::-1]
        loads = args.loads if r % 2 == 0 else args.loads[::-1]
        tag = f"round {r + 1}/{args.rounds}"
        if "warm" in args.only:
            for t in order:
                t0 = time.perf_counter()
                _progress(f"{tag}, {t or default} thread(s): warmed rows, busy {loads}")
                _warm_round(got, _run_child(t, args, scratch, loads, f"{tag}, {t or default} thread(s)"),
                            t or default)
                got["seconds"]["warm"] += time.perf_counter() - t0
        if "cold" in args.only or "mixed" in args.only:
            for load in loads:
                with busy_calls.busy_processes(load):
                    _fresh_round(args, got, order, load, tag, scratch, default)
        if "threads" in args.only:
            for n in args.callers if r % 2 == 0 else args.callers[::-1]:
                t0 = time.perf_counter()
                _progress(f"{tag}, idle: {n} calling thread(s), {default} thread(s)")
                each = max(1, (CALLER_PASSES_QUICK if args.quick else CALLER_PASSES) // n)
                got["callers"].setdefault(n, []).append(busy_fresh.busy_child(
                    "threads", None, ["--callers", str(n), "--passes-each", str(each), "--cache", scratch]))
                got["seconds"]["threads"] += time.perf_counter() - t0
    return got


def _warm_round(got, child, threads):
    for row in child["pipeline"]:
        key = (threads, row["load"], row["rows"])
        got["best"][key] = min(got["best"].get(key, float("inf")), row["seconds"])
    for row in child["calls"]:
        got["calls"].setdefault((threads, row["load"], row["case"]), []).extend(row["seconds"])


def _fresh_round(args, got, order, load, tag, scratch, default):
    """The cold demo and the mixed-work calls beside `load` busy processes."""
    if "cold" in args.only:
        for b in args.cold_rows:
            for t in order:
                t0 = time.perf_counter()
                _progress(f"{tag}, busy {load}: cold demo B = {b}, {t or default} thread(s)")
                got["cold"].setdefault((t or default, load, b), []).append(busy_fresh.cold_case(b, t, scratch))
                got["seconds"]["cold"] += time.perf_counter() - t0
    if "mixed" in args.only:
        costly = max(10, args.calls // 5)
        for t in order:
            for mode, between in (("alone", 0), ("mixed", busy_calls.CHEAP_BETWEEN)):
                t0 = time.perf_counter()
                _progress(f"{tag}, busy {load}: mixed work, costly calls {mode}, {t or default} thread(s)")
                child = busy_fresh.busy_child("mixed", t, ["--costly-calls", str(costly),
                                                           "--cheap-between", str(between)])
                acc = got["mixed"].setdefault((t or default, load, mode), {"costly": [], "cheap": []})
                for kind in acc:
                    acc[kind] += child[kind]
                got["seconds"]["mixed"] += time.perf_counter() - t0


def _pipeline_table(args, best, counts, default, cpus):
    head = f"{'busy':>5} {'B':>5} " + " ".join(f"{f'{t} thr wf/s':>12} {'vs idle':>8}" for t in counts)
    head += f" {'vs 1 thr':>9}" if len(counts) > 1 else ""
    print("\n" + head + "\n" + "-" * len(head))
    rows, missed = [], []
    for load in args.loads:
        for b in args.rows:
            line = f"{load:>5} {b:>5} "
            rate = {t: b / best[(t, load, b)] for t in counts}
            for t in counts:
                idle = (t, 0, b)
                vs_idle = f"{rate[t] * best[idle] / b:>7.0%}" if idle in best else f"{'-':>7}"
                line += f"{rate[t]:>12,.0f} {vs_idle} "
            if len(counts) > 1:
                vs = rate[default] / rate[1]
                miss = load >= cpus and b == 64 and vs < busy_fresh.BUSY_SPEEDUP
                line += f"{vs:>8.2f}x" + ("!" if miss else "")
                if miss:
                    missed.append(f"warmed pipeline, busy {load}: B = {b} {vs:.2f}x")
            print(line)
            rows.append({"load": load, "rows": b, **{f"wf_per_s_{t}": rate[t] for t in counts}})
    print("\nwf/s: waveforms per second, best pass; vs idle: against the same thread count with no "
          "busy process; vs 1 thr: default thread count against one thread under the same load;\n"
          f"target: with every CPU busy, B = 64 at least {busy_fresh.BUSY_SPEEDUP}x one thread; "
          "! marks a miss")
    return rows, missed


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
    rows, missed = [], []
    for case in cases:
        line = f"{case:<{width}} "
        for load in args.loads:
            med = {t: statistics.median(calls[(t, load, case)]) for t in counts}
            if len(counts) > 1:
                ratio = med[default] / med[1]
                miss = ratio > CALL_RATIO
                line += f"{_us(med[1])} {_us(med[default])} {ratio:>5.2f}x" + ("!" if miss else " ")
                if miss:
                    missed.append(f"small calls, busy {load}: {case.strip()} {ratio:.2f}x")
            else:
                line += f"{_us(med[default])} "
            rows.append({"case": case, "load": load, **{f"us_{t}": 1e6 * med[t] for t in counts}})
        print(line.rstrip())
    print(f"\n{SIZES}\nus: median time per call over every round, {args.calls} calls per case and "
          f"round ({max(1, args.calls // 4)} for the demo, the evaluator, scatter64 and evaluate_batch)"
          + (f";\nratio: the default thread count's time over one thread's; target: at most "
             f"{CALL_RATIO}x; ! marks a miss" if len(counts) > 1 else ""))
    return rows, missed


def _tables(args, got, default, cpus):
    """Every table of the rows that ran: ({name: rows} for the JSON, missed targets)."""
    out, missed = {}, []
    counts = [default] if default == 1 else [default, 1]
    parts = [("warm", "rows", lambda: _pipeline_table(args, got["best"], counts, default, cpus)),
             ("warm", "small_calls", lambda: _calls_table(args, got["calls"], counts, default)),
             ("cold", "cold", lambda: busy_fresh.cold_table(got["cold"], args.loads, args.cold_rows,
                                                           default, cpus)),
             ("mixed", "mixed", lambda: busy_fresh.mixed_table(got["mixed"], args.loads, default)),
             ("threads", "callers", lambda: busy_fresh.callers_table(got["callers"], default))]
    for part, name, table in parts:
        if part in args.only:
            out[name], miss = table()
            missed += miss
    return out, missed


def main(argv):
    p = _parser()
    args = _settings(p.parse_args(argv[1:]), _cpus())
    cpus = _cpus()
    if args.child:
        return _child(args)
    default = _default_threads()
    if default == 1 and ("cold" in args.only or "mixed" in args.only):
        print("bench-busy: the default thread count is 1: the cold and mixed rows, which compare it "
              "with one thread, are left out")
        args.only = [part for part in args.only if part not in ("cold", "mixed")]
    what = {"warm": f"warm: B = {args.rows}, best of {args.passes} passes; small calls: median of "
                    f"{args.calls} calls",
            "cold": f"cold: B = {args.cold_rows}",
            "mixed": f"mixed: {max(10, args.calls // 5)} costly calls",
            "threads": f"threads: {args.callers} callers"}
    print(f"bench-busy: {cpus} CPUs available to this process; default thread count {default}; "
          f"busy processes {args.loads}; {args.rounds} round(s)\n  "
          + "; ".join(what[part] for part in args.only), flush=True)
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as scratch:
        got = _rounds(args, default, scratch)
    tables, missed = _tables(args, got, default, cpus)
    minutes = (time.perf_counter() - start) / 60
    parts = {part: seconds / 60 for part, seconds in got["seconds"].items()}
    outdir = here / "results"
    outdir.mkdir(exist_ok=True)
    path = outdir / f"busy-{time.strftime('%Y%m%dT%H%M%S')}.json"
    path.write_text(json.dumps({"cpus": cpus, "default_threads": default, "loads": args.loads,
                                "rounds": args.rounds, "passes": args.passes, "calls": args.calls,
                                "minutes": minutes, "part_minutes": parts, "missed": missed, **tables},
                               indent=2))
    print(f"\nwrote {path.relative_to(root)} after {minutes:.1f} min ("
          + ", ".join(f"{part} {m:.1f}" for part, m in parts.items()) + ")")
    print(busy_fresh.closing_note(missed))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        if "--child" not in sys.argv:
            print("bench-busy: interrupted; the busy processes are stopped", file=sys.stderr)
        sys.exit(130)
