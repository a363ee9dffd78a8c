#!/usr/bin/env python3
"""Reference values for the battery model's hard cases, from a general-purpose
ODE solver (scipy's solve_ivp, Radau, at tight tolerances).

The cell is built from docs/battery-model.md alone: its parameters are read
from the documented default battery file, and its equations are the ones the
document states. Nothing of the tool's own simulator is used. The printed rows
are frozen in test_battery_model.cpp (BatteryReference); run this again when
the documented default or the equations change:

    python3 tests/tool/battery_reference.py docs/battery-model.md

Needs python3-scipy (the tests themselves do not).
"""
import configparser
import math
import sys

import numpy as np
from scipy.integrate import solve_ivp


def default_battery(doc_path):
    text = open(doc_path, encoding="utf-8").read()
    start = text.index("<!-- the built-in default -->\n```ini\n") + len("<!-- the built-in default -->\n```ini\n")
    ini = text[start:text.index("```", start)]
    p = configparser.ConfigParser(inline_comment_prefixes=(";",), comment_prefixes=("#", ";"))
    p.optionxform = str
    p.read_string(ini)
    table = lambda sec: sorted((float(k), float(v)) for k, v in p[sec].items())
    b = p["battery"]
    vf = p["led_vf"]
    temps = [float(x) for x in vf["temps_c"].split()]
    rows = sorted((float(k), [float(x) for x in v.split()]) for k, v in vf.items() if k != "temps_c")
    return {
        "capacity_mah": float(b["capacity_mah"]), "cutoff_mv": float(b["cutoff_mv"]),
        "system_load_ma": float(b["system_load_ma"]), "tau_ms": float(b["tau_ms"]), "tau2_ms": float(b["tau2_ms"]),
        "heat_capacity": float(b["heat_capacity_j_per_k"]), "thermal_resistance": float(b["thermal_resistance_k_per_w"]),
        "ocv": table("ocv"), "r0": table("r0"), "r1": table("r1"), "r2": table("r2"),
        "vf_temps": temps, "vf_rows": rows, "eff": table("driver_efficiency"),
        "resistance_scale": float(p["ageing"]["resistance_scale"]),
        "capacity_scale": float(p["ageing"]["capacity_scale"]),
    }


def interp(points, x):
    """Linear between points, held at the ends."""
    xs = [q[0] for q in points]
    ys = [q[1] for q in points]
    return float(np.interp(x, xs, ys))


def vf_mv(m, led_ma, temp_c):
    col = [interp(list(zip(m["vf_temps"], row)), temp_c) for _, row in m["vf_rows"]]
    return interp(list(zip([r[0] for r in m["vf_rows"]], col)), led_ma)


class Cell:
    """The documented equations, in volts, amperes, ohms, watts and seconds."""

    def __init__(self, m, led_ua, temp_c, thermal=False, ambient_c=None):
        self.m = m
        self.led_ma = led_ua / 1000.0
        self.temp0 = temp_c
        self.thermal = thermal
        self.ambient = temp_c if ambient_c is None else ambient_c
        self.i_sys = m["system_load_ma"] / 1000.0
        self.q_as = m["capacity_mah"] * m["capacity_scale"] * 3.6
        self.tau1 = m["tau_ms"] / 1000.0
        self.tau2 = m["tau2_ms"] / 1000.0

    def figures(self, temp_c):
        m = self.m
        s = m["resistance_scale"] / 1000.0
        r0, r1, r2 = (s * interp(m[k], temp_c) for k in ("r0", "r1", "r2"))
        p = 0.0
        if self.led_ma > 0:
            p = self.led_ma * vf_mv(m, self.led_ma, temp_c) / 1e6 / (interp(m["eff"], self.led_ma) / 100.0)
        return r0, r1, r2, p

    def terminal(self, y):
        soc, v1, v2 = y[0], y[1], y[2]
        temp = y[3] if self.thermal else self.temp0
        r0, r1, r2, p = self.figures(temp)
        e = interp(self.m["ocv"], max(0.0, soc)) / 1000.0 - v1 - v2 - r0 * self.i_sys
        disc = e * e - 4 * r0 * p
        if disc < 0 or e <= 0:
            return None, None, disc, (r0, r1, r2)
        v = 0.5 * (e + math.sqrt(disc))
        return v, self.i_sys + p / v, disc, (r0, r1, r2)

    def rhs(self, t, y):
        v, i, disc, (r0, r1, r2) = self.terminal(y)
        if v is None:  # past the fold: hold, the event has stopped the run
            i = self.i_sys
        d = [-100.0 * i / self.q_as, (r1 * i - y[1]) / self.tau1, (r2 * i - y[2]) / self.tau2]
        if self.thermal:
            heat = i * i * r0 + (y[1] ** 2 / r1 if r1 > 0 else 0) + (y[2] ** 2 / r2 if r2 > 0 else 0)
            d.append((heat - (y[3] - self.ambient) / self.m["thermal_resistance"]) / self.m["heat_capacity"])
        return d

    def start(self, soc):
        _, r1, r2, _ = self.figures(self.temp0)
        y = [soc, self.i_sys * r1, self.i_sys * r2]
        if self.thermal:
            y.append(self.temp0)
        return y


def simulate(m, soc, temp_c, duration_ms, led_ua, thermal=False, ambient_c=None, cutoff_event=False):
    cell = Cell(m, led_ua, temp_c, thermal, ambient_c)
    # The supply collapses where the discriminant reaches 0. The current's
    # slope grows without bound there, so the event is taken a hair before
    # (1e-12 V^2, well under a nanosecond here), where the solver still steps.
    fold = lambda t, y: cell.terminal(y)[2] - 1e-12
    fold.terminal, fold.direction = True, -1
    events = [fold]
    if cutoff_event:
        below = lambda t, y: (cell.terminal(y)[0] or 0.0) - m["cutoff_mv"] / 1000.0
        below.terminal, below.direction = True, -1
        events.append(below)
    sol = solve_ivp(cell.rhs, (0, duration_ms / 1000.0), cell.start(soc), method="Radau", rtol=1e-12,
                    atol=[1e-12, 1e-14, 1e-14] + ([1e-12] if thermal else []), events=events,
                    dense_output=True, max_step=max(duration_ms / 1000.0 / 200, 1e-3))
    if sol.status < 0:
        raise RuntimeError("the solver failed: " + sol.message)
    out = {}
    t_end = sol.t[-1]
    ts = np.unique(np.concatenate([sol.t, np.linspace(0, t_end, 20001)]))
    vs = [cell.terminal(sol.sol(t))[0] for t in ts]
    ok = [(v, t) for v, t in zip(vs, ts) if v is not None]
    v_min, t_min = min(ok)
    out["v_min_mv"] = v_min * 1000
    out["t_min_ms"] = t_min * 1000
    out["collapse_ms"] = sol.t_events[0][0] * 1000 if len(sol.t_events[0]) else -1
    if cutoff_event:
        out["cutoff_ms"] = sol.t_events[1][0] * 1000 if len(sol.t_events[1]) else -1
    y = sol.y[:, -1]
    out["soc_end"] = y[0]
    if thermal:
        out["temp_end_c"] = y[3]
    out["v_end_mv"] = (cell.terminal(y)[0] or 0) * 1000
    return out


# The hard cases: cold, nearly empty, long torches, near the fold, a collapse.
# (what, soc %, temp C, duration ms, LED uA)
PULSES = [
    ("cold, nearly empty flash", 5, -20, 100, 150000),
    ("cold, full, a strong flash", 100, -20, 100, 1500000),
    ("cold, half full, a long flash near the fold", 50, -20, 1280, 780000),
    ("freezing, a 1 s flash", 20, 0, 1000, 1000000),
    ("empty at the gauge, warm", 0, 25, 1280, 1000000),
    ("hot, full, the strongest flash", 100, 60, 1280, 2000000),
    ("between table points", 37, 2.5, 3000, 1200000),
    ("cold torch, a minute", 10, -10, 60000, 500000),
    ("the longest torch, warm", 30, 25, 65535, 1500000),
    ("the longest torch, cold and nearly empty", 15, -20, 65535, 150000),
    ("collapse within a flash", 50, -20, 1000, 1000000),
    ("collapse late in a torch", 40, -10, 30000, 1100000),
]


def main():
    m = default_battery(sys.argv[1] if len(sys.argv) > 1 else "docs/battery-model.md")
    print("    // what, soc, temp_c, duration_ms, led_ua, v_min_mv, t_min_ms, collapse_ms")
    for what, soc, temp, dur, ua in PULSES:
        r = simulate(m, soc, temp, dur, ua)
        print('    {"%s", %g, %g, %g, %d, %.6f, %.6f, %.6f},' %
              (what, soc, temp, dur, ua, r["v_min_mv"] if r["collapse_ms"] < 0 else 0, r["t_min_ms"],
               r["collapse_ms"]))
    # Over time, from rest under the phone's own load, the torch on at 0: a
    # ten-minute torch warming the cell, a cold one, and one that takes the
    # phone to its cutoff. (what, soc, temp, ambient, duration ms, LED uA)
    print("    // over time: what, soc, temp_c, ambient_c, duration_ms, led_ua, soc_end, temp_end_c, v_end_mv, cutoff_ms")
    for what, soc, temp, amb, dur, ua in [("ten-minute torch", 60, 10, 10, 600000, 750000),
                                          ("ten-minute torch, cold", 12, -10, -10, 600000, 300000),
                                          ("torch to the cutoff", 12, -10, -10, 600000, 400000)]:
        r = simulate(m, soc, temp, dur, ua, thermal=True, ambient_c=amb, cutoff_event=True)
        print('    {"%s", %g, %g, %g, %g, %d, %.9f, %.9f, %.6f, %.6f},' %
              (what, soc, temp, amb, dur, ua, r["soc_end"], r["temp_end_c"], r["v_end_mv"], r["cutoff_ms"]))


if __name__ == "__main__":
    main()
