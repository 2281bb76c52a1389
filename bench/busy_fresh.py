"""The rows of `make bench-busy` that each take a fresh process (a library of
bench/busy.py, not a program): the cold demo, the mixed-work calls and the calling
threads, with their targets.

  cold       examples/pipeline.py as a user runs it (its warm-up pass, then three timed
             passes; each stage and the whole pass keep their best), at B = 1, 8 and 64,
             at one thread and at the default, under each load; its --json gives the times
  mixed      imr_join_grad at B = 64, P = 3: costly calls (Nw = 3 000) alone, and with
             40 cheap calls (Nw = 4) before each, at one thread and at the default
  threads    1, 8 and 32 Python threads running the demo's B = 64 pass together at the
             default thread count, idle: their aggregate rate and the process's OS threads

A figure is the median over the rounds (for the calls, over every call of every round).
"""
from __future__ import annotations

import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import textwrap

here = pathlib.Path(__file__).resolve().parent
root = here.parent
PIPELINE = root / "examples" / "pipeline.py"

# Targets: a stage at the default thread count takes at most STAGE_RATIO times its
# one-thread time, or STAGE_SLACK_MS more; the whole pass at B = 64 reaches IDLE_SPEEDUP
# times one thread idle and BUSY_SPEEDUP with every CPU busy; costly calls with cheap ones
# between them take at most MIXED_RATIO times what they take alone, and the cheap calls
# CHEAP_RATIO times one thread's; 8 calling threads keep CALLERS_RATIO of one's rate.
STAGE_RATIO, STAGE_SLACK_MS = 1.15, 0.05
IDLE_SPEEDUP, BUSY_SPEEDUP = 4.5, 1.5
MIXED_RATIO, CHEAP_RATIO = 1.25, 1.15
CALLERS_RATIO = 0.75
TIMEOUT = 900  # seconds for one fresh process


def run(cmd, env, what, capture_stderr=True):
    """stdout of `cmd`; a failure ends the bench with the child's stderr.  On Ctrl-C the
    child gets SIGINT too and a moment to stop its busy processes."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.PIPE if capture_stderr else None)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except KeyboardInterrupt:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        raise
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SystemExit(f"bench-busy: {what} took more than {TIMEOUT} s") from None
    if proc.returncode != 0:
        sys.stderr.write(err or "")
        raise SystemExit(f"bench-busy: {what} failed (status {proc.returncode})")
    return out


def thread_env(threads):
    env = dict(os.environ)
    if threads is not None:
        env["KOKKOS_NUM_THREADS"] = str(threads)
    return env


def cold_case(rows, threads, scratch):
    """The demo as run, in a fresh process: {"wf_per_s": ..., "stages": {name: ms}}."""
    path = pathlib.Path(scratch) / f"cold-{rows}-{threads}.json"
    run([sys.executable, str(PIPELINE), "--rows", str(rows), "--no-plot", "--no-reference",
         "--json", str(path)], thread_env(threads), f"the demo at B = {rows}, {threads or 'default'} thread(s)")
    got = json.loads(path.read_text())
    return {"wf_per_s": got["waveforms_per_second"],
            "stages": {s["stage"]: 1e3 * s["seconds"] for s in got["stages"]}}


def busy_child(kind, threads, extra):
    """bench/busy.py --child KIND in a fresh process; its JSON."""
    cmd = [sys.executable, str(here / "busy.py"), "--child", kind, *extra]
    return json.loads(run(cmd, thread_env(threads), f"the {kind} row at {threads or 'default'} thread(s)"))


# ---------------------------------------------------------------- tables

def closing_note(missed):
    """Whether any row missed its target, naming them by table ("table: row ratio")."""
    if not missed:
        return "every row met its target"
    groups = {}
    for item in missed:
        group, _, row = item.partition(": ")
        groups.setdefault(group, []).append(row)
    lines = [f"{len(missed)} row(s) missed their target:"]
    for group, rows in groups.items():
        lines += textwrap.wrap(f"{group}: " + ", ".join(rows), width=100, initial_indent="  ",
                               subsequent_indent="      ")
    return "\n".join(lines)


def _stage_missed(one_ms, default_ms):
    return default_ms > max(STAGE_RATIO * one_ms, one_ms + STAGE_SLACK_MS)


def cold_table(cold, loads, sizes, default, cpus):
    """cold[(threads, load, B)] = [case, ...] over the rounds.  Prints a table per load;
    gives (rows for the JSON, names of the rows that miss a target)."""
    rows, missed = [], []
    med = {}
    for key, cases in cold.items():
        stages = {s: statistics.median(c["stages"][s] for c in cases) for s in cases[0]["stages"]}
        med[key] = (statistics.median(c["wf_per_s"] for c in cases), stages)
    names = list(next(iter(med.values()))[1])
    width = max(len(n) for n in names + ["whole pass (wf/s)"])
    group = f"{'1 thr':>8} {f'{default} thr':>8} {'ratio':>7}"
    print(f"\ncold: the demo as run (examples/pipeline.py --rows B: its warm-up pass, then three timed "
          f"passes), a fresh process per case;\nms: each stage's best pass, median over the rounds")
    for load in loads:
        top = f"{f'busy {load}':<{width}} " + " ".join(f"{f'B = {b}':^{len(group)}}" for b in sizes)
        head = f"{'stage (ms)':<{width}} " + " ".join(group for _ in sizes)
        print("\n" + top.rstrip() + "\n" + head + "\n" + "-" * len(head))
        for name in names + ["whole pass (wf/s)"]:
            line = f"{name:<{width}} "
            for b in sizes:
                (r1, s1), (rd, sd) = med[(1, load, b)], med[(default, load, b)]
                if name in s1:
                    one, dflt, ratio = s1[name], sd[name], sd[name] / s1[name]
                    miss = _stage_missed(one, dflt)
                    cell = f"{one:>8.2f} {dflt:>8.2f} {ratio:>6.2f}x"
                else:
                    one, dflt, ratio = r1, rd, rd / r1
                    need = IDLE_SPEEDUP if load == 0 else BUSY_SPEEDUP if load >= cpus else None
                    miss = b == 64 and need is not None and ratio < need
                    cell = f"{one:>8,.0f} {dflt:>8,.0f} {ratio:>6.2f}x"
                line += cell + ("!" if miss else " ")
                rows.append({"load": load, "rows": b, "stage": name, "one_thread": one,
                             "default": dflt, "missed": miss})
                if miss:
                    missed.append(f"cold, busy {load}, B = {b}: {name} {ratio:.2f}x")
            print(line.rstrip())
    print(f"\nratio: default over one thread, of the time for a stage, of the rate for the whole pass;\n"
          f"targets: a stage at most {STAGE_RATIO}x its one-thread time or {STAGE_SLACK_MS} ms more; "
          f"the whole pass at B = 64 at least {IDLE_SPEEDUP}x one thread idle\nand {BUSY_SPEEDUP}x "
          f"with every CPU busy ({cpus} busy processes); ! marks a row that misses its target")
    return rows, missed


def mixed_table(mixed, loads, default):
    """mixed[(threads, load, mode)] = {"costly": [s], "cheap": [s]} over every round."""
    rows, missed = [], []
    ms = lambda v: 1e3 * statistics.median(v)  # noqa: E731
    head = (f"{'busy':>5} {'costly alone':>13} {'mixed':>8} {'ratio':>7} {'1 thr alone':>12} {'mixed':>8} "
            f"{'ratio':>7} "
            f"{'cheap 1 thr':>12} {f'{default} thr':>8} {'ratio':>7}")
    print(f"\nmixed work: imr_join_grad B = 64, P = 3 (192 items); median ms per costly call (Nw = 3000) "
          f"at {default} threads and at 1,\nalone and with 40 cheap calls (Nw = 4) before each; median us "
          f"per cheap call\n{head}\n" + "-" * len(head))
    for load in loads:
        alone, mix = mixed[(default, load, "alone")], mixed[(default, load, "mixed")]
        one_alone, one_mix = mixed[(1, load, "alone")], mixed[(1, load, "mixed")]
        ratio = ms(mix["costly"]) / ms(alone["costly"])
        one_ratio = ms(one_mix["costly"]) / ms(one_alone["costly"])
        cheap1, cheapd = 1e3 * ms(one_mix["cheap"]), 1e3 * ms(mix["cheap"])
        miss_costly, miss_cheap = ratio > MIXED_RATIO, cheapd / cheap1 > CHEAP_RATIO
        print(f"{load:>5} {ms(alone['costly']):>13.2f} {ms(mix['costly']):>8.2f} {ratio:>6.2f}x"
              f"{'!' if miss_costly else ' '}{ms(one_alone['costly']):>12.2f} {ms(one_mix['costly']):>8.2f} "
              f"{one_ratio:>6.2f}x {cheap1:>12.1f} {cheapd:>8.1f} "
              f"{cheapd / cheap1:>6.2f}x{'!' if miss_cheap else ''}")
        rows.append({"load": load, "costly_alone_ms": ms(alone["costly"]), "costly_mixed_ms": ms(mix["costly"]),
                     "one_thread_costly_alone_ms": ms(one_alone["costly"]),
                     "one_thread_costly_mixed_ms": ms(one_mix["costly"]), "cheap_us_1": cheap1,
                     "cheap_us_default": cheapd})
        if miss_costly:
            missed.append(f"mixed, busy {load}: costly calls {ratio:.2f}x")
        if miss_cheap:
            missed.append(f"mixed, busy {load}: cheap calls {cheapd / cheap1:.2f}x")
    print(f"targets: costly calls mixed at most {MIXED_RATIO}x alone; cheap calls at most {CHEAP_RATIO}x "
          f"one thread's; ! marks a miss")
    return rows, missed


def callers_table(results, default):
    """results[callers] = [{"wf_per_s", "os_threads"}, ...] over the rounds."""
    rows, missed = [], []
    rate = {n: statistics.median(r["wf_per_s"] for r in rs) for n, rs in results.items()}
    head = f"{'callers':>8} {'wf/s':>8} {'vs 1 caller':>12} {'OS threads':>11}"
    print(f"\ncalling threads: Python threads running the demo's B = 64 pass together, {default} "
          f"threads, idle;\nwf/s: aggregate, median over the rounds; OS threads: the most counted "
          f"while the callers were alive\n{head}\n" + "-" * len(head))
    for n in sorted(results):
        vs = rate[n] / rate[1] if 1 in rate else None
        miss = n == 8 and vs is not None and vs < CALLERS_RATIO
        tasks = max(r["os_threads"] for r in results[n])
        print(f"{n:>8} {rate[n]:>8,.0f} " + (f"{vs:>11.2f}x" if vs is not None else f"{'-':>12}")
              + ("!" if miss else " ") + f"{tasks:>10}")
        rows.append({"callers": n, "wf_per_s": rate[n], "os_threads": tasks})
        if miss:
            missed.append(f"calling threads: 8 against 1 {vs:.2f}x")
    print(f"target: 8 callers at least {CALLERS_RATIO}x the rate of one; ! marks a miss")
    return rows, missed
