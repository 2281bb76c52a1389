"""The end-to-end pipeline of examples/pipeline.py at a tiny size."""
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import radiredide as rr

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import pipeline  # noqa: E402

TINY = dict(rows=3, x_low=0.07, dt=8.0, n_per_orbit=16, E=16, E_mr=32)


@pytest.fixture(scope="module")
def tiny():
    cfg = pipeline.Config(**TINY)
    model = pipeline.build_model(cfg, pipeline.parameter_points(cfg))
    return cfg, model, pipeline.run_pipeline(cfg, model, log=False)


def test_tiny_pipeline_passes_its_self_checks(tiny):
    cfg, model, res = tiny
    B, N = cfg.rows, res.t_grid.size
    assert res.hp.shape == res.hc.shape == (B, N) and res.hp.dtype == np.float64
    assert pipeline.self_check(cfg, model, res, row=1) < 1e-3
    # Every row starts at f_min below the model and is silent before its own start.
    assert (res.tau0 < res.t_seam).all()
    for b in range(B):
        before = res.t_grid < res.tau0[b] - 1e-9
        assert not res.hp[b, before].any() and not res.hc[b, before].any()
        assert np.abs(res.hp[b, ~before]).max() > 0


def test_polarisations_follow_the_mode_sum(tiny):
    """Before the blend window h+ - i hx is the harmonic-weighted sum of the scattered modes."""
    cfg, model, res = tiny
    K = len(pipeline.MODES)
    ells = np.concatenate([model.l, model.l]).astype(np.int32)
    emms = np.concatenate([model.m, -model.m]).astype(np.int32)
    Y = rr.swsh_weights64(ells, emms, np.full(cfg.rows, cfg.inclination), np.full(cfg.rows, cfg.azimuth))
    t_geo = np.ascontiguousarray(np.broadcast_to(res.t_grid, (cfg.rows, res.t_grid.size)))
    _, t_eval, _, n0, n1, _ = rr.span_pack64(t_geo, res.tau0, cfg.mr_lo, cfg.mr_hi, cfg.b0, 0.0)
    p = res.pack
    h = rr.scatterc64(rr.evaluate_hybrid_batch(p["t_knots"], p["offsets"], p["phi_c"], p["coffsets"],
                                               p["phi_knots"], p["mode_c"], model.m,
                                               pipeline.PHASE_SIGN, t_eval), n0, n1, res.t_grid.size)
    sign = (-1.0) ** model.l
    S = (np.einsum("bk,bkn->bn", Y[:, :K], h) + np.einsum("bk,bkn->bn", Y[:, K:] * sign, h.conj()))
    early = (res.t_grid < cfg.b0)[None, :] & (res.t_grid[None, :] >= res.tau0[:, None] - 1e-9)
    scale = np.abs(S[early]).max()
    assert np.abs(res.hp[early] - S.real[early]).max() < 1e-12 * scale
    assert np.abs(res.hc[early] + S.imag[early]).max() < 1e-12 * scale


def test_main_writes_the_plot_and_exits_zero(tmp_path, capsys):
    out = tmp_path / "w.png"
    assert pipeline.main(["--rows", "2", "--out", str(out)], pipeline.Config(**TINY)) == 0
    text = capsys.readouterr().out
    for stage in ("fmin_starts64", "build_extension_pack_batch", "span_pack64", "evaluate_hybrid_batch",
                  "scatterc64", "swsh_weights64", "assemble_imr64", "waveforms/s", "numpy ms"):
        assert stage in text
    assert "all self-checks passed" in text
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_main_writes_its_timings_as_json(tmp_path, capsys):
    """--json holds the summary's figures: the whole pass and each stage, in the order
    they ran, each stage no slower than the first timed pass's line."""
    path = tmp_path / "t.json"
    assert pipeline.main(["--rows", "2", "--repeats", "2", "--no-plot", "--no-reference", "--json", str(path)],
                         pipeline.Config(**TINY)) == 0
    got = json.loads(path.read_text())
    out = capsys.readouterr().out
    printed = re.findall(r"^  (\S.*?)\s+rows\s+2\s+([\d.]+) ms$", out, re.M)
    assert [s["stage"] for s in got["stages"]] == [name for name, _ in printed]
    assert len(printed) == 10
    for stage, (_, ms) in zip(got["stages"], printed):
        assert 0 < stage["seconds"] <= float(ms) / 1e3 + 5e-6
    assert (got["rows"], got["passes"], got["threads"]) == (2, 2, pipeline.demo.threads())
    assert got["waveforms_per_second"] == pytest.approx(2 / got["wall_seconds"])
    assert f"{got['waveforms_per_second']:,.1f} waveforms/s" in out


def test_main_fails_loudly_on_a_broken_stage(monkeypatch, capsys):

    original = rr.assemble_imr64

    def broken(*args):
        hp, hc = original(*args)
        hp[0, -1] = np.nan
        return hp, hc

    monkeypatch.setattr(pipeline.rr, "assemble_imr64", broken)
    assert pipeline.main(["--rows", "2", "--no-reference", "--no-plot"], pipeline.Config(**TINY)) == 1
    assert "SELF-CHECK FAILED: assembled strain is not finite" in capsys.readouterr().err


def test_seam_check_catches_a_jump(tiny):
    cfg, model, res = tiny
    seam = dict(res.seam, extension=res.seam["extension"] * 1.01)
    with pytest.raises(pipeline.SelfCheckError, match="does not join the model at the seam"):
        pipeline.self_check(cfg, model, pipeline.dataclasses.replace(res, seam=seam), row=0)


# ---------------------------------------------------------------- the merger-ringdown

@pytest.mark.parametrize("theta, mf, af", [
    ((1.0, 0.0, 0.0), 0.9516, 0.6864),      # equal masses, no spins (numerical relativity)
    ((1e4, 0.5, -0.3), 1.0, 0.5),           # test-mass limit: the large hole itself
])
def test_remnant_fits(theta, mf, af):
    got = pipeline.remnant(theta)
    assert got == pytest.approx((mf, af), abs=2e-3)


@pytest.mark.parametrize("lm, omega, omega_im", [
    # Schwarzschild modes (l = 2 is degenerate in m): M omega = omega - i omega_im
    ((2, 2), 0.37367, 0.08896), ((2, 1), 0.37367, 0.08896), ((3, 3), 0.59944, 0.09270)])
def test_quasi_normal_mode_fits(lm, omega, omega_im):
    om, tau = pipeline.qnm(*lm, 1.0, 0.0)
    assert om == pytest.approx(omega, rel=0.025) and tau == pytest.approx(1.0 / omega_im, rel=0.03)
    # M omega and tau / M scale with the remnant's mass; a remnant spinning against
    # the orbit takes the non-spinning values.
    om2, tau2 = pipeline.qnm(*lm, 0.95, 0.7)
    assert om2 * 0.95 == pytest.approx(pipeline.qnm(*lm, 1.0, 0.7)[0], rel=1e-12) and om2 > om
    assert pipeline.qnm(*lm, 1.0, -0.3) == (om, tau)


def _gw(h, t):
    """GW frequency -d arg(h)/dt and amplitude of a mode sampled at times t."""
    return -np.gradient(np.unwrap(np.angle(h)), t), np.abs(h)


def test_merger_ringdown_joins_the_orbit_and_rings_down(tiny):
    """(2,2) of each row's merger-ringdown: frequency, its slope and the amplitude run on
    across the join with the orbit; the amplitude peaks at t = 0 and decays at the
    damping time of the (2,2,0) mode, whose frequency the signal ends at."""
    cfg, model, _ = tiny
    for b, mr in enumerate(model.merger):
        omega_q, tau = pipeline.qnm(2, 2, *mr.remnant)
        # Either side of the join, from the orbit and from the merger-ringdown.
        d = 1e-2
        left = mr.modes(mr.t_b - d * np.arange(3, 0, -1))[0]
        right = mr.modes(mr.t_b + d * np.arange(1, 4))[0]
        f_l, a_l = _gw(left, -d * np.arange(3, 0, -1))
        f_r, a_r = _gw(right, d * np.arange(1, 4))
        h_l, h_r = 3 * left[-1] - 3 * left[-2] + left[-3], 3 * right[0] - 3 * right[1] + right[2]
        assert abs(h_l - h_r) < 1e-6 * abs(h_r)
        fl, fr = 2 * f_l[-1] - f_l[-2], 2 * f_r[0] - f_r[1]
        assert fl == pytest.approx(fr, rel=1e-4)
        assert (f_l[-1] - f_l[0]) / (2 * d) == pytest.approx((f_r[-1] - f_r[0]) / (2 * d), rel=0.05)
        assert (a_l[-1] - a_l[0]) / (2 * d) == pytest.approx((a_r[-1] - a_r[0]) / (2 * d), rel=0.05)
        # The model's time puts the peak at 0 (a row whose match had to come early
        # would peak later), and the shifted time map ends where the orbit does.
        assert mr.t_peak - model.t_shift[b] == pytest.approx(0.0, abs=1e-6)
        t = np.arange(-60.0, 150.0, 0.01)
        f, a = _gw(mr.modes(t + model.t_shift[b])[0], t)
        assert abs(t[np.argmax(a)]) < 0.02
        assert np.interp(0.0, t, f) == pytest.approx(pipeline.PEAK_FRACTION * omega_q, rel=1e-4)
        assert (np.diff(f[(t > -40) & (t < 60)]) > 0).all() and f[-1] == pytest.approx(omega_q, rel=1e-6)
        late = (t > 40) & (t < 120)
        assert -1.0 / np.polyfit(t[late], np.log(a[late]), 1)[0] == pytest.approx(tau, rel=0.01)


def test_blend_starts_where_the_merger_ringdown_meets_the_model(tiny):
    """Through the module: the merger-ringdown fits and the hybridised inspiral agree at
    the blend start b0 in value and GW frequency, for every mode."""
    cfg, model, res = tiny
    B, p = cfg.rows, res.pack
    t = np.ascontiguousarray(np.broadcast_to(cfg.b0 + np.array([0.0, 0.01]), (B, 2)))
    h_i = rr.evaluate_hybrid_batch(p["t_knots"], p["offsets"], p["phi_c"], p["coffsets"], p["phi_knots"],
                                   p["mode_c"], model.m, pipeline.PHASE_SIGN, t)
    h_m = rr.evaluate_batch(model.mr_breaks, model.mr_coefs, t)
    assert np.abs(h_i - h_m).max() < 1e-5 * np.abs(h_i).max()
    f_i, f_m = (np.angle(h[..., 0] / h[..., 1]) / 0.01 for h in (h_i, h_m))
    assert np.abs(f_i - f_m).max() < 1e-4 * np.abs(f_i).max()


# ---------------------------------------------------------------- threads and --help

def _threads_in_child(env, cpus=None):
    full = {k: v for k, v in os.environ.items() if k not in ("KOKKOS_NUM_THREADS", "OMP_NUM_THREADS")}
    full.update(env, OMP_PROC_BIND="false")
    code = textwrap.dedent(f"""
        import os, sys
        if {cpus!r} is not None:
            os.sched_setaffinity(0, {cpus!r})
        sys.path.insert(0, {str(EXAMPLES)!r})
        import demo
        print(demo.threads())
    """)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


def test_threads_are_those_kokkos_runs():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("needs three CPUs")
    cases = [({"KOKKOS_NUM_THREADS": "3"}, None, 3),
             ({"KOKKOS_NUM_THREADS": "3", "OMP_NUM_THREADS": "2"}, set(cpus[:2]), 3),
             ({"OMP_NUM_THREADS": "2"}, None, 2),
             ({}, set(cpus[:2]), 2),                    # taskset: the CPUs the process may use
             ({}, None, len(cpus))]
    for env, mask, want in cases:
        assert _threads_in_child(env, mask) == want, (env, mask)


def test_help_describes_the_demo_and_every_option(capsys):
    with pytest.raises(SystemExit) as stop:
        pipeline.main(["--help"])
    assert stop.value.code == 0
    out = capsys.readouterr().out
    assert " ".join(pipeline.__doc__.split()[-12:]) in " ".join(out.split())   # not cut short
    for opt in ("--rows", "--dt", "--out", "--repeats", "--no-plot", "--no-reference", "--json"):
        line = next(ln for ln in out.splitlines() if ln.strip().startswith(opt))
        assert re.match(rf"\s*{opt}( [A-Z]+)?\s{{2,}}\w", line), line


@pytest.mark.parametrize("option, value, message", [
    ("--rows", "0", "must be at least 1, not 0"),
    ("--rows", "-3", "must be at least 1, not -3"),
    ("--rows", "two", "not a whole number: 'two'"),
    ("--dt", "-1", "must be a finite number above 0, not -1"),
    ("--dt", "0", "must be a finite number above 0, not 0"),
    ("--dt", "nan", "must be a finite number above 0, not nan"),
    ("--repeats", "0", "must be at least 1, not 0"),
])
def test_bad_options_are_refused_with_a_usage_line(option, value, message):
    """argparse refuses them before anything runs: usage, the option and why, status 2."""
    env = dict(os.environ, OMP_PROC_BIND="false", KOKKOS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, str(EXAMPLES / "pipeline.py"), option, value],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.startswith("usage: pipeline.py ")
    assert out.stderr.splitlines()[-1] == f"pipeline.py: error: argument {option}: {message}"
    assert "Traceback" not in out.stderr
