"""The whole module at work: a batch of waveforms from coefficient tensors to the
plus and cross polarisations, starting below the model's lowest frequency.

    make demo                                  # B = 64 rows
    .venv/bin/python examples/pipeline.py --rows 8 --no-plot

The model is synthetic: its raw pieces (time map tau(phi), J track J(phi),
x(phi), the modes (2,2), (2,1), (3,3) and their ratios to the 4PN weights) are
Chebyshev element fits, made with NumPy, of the 4PN orbit that the module's own
closed forms give at each parameter point, up to near the orbit's last stable
x.  Its merger-ringdown pieces are element fits in time of a merger-ringdown
that joins that orbit at the blend start with the orbit's frequency, frequency
slope and amplitude: each mode's frequency then rises to its fundamental
quasi-normal mode, for the remnant mass and spin of published fits, and its
amplitude peaks (the (2,2) mode at t = 0) and decays at that mode's damping
time.  The stages then run the way the host package chains them:

    blend_project               the model's raw pieces blended with the 4PN mode weights
    evaluate_batch              the model's fits at the seam, the merger-ringdown fits on the tail
    fmin_starts64               start times from the minimum frequency (rows below reach flagged)
    build_extension_pack_batch  4PN extension packs below the model's reach
    span_pack64                 per-row in-span windows, packed evaluation times, tail
    evaluate_hybrid_batch       hybridised inspiral on the packed times
    scatterc64                  packed rows back onto the full grid
    swsh_weights64              spin-weight -2 harmonics of every mode and its reflection
    assemble_imr64              masks, blend and mode sum -> (h+, hx)

Each stage prints a line as it runs; the summary gives waveforms per second
from the measured wall-clock time of the whole pass (best of a few passes),
the threads the kernels run on (as the OpenMP runtime reports them) and each
stage's speed against the NumPy references of bench/.  The run checks itself
(finite strain, a continuous seam between the extension and the model, one row
recomputed alone equal to its batch row) and exits non-zero with a message
when a check fails.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import pathlib
import sys
import tempfile
import time

os.environ.setdefault("OMP_PROC_BIND", "false")

import numpy as np  # noqa: E402
from numpy.polynomial import chebyshev as npcheb  # noqa: E402

import radiredide as rr  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
for _p in (HERE, ROOT / "bench"):
    if str(_p) not in sys.path:
        sys.path.insert(0, str(_p))

import demo  # noqa: E402

PI = 3.141592653589793
MODES = [(2, 2, 0), (2, 1, 1), (3, 3, 2)]  # (l, m, 4PN weight slot)
PHASE_SIGN = -1.0                           # modes rotate as exp(-i m Phi)


class SelfCheckError(RuntimeError):
    pass


# ---------------------------------------------------------------- configuration

@dataclasses.dataclass
class Config:
    rows: int = 64
    seed: int = 12
    q_range: tuple = (1.0, 8.0)
    chi_max: float = 0.8
    x_end: float = 0.2         # largest orbital x at the end of the model's inspiral
    x_end_frac: float = 0.9    # ... which ends at most at this fraction of where the 4PN
                               # binding energy stops falling (the 4PN orbit's last stable x)
    span: float = 60.0         # phase range of the model's fits
    x_low: float = 0.05        # the minimum frequency, as x: f_min = x_low^1.5 / pi
    E: int = 24                # inspiral elements
    O: int = 12                # Chebyshev coefficients per element
    n_phi: int = 4096          # shared phase grid of the fused coefficient stage
    E_mr: int = 48             # merger-ringdown elements (in time)
    O_mr: int = 16
    dt: float = 2.0            # sample spacing of the full grid (units of M)
    n_per_orbit: int = 32      # knots per orbit of the extension packs
    mr_lo: float = -200.0      # merger-ringdown window [mr_lo, mr_hi], blend [b0, blend1]; the
                               # merger-ringdown joins the orbit at b0, 200 M before its peak
    mr_hi: float = 150.0
    b0: float = -200.0
    blend1: float = -20.0
    inclination: float = 1.0
    azimuth: float = 0.3

    @property
    def f_min(self) -> float:
        return self.x_low ** 1.5 / PI


# ---------------------------------------------------------------- synthetic model

def _cheb_nodes(n):
    return np.cos(PI * (np.arange(n) + 0.5) / n)


def _fit_matrix(O, n_nodes):
    """Least-squares map from values at n_nodes Chebyshev points to O coefficients."""
    u = _cheb_nodes(n_nodes)
    return u, np.linalg.pinv(npcheb.chebvander(u, O - 1))


class Orbit:
    """4PN orbit of one parameter point on x in [x_lo, x_hi], as Chebyshev series in
    u, ln x = mid + half * u: time t(u) (zero at x_hi), phase phi(u) (zero at x_hi)
    and the angular momentum L(u)."""

    def __init__(self, theta, x_lo, x_hi, n=48):
        q, c1, c2 = theta
        self.theta = theta
        self.mid = 0.5 * (math.log(x_lo) + math.log(x_hi))
        self.half = 0.5 * (math.log(x_hi) - math.log(x_lo))
        u = _cheb_nodes(n)
        x = np.exp(self.mid + self.half * u)
        probe = np.array([rr.pn4_probe(math.sqrt(xi), q, c1, c2)[:5] for xi in x])
        L, dE, F = probe[:, 0], probe[:, 3], probe[:, 4]
        tx = -dE / F
        if not np.all(tx > 0):
            raise SelfCheckError(f"4PN dt/dx not positive on [{x_lo}, {x_hi}] for theta = {theta}")
        dt_du = tx * x * self.half
        dphi_du = x ** 1.5 * dt_du
        self.c_t = npcheb.chebint(npcheb.chebfit(u, dt_du, n - 1), lbnd=1.0)
        self.c_phi = npcheb.chebint(npcheb.chebfit(u, dphi_du, n - 1), lbnd=1.0)
        self.c_dphi = npcheb.chebfit(u, dphi_du, n - 1)
        self.c_dt = npcheb.chebfit(u, dt_du, n - 1)
        self.c_L = npcheb.chebfit(u, L, n - 1)

    def x(self, u):
        return np.exp(self.mid + self.half * u)

    def _invert(self, c, dc, target):
        """u with chebval(u, c) = target (monotonic series), by Newton from a table."""
        grid = np.linspace(-1.0, 1.0, 4001)
        u = np.interp(target, npcheb.chebval(grid, c), grid)
        for _ in range(6):
            u = np.clip(u - (npcheb.chebval(u, c) - target) / npcheb.chebval(u, dc), -1.0, 1.0)
        return u

    def u_of_phi(self, phi):
        return self._invert(self.c_phi, self.c_dphi, phi)

    def u_of_t(self, t):
        return self._invert(self.c_t, self.c_dt, t)

    def content(self, u):
        """Mode content (no orbital rotation) of MODES at u: (K, n) complex."""
        q, c1, c2 = self.theta
        w = rr.pn4_weights_grid(np.sqrt(self.x(np.asarray(u, float))), q, c1, c2)
        out = np.empty((len(MODES), np.size(u)), complex)
        for k, (_, m, slot) in enumerate(MODES):
            a = ((m * PI) * 0.5) - PI
            out[k] = w[slot] * complex(math.cos(a), math.sin(a))
        return out


@dataclasses.dataclass
class Model:
    """Element fits of a batch of parameter points."""
    thetas: np.ndarray          # (B, 3) q, chi1z, chi2z
    breaks: np.ndarray          # (E + 1,) phase knots shared by every row
    raw: np.ndarray             # (B, R, E, O) raw pieces: tau, J, x, direct modes, ratio pieces
    mr_breaks: np.ndarray       # (E_mr + 1,) time knots of the merger-ringdown fits
    mr_coefs: np.ndarray        # (B, K, E_mr, O_mr)
    l: np.ndarray
    m: np.ndarray
    slot: np.ndarray
    stencil: dict               # blend_project's phase grid and collocation stencil
    merger: tuple = ()          # each row's MergerRingdown, in its orbit's time
    t_shift: np.ndarray = None  # (B,) orbit time of each row's t = 0 (the (2,2) peak)

    @property
    def tau(self):
        return np.ascontiguousarray(self.raw[:, 0])

    @property
    def J(self):
        return np.ascontiguousarray(self.raw[:, 1])

    def rows(self, idx):
        idx = np.asarray(idx)
        return dataclasses.replace(self, thetas=self.thetas[idx].copy(), raw=self.raw[idx].copy(),
                                   mr_coefs=self.mr_coefs[idx].copy(),
                                   merger=tuple(self.merger[i] for i in np.atleast_1d(idx)),
                                   t_shift=self.t_shift[idx].copy())


def parameter_points(cfg: Config) -> np.ndarray:
    rng = np.random.default_rng(cfg.seed)
    q = rng.uniform(*cfg.q_range, cfg.rows)
    chi = rng.uniform(-cfg.chi_max, cfg.chi_max, (cfg.rows, 2))
    return np.column_stack([q, chi])


def last_stable_x(theta, x_lo=0.05, x_hi=0.3, n=251) -> float:
    """The smallest x on [x_lo, x_hi] at which the 4PN binding energy stops falling
    (dE/dx >= 0) or the flux stops being positive: where the 4PN orbit ends."""
    for x in np.linspace(x_lo, x_hi, n):
        _, _, _, dE, F = rr.pn4_probe(math.sqrt(x), *(float(v) for v in theta))[:5]
        if dE >= 0.0 or F <= 0.0:
            return float(x)
    return x_hi


def build_model(cfg: Config, thetas: np.ndarray) -> Model:
    B, E, O, K = len(thetas), cfg.E, cfg.O, len(MODES)
    phi_end = 1000.0
    breaks = np.linspace(phi_end - cfg.span, phi_end, E + 1)
    u_nodes, fit = _fit_matrix(O, 2 * O)
    ph = breaks[:-1, None] + (u_nodes[None, :] + 1) * 0.5 * np.diff(breaks)[:, None]  # (E, 2O)
    mr_breaks = np.linspace(cfg.mr_lo, cfg.mr_hi, cfg.E_mr + 1)
    um, fit_mr = _fit_matrix(cfg.O_mr, 2 * cfg.O_mr)
    tm = mr_breaks[:-1, None] + (um[None, :] + 1) * 0.5 * np.diff(mr_breaks)[:, None]
    raw = np.zeros((B, 3 + 2 * K, E, O), complex)
    mr_coefs = np.zeros((B, K, cfg.E_mr, cfg.O_mr), complex)
    merger, t_shift = [], np.empty(B)
    for b, theta in enumerate(thetas):
        orb = Orbit(tuple(theta), 0.5 * cfg.x_low, min(cfg.x_end, cfg.x_end_frac * last_stable_x(theta)))
        # Phase is zero at x_end: shift it so that the model ends at phi_end.
        u = orb.u_of_phi(ph.ravel() - phi_end)
        if u.min() <= -1.0:
            raise SelfCheckError(f"model phase range reaches below the orbit for theta = {theta}")
        # The merger-ringdown joins the orbit at the blend start b0, which lies -b0
        # before the (2,2) amplitude peak: the model's time is the orbit's less the
        # peak's, t = 0 at the peak.
        t_lo = float(npcheb.chebval(u.min(), orb.c_t))
        mr = merger_ringdown(orb, phi_end, -cfg.b0, t_lo, theta)
        t_shift[b] = mr.t_b - cfg.b0
        vals = np.empty((3 + K, u.size), complex)
        vals[0] = npcheb.chebval(u, orb.c_t) - t_shift[b]
        vals[1] = npcheb.chebval(u, orb.c_L)
        vals[2] = orb.x(u)
        vals[3:] = orb.content(u)
        raw[b, :3 + K] = vals.reshape(3 + K, E, 2 * O) @ fit.T
        raw[b, 3 + K:, :, 0] = 1.0  # ratio of each mode to its phased 4PN weight
        mr_coefs[b] = mr.modes(tm.ravel() + t_shift[b]).reshape(K, cfg.E_mr, -1) @ fit_mr.T
        merger.append(mr)
    l = np.array([m[0] for m in MODES], np.int32)
    m = np.array([m[1] for m in MODES], np.int32)
    slot = np.array([m[2] for m in MODES], np.int32)
    return Model(thetas, breaks, raw, mr_breaks, mr_coefs, l, m, slot, blend_stencil(cfg, breaks),
                 tuple(merger), t_shift)


# ---------------------------------------------------------------- merger-ringdown
#
# Remnant and quasi-normal-mode fits written from the published formulas:
# Pan et al. (2011) for the remnant mass of a non-spinning binary, Barausse &
# Rezzolla (2009) for the remnant spin of an aligned-spin binary, and Berti,
# Cardoso & Will (2006) for the fundamental modes of a Kerr black hole of mass Mf
# and spin j:  Mf omega = f1 + f2 (1 - j)^f3,  Q = q1 + q2 (1 - j)^q3, tau = 2 Q / omega.
QNM_FITS = {(2, 2): (1.5251, -1.1568, 0.1292, 0.7000, 1.4187, -0.4990),
            (2, 1): (0.6000, -0.2339, 0.4175, -0.3000, 2.3561, -0.2277),
            (3, 3): (1.8956, -1.3043, 0.1818, 0.9000, 2.3430, -0.4810)}
PEAK_FRACTION = 0.5   # GW frequency of (2,2) at its amplitude peak, over omega_220
DAMPING_ONSET = 4.0   # n of the damping factor (1 + exp(n (t - t_d) / tau))^(-1/n)


def remnant(theta):
    """(Mf, af) of the remnant black hole, in units of the binary's total mass."""
    q, c1, c2 = (float(v) for v in theta)
    eta = q / (1.0 + q) ** 2
    mf = 1.0 + (math.sqrt(8.0 / 9.0) - 1.0) * eta - 0.4333 * eta ** 2 - 0.4392 * eta ** 3
    r2 = 1.0 / (q * q)                       # (m2 / m1)^2
    a = (c1 + c2 * r2) / (1.0 + r2)
    af = (a + a * eta * (-0.1229 * a + 0.4537 * eta - 2.8904)
          + eta * (2.0 * math.sqrt(3.0) - 3.5171 * eta + 2.5763 * eta ** 2))
    return mf, af


def qnm(l, m, mf, af):
    """(omega, tau) of the (l, m, 0) quasi-normal mode.  A remnant spinning against the
    orbit (af < 0, only at high q with large anti-aligned spins) takes the
    non-spinning values, the fits covering prograde modes only."""
    f1, f2, f3, q1, q2, q3 = QNM_FITS[(l, m)]
    one_j = 1.0 - min(max(af, 0.0), 0.99)
    omega = (f1 + f2 * one_j ** f3) / mf
    return omega, 2.0 * (q1 + q2 * one_j ** q3) / omega


def _log_expm1(z):
    return z + np.log1p(-np.exp(-z))


def _sigmoid(z):
    return 0.5 * (1.0 + np.tanh(0.5 * z))


class FrequencyTrack:
    """GW frequency of one mode from the matching time t_b on,

        omega(t) = omega_q (1 + w(t))^(-3/8),   w(t) = lam log(1 + exp(c (t0 - t) / lam)).

    Early on w falls linearly in t: the leading-order chirp, omega ~ (t_c - t)^(-3/8).
    Late, w -> 0 as exp(-c t / lam): omega rises to the ringdown frequency omega_q,
    approached at the rate c / lam = 2 / tau.  c and t0 make omega and d omega / dt
    equal to the inspiral's at t_b."""

    def __init__(self, t_b, om_b, dom_b, om_q, tau):
        if not 0.0 < om_b < om_q or not dom_b > 0.0:
            raise SelfCheckError(f"no merger-ringdown from omega = {om_b:.4g}, d omega/dt = {dom_b:.4g} "
                                 f"to omega_q = {om_q:.4g}")
        self.om_q = om_q
        y = om_b / om_q
        w_b = y ** (-8.0 / 3.0) - 1.0
        dw = (8.0 / 3.0) * y ** (-11.0 / 3.0) * dom_b / om_q      # -dw/dt at t_b
        rate = 2.0 / tau
        self.lam = dw / rate
        for _ in range(6):      # c = dw / sigmoid(s_b) and lam = c / rate: sigmoid(s_b) ~ 1
            s_b = _log_expm1(w_b / self.lam)
            self.c = dw / _sigmoid(s_b)
            self.lam = self.c / rate
        self.t0 = t_b + self.lam * s_b / self.c

    def _s(self, t):
        return self.c * (self.t0 - np.asarray(t, float)) / self.lam

    def omega(self, t):
        w = self.lam * np.logaddexp(0.0, self._s(t))
        return self.om_q * (1.0 + w) ** -0.375

    def dlog_omega(self, t):
        """d ln omega / dt."""
        s = self._s(t)
        return 0.375 * self.c * _sigmoid(s) / (1.0 + self.lam * np.logaddexp(0.0, s))

    def time_of(self, y):
        """The time at which omega = y omega_q."""
        return self.t0 - self.lam * _log_expm1((y ** (-8.0 / 3.0) - 1.0) / self.lam) / self.c

    def phase(self, t_b, t):
        """The integral of omega from t_b to each t >= t_b (8-point Gauss-Legendre
        between consecutive times)."""
        t = np.asarray(t, float)
        order = np.argsort(t)
        ts = np.concatenate([[t_b], t[order]])
        g, gw = np.polynomial.legendre.leggauss(8)
        lo, hi = ts[:-1, None], ts[1:, None]
        pieces = (self.omega(0.5 * (hi + lo) + 0.5 * (hi - lo) * g) @ gw) * 0.5 * (hi - lo)[:, 0]
        out = np.empty_like(t)
        out[order] = np.cumsum(pieces)
        return out


@dataclasses.dataclass
class MergerRingdown:
    """The merger-ringdown of one row, in the orbit's time (zero at x_end): the inspiral
    up to the matching time t_b, then per mode k the frequency track to its
    quasi-normal mode and the amplitude |c_k(t_b)| (omega_k / omega_k(t_b))^p_k D_k(t) /
    D_k(t_b) with D_k = (1 + exp(n (t - t_d) / tau_k))^(-1/n), n = DAMPING_ONSET: p_k
    continues the inspiral's amplitude slope, t_d puts the (2,2) peak where its
    frequency reaches PEAK_FRACTION of omega_220, and D_k ~ exp(-(t - t_d) / tau_k) a
    few tau_k / n after t_d: the amplitude decays at the mode's damping time."""
    orb: Orbit
    phi_end: float
    t_b: float
    t_peak: float
    t_d: float
    remnant: tuple
    tracks: list
    p: np.ndarray
    tau: np.ndarray
    c_b: np.ndarray               # mode content at t_b
    phase_b: float                # orbital phase at t_b

    def modes(self, t):
        """Full modes h_k(t) (K, n) = content * exp(i s phase), t in the orbit's time."""
        t = np.asarray(t, float)
        m = np.array([mm[1] for mm in MODES], float)
        out = np.empty((len(MODES), t.size), complex)
        early = t < self.t_b
        u = self.orb.u_of_t(t[early])
        phase = npcheb.chebval(u, self.orb.c_phi) + self.phi_end
        out[:, early] = self.orb.content(u) * np.exp(1j * PHASE_SIGN * m[:, None] * phase)
        tl = t[~early]
        for k, track in enumerate(self.tracks):
            n = DAMPING_ONSET
            log_amp = (self.p[k] * np.log(track.omega(tl) / track.omega(self.t_b))
                       - np.logaddexp(0.0, n * (tl - self.t_d) / self.tau[k]) / n
                       + np.logaddexp(0.0, n * (self.t_b - self.t_d) / self.tau[k]) / n)
            ph = m[k] * self.phase_b + track.phase(self.t_b, tl)
            out[k, ~early] = self.c_b[k] * np.exp(log_amp + 1j * PHASE_SIGN * ph)
        return out


def _content_rates(orb: Orbit, u, h=1e-5):
    """Per mode, d arg(content)/du and d ln|content|/du at each u (K, n)."""
    c = orb.content(np.concatenate([u - h, u + h]))
    lo, hi = c[:, :u.size], c[:, u.size:]
    return np.angle(hi / lo) / (2 * h), np.log(np.abs(hi) / np.abs(lo)) / (2 * h)


def _merger_from(orb: Orbit, phi_end, t_b, rem, table=None):
    """The merger-ringdown matched to the inspiral at the orbit time t_b.  `table`
    (u, d arg/du, d ln|.|/du) stands in for the content's rates while the matching
    time is sought; the final match takes them at t_b itself."""
    u = float(orb.u_of_t(np.array([t_b]))[0])
    dt_du = float(npcheb.chebval(u, orb.c_dt))
    omega = float(orb.x(u)) ** 1.5
    d_omega = 1.5 * omega * orb.half / dt_du            # d Omega/dt = 1.5 Omega (d ln x/du) / (dt/du)
    if table is None:
        d_arg, d_lnabs = (r[:, 0] / dt_du for r in _content_rates(orb, np.array([u])))
        c_b = orb.content(np.array([u]))[:, 0]
    else:
        d_arg, d_lnabs = (np.array([np.interp(u, table[0], r[k]) / dt_du for k in range(len(MODES))])
                          for r in table[1:])
        c_b = None
    tracks, p, tau = [], np.empty(len(MODES)), np.empty(len(MODES))
    searching = table is not None       # the search needs the (2,2) track alone
    for k, (l, m, _) in enumerate(MODES[:1] if searching else MODES):
        om_q, tau[k] = qnm(l, m, *rem)
        om_b = m * omega + PHASE_SIGN * d_arg[k]          # -d arg(h_k)/dt
        tracks.append(FrequencyTrack(t_b, om_b, m * d_omega, om_q, tau[k]))
        p[k] = min(max(d_lnabs[k] / (m * d_omega / om_b), 0.0), 3.0)
    t_peak = float(tracks[0].time_of(PEAK_FRACTION))
    # (2,2) peaks where p dln(omega)/dt = -dln(D)/dt = sigmoid(n (t - t_d) / tau) / tau.
    g = min(max(p[0] * tau[0] * float(tracks[0].dlog_omega(t_peak)), 1e-9), 0.9)
    t_d = t_peak + tau[0] * math.log((1.0 - g) / g) / DAMPING_ONSET
    phase = float(npcheb.chebval(u, orb.c_phi)) + phi_end
    return MergerRingdown(orb, phi_end, t_b, t_peak, t_d, rem, tracks, p, tau, c_b, phase)


def merger_ringdown(orb: Orbit, phi_end, lead, t_lo, theta, margin=40.0) -> MergerRingdown:
    """The merger-ringdown whose (2,2) amplitude peaks `lead` after the matching time,
    which is sought between the orbit time t_lo and `margin` before the inspiral's end
    (t = 0).  A slow merger that would need a later match is matched there and peaks
    more than `lead` after it."""
    rem = remnant(theta)
    u_tab = np.linspace(float(orb.u_of_t(np.array([t_lo]))[0]), 1.0, 513)
    table = (u_tab, *_content_rates(orb, u_tab))
    lo, hi = t_lo, -margin
    if _merger_from(orb, phi_end, hi, rem, table).t_peak - hi < lead:
        for _ in range(40):
            mid = 0.5 * (lo + hi)
            if _merger_from(orb, phi_end, mid, rem, table).t_peak - mid > lead:
                lo = mid
            else:
                hi = mid
    return _merger_from(orb, phi_end, hi, rem)


# ---------------------------------------------------------------- the pipeline

class Stages:
    """Runs and times the stages; keeps their inputs for the NumPy references."""

    def __init__(self, log=True):
        self.log = log
        self.rows = []

    def run(self, name, nrows, fn, *args, **kwargs):
        t0 = time.perf_counter()
        out = fn(*args, **kwargs)
        dt = time.perf_counter() - t0
        self.rows.append({"stage": name, "rows": nrows, "seconds": dt, "args": args, "kwargs": kwargs})
        if self.log:
            print(f"  {name:<28} rows {nrows:>4}   {1e3 * dt:9.2f} ms", flush=True)
        return out


@dataclasses.dataclass
class Result:
    t_grid: np.ndarray
    hp: np.ndarray
    hc: np.ndarray
    tau0: np.ndarray
    t_seam: np.ndarray
    seam: dict
    pack: dict
    stages: Stages
    flags: dict


def _refs():
    """The NumPy references of bench/, by stage; None where a bench module is missing."""
    refs = {}
    try:
        import bench_glue as g
        refs["fmin_starts64"] = g._fmin_numpy
        refs["span_pack64"] = g._span_numpy
        refs["scatterc64"] = g._scatter_numpy
    except ImportError:
        pass
    try:
        import bench_evaluator as ev
        refs["evaluate_batch"] = lambda breaks, coefs, phi: ev.np_values(
            breaks, np.zeros(coefs.shape[1], np.int32), coefs, phi, rows_phi=True)
    except ImportError:
        pass
    try:
        import bench_fused as bf
        refs["blend_project"] = lambda **a: bf.np_blend_project(a)
    except ImportError:
        pass
    try:
        import bench_ext_pack as bp
        refs["build_extension_pack_batch"] = bp.row_loop
    except (ImportError, AttributeError):
        pass
    try:
        import bench_synthesis as bs
        refs["evaluate_hybrid_batch"] = bs.numpy_hybrid_batch
        refs["swsh_weights64"] = bs.numpy_swsh
        refs["assemble_imr64"] = bs.numpy_assemble
    except (ImportError, AttributeError):
        pass
    return refs


def blend_stencil(cfg: Config, breaks: np.ndarray) -> dict:
    """The model's shared phase grid over its range and the collocation stencil of C = 2 O
    Chebyshev points per element back onto O coefficients: fixed with the model's knots."""
    phi = np.linspace(breaks[0], breaks[-1], cfg.n_phi)
    u, p2s = _fit_matrix(cfg.O, 2 * cfg.O)
    pts = (breaks[:-1, None] + (u[None, :] + 1) * 0.5 * np.diff(breaks)[:, None]).ravel()
    i0 = np.clip(np.searchsorted(phi, pts, side="right") - 1, 0, cfg.n_phi - 2)
    stw = (pts - phi[i0]) / (phi[i0 + 1] - phi[i0])
    return dict(phi=phi, i0=i0.astype(np.int64), stw=stw, p2s=np.ascontiguousarray(p2s))


def blend_inputs(model: Model) -> dict:
    """Arguments of blend_project: the raw pieces on the model's stencil, every mode
    blended from its direct piece and its ratio piece."""
    B, K = len(model.thetas), len(MODES)
    return dict(breaks=model.breaks, Craw=model.raw, p_tau=0, p_xpc=2,
                dIdx=np.arange(3, 3 + K, dtype=np.int32), rIdx=np.arange(3 + K, 3 + 2 * K, dtype=np.int32),
                wIdx=model.slot, emm=model.m, thetas=model.thetas,
                vD=np.full((B, K), 1e-4), pvR=np.full((B, K), 1e-2), calR=np.ones(K),
                **model.stencil)


def time_grid(cfg: Config, tau0: np.ndarray) -> np.ndarray:
    """One geometric-time grid for the batch, from the earliest start to mr_hi."""
    t_first = math.floor(float(np.min(tau0)) / cfg.dt) * cfg.dt
    n = int(math.ceil((cfg.mr_hi - t_first) / cfg.dt)) + 1
    return t_first + cfg.dt * np.arange(n)


def run_pipeline(cfg: Config, model: Model, t_grid=None, log=True) -> Result:
    st = Stages(log)
    B, K = len(model.thetas), len(MODES)
    f_min = np.full(B, cfg.f_min)

    # Fused coefficient stage: the raw pieces on a shared phase grid, blended with the
    # 4PN weights by inverse variance and projected back onto the elements.
    modes, tau_grid = st.run("blend_project", B, rr.blend_project, **blend_inputs(model))
    coefs = np.concatenate([model.raw[:, :3], modes], axis=1)  # tau, J, x, blended modes
    if not (tau_grid[:, 1:] > tau_grid[:, :-1]).all():
        raise SelfCheckError("the model's time map is not monotonic on the phase grid")

    # The model at its first phase: the seam values the extension must meet.
    seam_phi = np.full((B, 1), model.breaks[0])
    seam_model = st.run("evaluate_batch (model seam)", B, rr.evaluate_batch,
                        model.breaks, coefs, seam_phi)

    # Start times from f_min on a stencil of phase nodes (element fit contraction).
    S = 4 * cfg.E
    phi_nodes = np.linspace(model.breaks[0], model.breaks[-1], S)
    kidx = np.clip(np.searchsorted(model.breaks, phi_nodes, side="right") - 1, 0, cfg.E - 1)
    u = 2 * (phi_nodes - model.breaks[kidx]) / (model.breaks[kidx + 1] - model.breaks[kidx]) - 1
    V = npcheb.chebvander(u, cfg.O - 1)
    C_tau = np.ascontiguousarray(model.raw[:, 0].real)
    C_x = np.ascontiguousarray(model.raw[:, 2].real)
    _, _, low_flag = st.run("fmin_starts64", B, rr.fmin_starts64, C_tau, C_x,
                                         kidx.astype(np.int32), V, f_min)

    # Extension packs for the rows whose f_min lies below the model's reach.
    pack = st.run("build_extension_pack_batch", B, rr.build_extension_pack_batch,
                  model.breaks, model.tau, model.J, modes, model.l, model.m, model.slot,
                  model.thetas, f_min, n_per_orbit=cfg.n_per_orbit)
    engaged = pack["engaged"]
    res_flags = {"below_reach": int(low_flag.sum()), "engaged": int(engaged.sum())}
    if not engaged.all():
        raise SelfCheckError(f"rows {np.flatnonzero(~engaged).tolist()} need no extension at "
                             f"f_min = {cfg.f_min:.6g}; this demo synthesises extended rows only")
    offsets, coffsets = pack["offsets"], pack["coffsets"]
    tau0 = pack["t_knots"][offsets[:-1]].copy()     # each row starts at f_min
    tau_end = pack["t_knots"][offsets[1:] - 1].copy()
    t_seam = seam_model[:, 0, 0].real.copy()        # tau(phi_start): the model's first time

    if t_grid is None:
        t_grid = time_grid(cfg, tau0)
    N = t_grid.size
    t_geo = np.ascontiguousarray(np.broadcast_to(t_grid, (B, N)))

    _, t_eval, tail, n0, n1, i0p = st.run("span_pack64", B, rr.span_pack64, t_geo, tau0,
                                                cfg.mr_lo, cfg.mr_hi, cfg.b0, 0.0)
    m = model.m
    h_pack = st.run("evaluate_hybrid_batch", B, rr.evaluate_hybrid_batch, pack["t_knots"], offsets,
                    pack["phi_c"], coffsets, pack["phi_knots"], pack["mode_c"], m, PHASE_SIGN, t_eval)
    h_insp = st.run("scatterc64 (inspiral)", B, rr.scatterc64, h_pack, n0, n1, N)

    # Merger-ringdown fits on the grid's tail from the blend start i0 on.  Tail column j
    # of row b holds grid index n0[b] + i0p + j; only grid indices from i0 on reach the
    # assembly, so each row takes those N - i0 columns out of its tail (zero where a grid
    # index lies outside the row's window) straight in the layout assemble_imr64 reads.
    i0 = int(np.searchsorted(t_grid, cfg.b0, side="left"))
    cols = (i0 - i0p - n0).astype(np.int64)[:, None] + np.arange(N - i0)
    outside = (cols < 0) | (cols >= tail.shape[1])
    t_mr = np.take_along_axis(tail, np.clip(cols, 0, tail.shape[1] - 1), axis=1)
    h_mr = st.run("evaluate_batch (ringdown)", B, rr.evaluate_batch, model.mr_breaks,
                  model.mr_coefs, t_mr)
    if outside.any():
        np.copyto(h_mr, 0.0, where=outside[:, None, :])

    # Spin-weight -2 harmonics: wp for (l, m), wm = (-1)^l Y_{l,-m} for the reflection.
    ells = np.concatenate([model.l, model.l]).astype(np.int32)
    emms = np.concatenate([model.m, -model.m]).astype(np.int32)
    Y = st.run("swsh_weights64", B, rr.swsh_weights64, ells, emms,
               np.full(B, cfg.inclination), np.full(B, cfg.azimuth))
    wp = np.ascontiguousarray(Y[:, :K])
    wm = np.ascontiguousarray(Y[:, K:] * ((-1.0) ** model.l)[None, :])

    idx = np.arange(K, dtype=np.int32)
    hp, hc = st.run("assemble_imr64", B, rr.assemble_imr64, h_insp, idx, h_mr, idx, i0, t_geo,
                    tau0, tau0, tau_end, cfg.mr_hi, cfg.b0, cfg.blend1, wp, wm)

    # The extension's side of the seam (just below the model's first time) and the model's.
    delta = 1e-6
    t_probe = np.column_stack([t_seam - delta, t_seam + delta])
    h_probe = rr.evaluate_hybrid_batch(pack["t_knots"], offsets, pack["phi_c"], coffsets,
                                       pack["phi_knots"], pack["mode_c"], m, PHASE_SIGN, t_probe)
    rot = np.exp(1j * PHASE_SIGN * m[None, :] * model.breaks[0])
    seam = {"extension": h_probe[:, :, 0], "after": h_probe[:, :, 1],
            "model": seam_model[:, 3:, 0] * rot}
    return Result(t_grid, hp, hc, tau0, t_seam, seam, pack, st, res_flags)


# ---------------------------------------------------------------- checks, references, plot

def self_check(cfg: Config, model: Model, res: Result, row: int, seam_rel: float = 1e-3):
    if not (np.isfinite(res.hp).all() and np.isfinite(res.hc).all()):
        bad = np.argwhere(~(np.isfinite(res.hp) & np.isfinite(res.hc)))[:3].tolist()
        raise SelfCheckError(f"assembled strain is not finite (first bad (row, sample): {bad})")
    if not (np.abs(res.hp).max(axis=1) > 0).all():
        raise SelfCheckError("a row of the assembled strain is zero everywhere")
    mod = res.seam["model"]
    scale = np.abs(mod).max(axis=1, keepdims=True)
    rel = np.maximum(np.abs(res.seam["extension"] - mod), np.abs(res.seam["after"] - mod)) / scale
    worst = np.unravel_index(np.argmax(rel), rel.shape)
    if not rel.max() < seam_rel:
        raise SelfCheckError(
            f"the extension does not join the model at the seam: row {worst[0]}, mode "
            f"{MODES[worst[1]][:2]}: relative jump {rel.max():.3e} (limit {seam_rel:g})")
    alone = run_pipeline(cfg, model.rows([row]), t_grid=res.t_grid, log=False)
    for name, a, b in (("h+", alone.hp[0], res.hp[row]), ("hx", alone.hc[0], res.hc[row])):
        if not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
            n = int(np.count_nonzero(a.view(np.uint64) != b.view(np.uint64)))
            raise SelfCheckError(f"row {row} recomputed alone differs from its batch row in {name} "
                                 f"at {n} samples (max |diff| {np.abs(a - b).max():.3e})")
    return rel.max()


def reference_ratios(res: Result, refs: dict, repeats: int = 2):
    """Time each stage's NumPy reference on the stage's own inputs (best of `repeats`)."""
    out = []
    for row in res.stages.rows:
        name = row["stage"].split(" ")[0]
        fn = refs.get(name)
        if fn is None:
            out.append((row["stage"], row["seconds"], None))
            continue
        best = math.inf
        for _ in range(repeats):
            t0 = time.perf_counter()
            fn(*row["args"], **row["kwargs"])
            best = min(best, time.perf_counter() - t0)
        out.append((row["stage"], row["seconds"], best))
    return out


def _check_json(ap: argparse.ArgumentParser, path: str):
    """--json names a file in a folder that exists."""
    target = pathlib.Path(path)
    if not path.strip():
        ap.error("argument --json: must name a file, not an empty string")
    if target.is_dir():
        ap.error(f"argument --json: {path} is a folder")
    if not target.parent.is_dir():
        ap.error(f"argument --json: folder {target.parent} does not exist")


def write_timings(path: pathlib.Path, cfg: Config, res: Result, wall: float, passes: int):
    """The summary's figures as JSON: the whole pass's and each stage's best seconds."""
    stages = [{"stage": r["stage"], "seconds": r["seconds"]} for r in res.stages.rows]
    path.write_text(json.dumps({"rows": cfg.rows, "threads": demo.threads(), "passes": passes,
                                "wall_seconds": wall, "waveforms_per_second": cfg.rows / wall,
                                "stages": stages}, indent=1))


def write_plot(cfg: Config, model: Model, res: Result, rows, path: pathlib.Path):
    """h+ and hx of `rows` against time: the whole waveform, the seam, and the merger."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    path.parent.mkdir(parents=True, exist_ok=True)
    fig, axes = plt.subplots(len(rows), 3, figsize=(14, 3.0 * len(rows)), squeeze=False,
                             gridspec_kw={"width_ratios": [3, 1.5, 1.5]})
    for (ax_all, ax_seam, ax_mr), b in zip(axes, rows):
        q, c1, c2 = model.thetas[b]
        end = res.pack["t_knots"][res.pack["offsets"][b + 1] - 1]
        for ax, lo, hi in ((ax_all, res.tau0[b], cfg.mr_hi),
                           (ax_seam, res.t_seam[b] - 250.0, res.t_seam[b] + 250.0),
                           (ax_mr, cfg.b0 - 150.0, cfg.mr_hi)):
            keep = (res.t_grid >= lo) & (res.t_grid <= hi)
            t = res.t_grid[keep]
            ax.plot(t, res.hp[b, keep], lw=0.6, label=r"$h_+$")
            ax.plot(t, res.hc[b, keep], lw=0.6, alpha=0.8, label=r"$h_\times$")
            if lo <= res.t_seam[b] <= hi:
                ax.axvline(res.t_seam[b], color="k", ls="--", lw=0.9, label="seam: extension | model")
            if cfg.b0 < hi:
                ax.axvspan(cfg.b0, min(cfg.blend1, end), color="0.85", zorder=0,
                           label="blend into merger-ringdown")
            ax.set_xlim(max(lo, res.tau0[b]), hi)
            ax.set_xlabel("time t / M  (t = 0: peak of the (2,2) amplitude)", fontsize=8)
            ax.set_ylabel("strain  r h / M", fontsize=8)
        ax_all.set_title(f"row {b}: q = {q:.2f}, chi1z = {c1:+.2f}, chi2z = {c2:+.2f}, "
                         f"f_min = {cfg.f_min:.4f}/M", fontsize=9)
        ax_seam.set_title("the seam: 4PN extension | model", fontsize=9)
        ax_mr.set_title("blend and merger-ringdown", fontsize=9)
        ax_all.legend(loc="lower left", fontsize=7, ncol=4)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


MAX_REPEATS = 100          # more timed passes do not change a best-of figure
# Memory of a run, per row: about 2 MB whatever the grid (the model's fits, the
# extension packs, the blend stage's phase grids and its NumPy reference), and
# per row and grid sample the arrays of two passes alive at once (the kept
# result and the pass being timed): t_geo, span_pack64's two grids, the packed
# and the scattered modes and (h+, hx), with a quarter more for the module's
# workspace and NumPy's temporaries.
ROW_BYTES = 2_000_000


def sample_bytes(n_modes: int) -> float:
    """Peak bytes per row and grid sample (340 with the demo's three modes)."""
    one_pass = 8 + 2 * 8 + 2 * 16 * n_modes + 2 * 8
    return 1.25 * 2 * one_pass


def positive_int(text: str) -> int:
    """An option's whole number of at least 1 (--rows, --repeats); argparse turns the
    error into a usage line and exit status 2."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def repeats_count(text: str) -> int:
    """--repeats: 1 to MAX_REPEATS timed passes."""
    value = positive_int(text)
    if value > MAX_REPEATS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_REPEATS}, not {value}")
    return value


def positive_float(text: str) -> float:
    """An option's finite number above 0 (--dt)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number above 0, not {text}")
    return value


def _parameter_box(cfg: Config, n: int):
    """Parameter points on an n^3 grid over the batch's ranges (corners included)."""
    qs = np.linspace(*cfg.q_range, n)
    chis = np.linspace(-cfg.chi_max, cfg.chi_max, n)
    return [(float(q), float(a), float(b)) for q in qs for a in chis for b in chis]


def fastest_ringdown(cfg: Config):
    """(omega, (l, m), theta): the highest quasi-normal-mode frequency of any mode for
    any remnant of the batch's parameter ranges, the highest frequency in the strain."""
    best = (0.0, None, None)
    for theta in _parameter_box(cfg, 9):
        rem = remnant(theta)
        for l, m, _ in MODES:
            omega = qnm(l, m, *rem)[0]
            if omega > best[0]:
                best = (omega, (l, m), theta)
    return best


def longest_span(cfg: Config) -> float:
    """An upper estimate of the time grid's length (from the earliest start at f_min to
    mr_hi), from the 4PN orbits of the corners of the parameter ranges: the lightest
    secondary with aligned spins inspirals longest.  Each row's merger-ringdown is
    matched at least 40 M before its orbit ends and peaks -b0 after the match."""
    longest = 0.0
    for theta in _parameter_box(cfg, 2):
        x_hi = min(cfg.x_end, cfg.x_end_frac * last_stable_x(theta))
        orb = Orbit(theta, 0.5 * cfg.x_low, x_hi)
        u = (math.log(cfg.x_low) - orb.mid) / orb.half
        t_start = float(npcheb.chebval(u, orb.c_t))        # <= 0: the orbit ends at 0
        longest = max(longest, cfg.mr_hi + (-40.0 - cfg.b0) - t_start)
    return longest


def _read_number(path) -> float | None:
    """The number a /proc or /sys file holds, else None (absent, unreadable, "max")."""
    try:
        return float(pathlib.Path(path).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _meminfo_available() -> float | None:
    """Bytes the kernel can give without swapping (MemAvailable), else physical memory."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return 1024.0 * float(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    try:
        return float(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
    except (OSError, ValueError, AttributeError):
        return None


def _address_space_left() -> float | None:
    """What the address-space limit (RLIMIT_AS, `ulimit -v`) leaves this process,
    less what it maps already (VmSize); None without a limit."""
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (ImportError, OSError, ValueError):
        return None
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    mapped = 0.0
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    mapped = 1024.0 * float(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return max(0.0, soft - mapped)


def _cgroup_memory_left(membership="/proc/self/cgroup", root="/sys/fs/cgroup") -> float | None:
    """What the memory limits of this process's control group and of the groups above
    it leave (memory.max less memory.current in cgroup v2; memory.limit_in_bytes
    less memory.usage_in_bytes in v1); None where no group has a limit."""
    try:
        lines = pathlib.Path(membership).read_text().splitlines()
    except OSError:
        return None
    groups = []                        # (mount, own path, limit file, usage file)
    for line in lines:
        hid, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if hid == "0" and controllers == "":
            for mount in (root, f"{root}/unified"):
                groups.append((mount, path, "memory.max", "memory.current"))
        elif "memory" in controllers.split(","):
            groups.append((f"{root}/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"))
    left = None
    for mount, path, limit_file, usage_file in groups:
        # The group and every group above it, up to the mount's root (a container
        # that mounts its own group as the root sees only that).
        parts = [p for p in path.split("/") if p]
        for depth in range(len(parts), -1, -1):
            folder = pathlib.Path(mount, *parts[:depth])
            limit = _read_number(folder / limit_file)
            if limit is None or limit >= 2.0 ** 62:     # "max", or v1's "no limit"
                continue
            room = max(0.0, limit - (_read_number(folder / usage_file) or 0.0))
            left = room if left is None else min(left, room)
    return left


def available_memory() -> tuple[float, str] | None:
    """The memory this run may take, and what sets it: the least of the kernel's
    MemAvailable, what the address-space limit leaves and what the control group's
    memory limit leaves."""
    found = [(n, what) for n, what in (
        (_meminfo_available(), "memory available"),
        (_address_space_left(), "address space the process may still map (ulimit -v)"),
        (_cgroup_memory_left(), "memory its control group may still take (memory.max)"),
    ) if n is not None]
    return min(found, key=lambda f: f[0]) if found else None


def _size(n: float) -> str:
    if not math.isfinite(n):
        return "more than 1e308 bytes"
    return f"about {n / 1e9:,.1f} GB" if n < 1e15 else f"about {n:.1e} bytes"


def _cannot_write(folder: pathlib.Path, path: pathlib.Path) -> str | None:
    """Why the picture could not be written to path, or None.  A file is made in the
    folder and removed again: permission bits do not tell (root passes them in /sys
    and /proc, where no file can be made)."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".pipeline-", suffix=".probe", dir=folder)
    except OSError as exc:
        return f"no file can be made in folder {folder} ({exc.strerror or exc})"
    os.close(fd)
    os.unlink(probe)
    if path.exists():
        try:
            with open(path, "ab"):    # opened to write, its content left as it is
                pass
        except OSError as exc:
            return f"{path} cannot be written ({exc.strerror or exc})"
    return None


def _check_out(ap: argparse.ArgumentParser, out: str, default: str):
    """--out names a file matplotlib can write, in a folder that exists (the default's
    folder is made when the picture is written)."""
    if not out.strip():
        ap.error("argument --out: must name a picture file, not an empty string")
    path = pathlib.Path(out)
    if path.is_dir():
        ap.error(f"argument --out: {out} is a folder; name a file in it, e.g. {path / 'waveform.png'}")
    folder = path.parent
    if out != default:
        if not folder.exists():
            ap.error(f"argument --out: folder {folder} does not exist")
        if not folder.is_dir():
            ap.error(f"argument --out: {folder} is not a folder")
        why = _cannot_write(folder, path)
        if why:
            ap.error(f"argument --out: {why}")
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        return                         # no picture is written: nothing else to check
    kinds = sorted(FigureCanvasBase.get_supported_filetypes())
    if path.suffix[1:].lower() not in kinds:
        ap.error(f"argument --out: {out} needs a suffix matplotlib can write: .{', .'.join(kinds)}")


def check_options(ap: argparse.ArgumentParser, args, base: Config, default_out: str) -> Config:
    """The options together, before any work: a grid fine enough to show the strain's
    highest frequency and a run that fits in the memory available."""
    cfg = dataclasses.replace(base, rows=args.rows, dt=base.dt if args.dt is None else args.dt)
    if args.dt is not None:
        omega, (l, m), theta = fastest_ringdown(cfg)
        limit = PI / omega
        if args.dt > limit:
            ap.error(f"argument --dt: {args.dt:g} M is too coarse to show the waveform: the ({l},{m}) "
                     f"mode rings down at up to {omega:.3f}/M (the remnant of q = {theta[0]:g}, "
                     f"chi1z = {theta[1]:g}, chi2z = {theta[2]:g}), and two samples per cycle need "
                     f"dt <= {limit:.2f} M")
    if not args.no_plot:
        _check_out(ap, args.out, default_out)
    samples = longest_span(cfg) / cfg.dt + 2.0
    need = cfg.rows * (ROW_BYTES + sample_bytes(len(MODES)) * samples)
    found = available_memory()
    if found is not None and not need <= found[0]:
        have, what = found
        ap.error(f"arguments --rows {cfg.rows} and --dt {cfg.dt:g}: the run would need "
                 f"{_size(need)} ({cfg.rows:,} rows of up to {samples:,.4g} samples), more than "
                 f"the {have / 1e9:,.1f} GB of {what}")
    return cfg


def main(argv=None, base: Config | None = None) -> int:
    base = base or Config()
    default_out = str(ROOT / "demo-output" / "waveform.png")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=positive_int, default=base.rows, metavar="B",
                    help="waveforms in the batch (default: %(default)s)")
    ap.add_argument("--dt", type=positive_float, default=None, metavar="M",
                    help="sample spacing of the time grid, in units of the total mass M; at most "
                         "half a period of the fastest ringdown of any parameter point in the "
                         f"batch's ranges, whatever --rows (default: {base.dt})")
    ap.add_argument("--out", default=default_out, metavar="PNG",
                    help="where the picture of two rows goes; a file matplotlib can write, in a "
                         "folder that exists (default: %(default)s)")
    ap.add_argument("--repeats", type=repeats_count, default=3,
                    help=f"timed passes, 1 to {MAX_REPEATS}; the whole pass and each stage count "
                         "their best (default: %(default)s)")
    ap.add_argument("--no-plot", action="store_true", help="write no picture")
    ap.add_argument("--no-reference", action="store_true", help="skip the NumPy reference timings")
    ap.add_argument("--json", metavar="PATH", default=None,
                    help="also write the timings (the whole pass and each stage, best of the timed "
                         "passes) to PATH as JSON, for the benchmarks")
    args = ap.parse_args(argv)
    cfg = check_options(ap, args, base, default_out)
    if args.json is not None:
        _check_json(ap, args.json)

    demo.main()
    print(f"\npipeline: B = {cfg.rows} waveforms, modes {[mm[:2] for mm in MODES]}, "
          f"f_min = {cfg.f_min:.5f}/M (x = {cfg.x_low}), dt = {cfg.dt} M")
    t0 = time.perf_counter()
    model = build_model(cfg, parameter_points(cfg))
    print(f"  synthetic model (NumPy fits)  rows {cfg.rows:>4}   {1e3 * (time.perf_counter() - t0):9.2f} ms"
          "   (set-up, not counted)")
    try:
        # A first pass grows the workspace pools and faults the result pages in; the
        # second is the one timed, as the benchmarks time warm calls.
        t0 = time.perf_counter()
        run_pipeline(cfg, model, log=False)
        print(f"  warm-up pass                  rows {cfg.rows:>4}   {1e3 * (time.perf_counter() - t0):9.2f} ms"
              f"   (not counted)\n  first timed pass (of {args.repeats}; the summary keeps each stage's best):")
        t0 = time.perf_counter()
        res = run_pipeline(cfg, model)
        wall = time.perf_counter() - t0
        # Further passes for the summary: the whole pass counts with its best wall-clock
        # time, each stage with its own best.
        for _ in range(args.repeats - 1):
            t0 = time.perf_counter()
            again = run_pipeline(cfg, model, t_grid=res.t_grid, log=False)
            wall = min(wall, time.perf_counter() - t0)
            for mine, other in zip(res.stages.rows, again.stages.rows):
                mine["seconds"] = min(mine["seconds"], other["seconds"])
        seam = self_check(cfg, model, res, row=cfg.rows // 2)
    except SelfCheckError as exc:
        print(f"\nSELF-CHECK FAILED: {exc}", file=sys.stderr)
        return 1

    stages = sum(r["seconds"] for r in res.stages.rows)
    n_ext = res.pack["report"]["orbits_added"]
    passes = max(1, args.repeats)
    print(f"\nsummary: {cfg.rows / wall:,.1f} waveforms/s ({1e3 * wall:.1f} ms wall-clock for the whole pass, "
          f"{cfg.rows} rows of {res.t_grid.size} samples, {demo.threads()} threads; best of {passes} passes)")
    print(f"  stages {1e3 * stages:.1f} ms (sum of each stage's best), glue between them "
          f"{1e3 * max(0.0, wall - stages):.1f} ms")
    print(f"  f_min below the model's reach in {res.flags['below_reach']} rows (fmin_starts64), "
          f"{res.flags['engaged']} extension packs built")
    print(f"  extensions add {n_ext.min():.1f} to {n_ext.max():.1f} orbits below the model; "
          f"seam jump <= {seam:.1e} (relative); row {cfg.rows // 2} alone == its batch row (bitwise)")
    if args.json is not None:
        try:
            write_timings(pathlib.Path(args.json), cfg, res, wall, passes)
        except OSError as exc:
            print(f"\ncould not write the timings {args.json}: {exc}", file=sys.stderr)
            return 1
    if not args.no_reference:
        print(f"\n  {'stage':<28} {'module ms':>10} {'numpy ms':>10} {'ratio':>8}")
        for name, t_mod, t_np in reference_ratios(res, _refs()):
            if t_np is None:
                print(f"  {name:<28} {1e3 * t_mod:>10.2f} {'-':>10} {'-':>8}")
            else:
                print(f"  {name:<28} {1e3 * t_mod:>10.2f} {1e3 * t_np:>10.2f} {t_np / t_mod:>7.1f}x")
        print(f"  (module ms: each stage's best of the {passes} timed passes, below the first pass's line"
              " above\n   when a later pass was faster; NumPy references from bench/, best of two runs on"
              " each stage's own\n   inputs; the numpy ms of build_extension_pack_batch is not NumPy:"
              " it is the module's own row\n   builder, build_extension_pack, called row by row in a"
              " Python loop)")
    if not args.no_plot:
        try:
            path = write_plot(cfg, model, res, [0, cfg.rows - 1] if cfg.rows > 1 else [0],
                              pathlib.Path(args.out))
        except (OSError, ValueError) as exc:
            print(f"\ncould not write the picture {args.out}: {exc}", file=sys.stderr)
            return 1
        print(f"\nwrote {path}" if path else "\nmatplotlib is not installed: no plot written")
    print("all self-checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
