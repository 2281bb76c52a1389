"""Throughput beside busy processes: the demo's pipeline, idle and next to CPU hogs.

    make bench-busy                                   # B = 64 and 256, 3 rounds
    .venv/bin/python bench/busy.py --rows 64 --rounds 2 --passes 5

A user's machine is rarely idle.  This runs the pipeline of examples/pipeline.py
(every stage, from blend_project to assemble_imr64) at the default thread count
and at one thread, each in a fresh process, while 0, 1 and as many busy
processes as the CPUs this process may use run beside it (single-threaded
`while True: pass` loops that it starts and stops itself).  The configurations
alternate within each round; a case's figure is its best pass over the rounds,
in waveforms per second, with its ratio to the same thread count on the idle
machine and to one thread under the same load.  Results go to bench/results/
as JSON.
"""
import argparse
import json
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_PROC_BIND", "false")
here = pathlib.Path(__file__).resolve().parent
root = here.parent

BUSY = "while True: pass"


def _cpus():
    return len(os.sched_getaffinity(0))


def _child(args):
    """One process at one thread count: every load level and batch size, `rounds` times."""
    sys.path.insert(0, str(root / "examples"))
    import pipeline  # noqa: E402  (imports radiredide: the thread count is fixed here)

    models = {}
    for b in args.rows:
        cfg = pipeline.Config(rows=b)
        cache = pathlib.Path(args.cache) / f"model-{b}.pickle"
        if cache.exists():
            models[b] = (cfg, pickle.loads(cache.read_bytes()))
        else:
            model = pipeline.build_model(cfg, pipeline.parameter_points(cfg))
            cache.write_bytes(pickle.dumps(model))
            models[b] = (cfg, model)
    out = []
    for load in args.loads:
        hogs = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(load)]
        try:
            time.sleep(0.3)
            for b, (cfg, model) in models.items():
                res = pipeline.run_pipeline(cfg, model, log=False)  # warm-up: pools, pages
                best = float("inf")
                for _ in range(args.passes):
                    t0 = time.perf_counter()
                    pipeline.run_pipeline(cfg, model, t_grid=res.t_grid, log=False)
                    best = min(best, time.perf_counter() - t0)
                out.append({"load": load, "rows": b, "seconds": best})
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
           "--rows", *map(str, args.rows), "--loads", *map(str, loads)]
    out = subprocess.run(cmd, env=env, check=False, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"bench-busy: the child at {threads or 'default'} thread(s) failed")
    return json.loads(out.stdout)


def _default_threads():
    for var in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS"):
        if os.environ.get(var):
            return int(os.environ[var])
    return _cpus()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, nargs="+", default=[64, 256], help="batch sizes (default 64 256)")
    p.add_argument("--rounds", type=int, default=3, help="alternating rounds (default 3)")
    p.add_argument("--passes", type=int, default=5, help="timed passes per case and round (default 5)")
    p.add_argument("--loads", type=int, nargs="+", default=None,
                   help="numbers of busy processes (default: 0, 1 and one per CPU)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--cache", help=argparse.SUPPRESS)
    args = p.parse_args(argv[1:])
    cpus = _cpus()
    loads = args.loads if args.loads is not None else [0, 1, cpus]
    if args.child:
        args.loads = loads
        return _child(args)
    default = _default_threads()
    print(f"bench-busy: {cpus} CPUs available to this process; default thread count {default}; "
          f"busy processes {loads}; B = {args.rows}; best of {args.passes} passes x {args.rounds} rounds",
          flush=True)
    best = {}
    with tempfile.TemporaryDirectory() as cache:
        for r in range(args.rounds):
            # Alternate: the thread counts swap places and the load order reverses every round.
            order = [None, 1] if r % 2 == 0 else [1, None]
            round_loads = loads if r % 2 == 0 else loads[::-1]
            for t in order:
                print(f"[bench-busy] round {r + 1}/{args.rounds}, {t or default} thread(s)", flush=True)
                for row in _run_child(t, args, cache, round_loads):
                    key = (t or default, row["load"], row["rows"])
                    best[key] = min(best.get(key, float("inf")), row["seconds"])
    counts = [default] if default == 1 else [default, 1]
    head = f"{'busy':>5} {'B':>5} " + " ".join(f"{f'{t} thr wf/s':>12} {'vs idle':>8}" for t in counts)
    head += f" {'vs 1 thr':>9}" if len(counts) > 1 else ""
    print("\n" + head + "\n" + "-" * len(head))
    rows = []
    for load in loads:
        for b in args.rows:
            line = f"{load:>5} {b:>5} "
            rate = {t: b / best[(t, load, b)] for t in counts}
            for t in counts:
                idle = b / best[(t, 0, b)]
                line += f"{rate[t]:>12,.0f} {rate[t] / idle:>7.0%} "
            if len(counts) > 1:
                line += f"{rate[default] / rate[1]:>8.2f}x"
            print(line)
            rows.append({"load": load, "rows": b, **{f"wf_per_s_{t}": rate[t] for t in counts}})
    print("\nwf/s: waveforms per second, best pass; vs idle: against the same thread count with no "
          "busy process; vs 1 thr: default thread count against one thread under the same load")
    outdir = here / "results"
    outdir.mkdir(exist_ok=True)
    path = outdir / f"busy-{time.strftime('%Y%m%dT%H%M%S')}.json"
    path.write_text(json.dumps({"cpus": cpus, "default_threads": default, "loads": loads,
                                "rounds": args.rounds, "passes": args.passes, "rows": rows}, indent=2))
    print(f"wrote {path.relative_to(root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
