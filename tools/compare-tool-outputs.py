#!/usr/bin/env python3
"""Runs every case of the glintbeacon tool against two tool binaries and
compares what they do, byte for byte.

Each case runs in a folder of its own, on fresh simulated phones laid out by
the tool under test, with TMPDIR inside that folder. What is compared: the
standard output, standard error and exit status of every command of the
case (its set-up commands too), and every file and link the case's folder
holds afterwards (the phones' files, the written CSV and SVG files, scratch
folders left behind). Only what honestly differs between two builds is
normalised: the case's own folder (cases use relative paths, so it shows only
in scratch paths) and the library file each tool loads.

    tools/compare-tool-outputs.py OLD_TOOL NEW_TOOL [--jobs 8] [--only REGEX]

Exit status: 0 when every case is identical, 1 when any differs, 2 on a
usage error. A refactoring of the tool runs it before and after; running it
with the same binary twice shows that the cases themselves are stable.
"""

import argparse
import concurrent.futures
import difflib
import json
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CFG_PATH = os.path.join(SOURCE, "profiles", "default", "system", "etc", "flashled_calc_parameters.cfg")
PROFILES = ["default", "cold", "nearly-empty", "charging", "hot", "fault", "unknown-battery"]
TIMEOUT = 120

BATTERY_INI = """\
[battery]
name = bench cell
capacity_mah = 2800
cutoff_mv = 3100
system_load_ma = 600
tau_ms = 80

[ocv]
0 = 3400
10 = 3680
20 = 3750
50 = 3870
80 = 4090
100 = 4350

[r0]
-20 = 420
0 = 210
25 = 110
60 = 85

[r1]
-20 = 380
0 = 160
25 = 60
60 = 40

[led_vf]
temps_c = -20 25 60
50 = 2860 2750 2660
500 = 3210 3100 3010
1000 = 3400 3290 3200
2000 = 3680 3570 3480

[driver_efficiency]
100 = 80
1000 = 85
2000 = 82
"""

BAD_BATTERY_INI = "[battery]\nname = half\ncutoff_mv = fast\n[ocv]\n0 = 3400\n[mystery]\nx = 1\n"


def default_cfg():
    with open(DEFAULT_CFG_PATH, "rb") as f:
        return f.read()


def with_keys(cfg, keys):
    """The calibration with each key's line replaced (or appended)."""
    lines = cfg.split(b"\n")
    for key, value in keys.items():
        k = key.encode()
        hit = False
        for i, line in enumerate(lines):
            if re.match(rb"^" + re.escape(k) + rb" *=", line):
                lines[i] = k + b" = " + value.encode() if value is not None else b""
                hit = True
        if not hit and value is not None:
            lines.insert(len(lines) - 1, k + b" = " + value.encode())
    return b"\n".join(lines)


# --- Bench logs for fit ---------------------------------------------------------

def pulse_log(temps, socs, soc_column=True, rest_step_s=0.5, edge_step_s=0.01):
    """A small pulse test: at each temperature and state of charge a rest, a
    1 A pulse of 2 s and a rest of 8 s, on a cell of two RC branches, with a
    fixed pattern of noise."""
    rows, t, k = [], 0.0, 0
    for temp in temps:
        for soc in socs:
            ocv = 3400 + 8 * soc
            scale = 1 + (25 - temp) / 40
            r0, branches = 60 * scale, ((30 * scale, 0.2), (20 * scale, 3.0))
            start, length = t + 5, 2.0
            times = [t + j * rest_step_s for j in range(int(4.5 / rest_step_s))]
            times += [start - 0.5 + j * edge_step_s for j in range(int(0.5 / edge_step_s) + 1)]
            times += [start + j * edge_step_s for j in range(1, int(length / edge_step_s))]
            times += [start + length + j * edge_step_s for j in range(1, int(1 / edge_step_s))]
            times += [start + length + 1 + j * 0.25 for j in range(1, 28)]
            for tt in times:
                on = start < tt <= start + length
                v = ocv - (r0 if on else 0)
                for r, tau in branches:
                    if tt > start:
                        charged = 1 - math.exp(-(min(tt, start + length) - start) / tau)
                        v -= r * charged * (math.exp(-(tt - start - length) / tau) if tt > start + length else 1)
                v += ((k * 7919) % 17 - 8) * 0.1
                k += 1
                rows.append("%.3f,%d,%.2f,%.2f" % (tt, 1000 if on else 0, v, temp + ((k * 31) % 5 - 2) * 0.02) +
                            (",%d" % soc if soc_column else ""))
            t = times[-1] + 0.5
    head = "time_s,current_ma,voltage_mv,temp_c" + (",soc_percent" if soc_column else "")
    return ("\n".join([head] + rows) + "\n").encode()


def led_sweep(temps, currents, input_power=True):
    head = "current_ma,voltage_mv,temp_c" + (",input_mw" if input_power else "")
    rows = []
    for temp in temps:
        for j, ma in enumerate(currents):
            vf = 2113 - 2.4 * (temp - 25) + 169 * math.log(ma) + 0.211 * ma + (j % 3 - 1) * 0.7
            rows.append("%g,%.2f,%g" % (ma, vf, temp) + (",%.1f" % (ma * vf / 1000 / 0.85) if input_power else ""))
    return ("\n".join([head] + rows) + "\n").encode()


PULSES_HEAD = b"time_s,current_ma,voltage_mv,temp_c,soc_percent\n"
FIT_LOGS = {
    "in/no-voltage.csv": b"time_s,current_ma,temp_c\n0,0,25\n",
    "in/not-number.csv": PULSES_HEAD + b"0,0,3800,25,50\n0.1,0,38OO,25,50\n",
    "in/time-back.csv": PULSES_HEAD + b"0,0,3800,25,50\n0.2,0,3800,25,50\n0.1,0,3800,25,50\n",
    "in/no-pulse.csv": PULSES_HEAD + b"0,0,3800,25,50\n1,0,3800,25,50\n2,0,3800,25,50\n",
    "in/pulses.csv": pulse_log([5, 35], [80, 50]),
    "in/pulses-one.csv": pulse_log([25], [90, 60, 30]),
    "in/pulses-counted.csv": pulse_log([25], [80, 50], soc_column=False),
    "in/pulses-coarse.csv": pulse_log([25], [80, 50], rest_step_s=0.5, edge_step_s=0.5),
    "in/sweep.csv": led_sweep([-20, 25, 60], [50, 100, 250, 500, 1000, 1500, 2000]),
    "in/sweep-one.csv": led_sweep([30], [100, 500, 1000], input_power=False),
}


def inputs():
    """Files every case may use, under in/."""
    cfg = default_cfg()
    files = {
        "in/cal.cfg": cfg,
        "in/aggressive.cfg": with_keys(cfg, {"ratio_vdrop_normal": "100", "v_batt_min": "2800",
                                             "max_if_flash": "2000000"}),
        "in/timid.cfg": with_keys(cfg, {"ratio_vdrop_normal": "30", "max_if_flash": "600000"}),
        "in/other.cfg": with_keys(cfg, {"vf_factory": "3600", "rtotal_min": "300"}),
        "in/missing-key.cfg": with_keys(cfg, {"eff_h": None}),
        "in/widths.cfg": with_keys(cfg, {"ratio_vdrop_normal": "300", "debug_log": "256", "eff_l": "0120",
                                         "vf_ref": "0", "c_redye": "80"}),
        "in/debug.cfg": with_keys(cfg, {"debug_log": "1"}),
        "in/hex.cfg": with_keys(cfg, {"v_batt_min": "0xd48", "c_alien": "050"}),
        "in/not-number.cfg": with_keys(cfg, {"rtotal_min": "abc"}),
        "in/no-value.cfg": cfg.replace(b"eff_h = 85", b"eff_h"),
        "in/indented.cfg": cfg.replace(b"eff_h = 85", b" eff_h = 85"),
        "in/crlf.cfg": cfg.replace(b"\n", b"\r\n"),
        "in/bom.cfg": b"\xef\xbb\xbf" + cfg,
        "in/twice.cfg": cfg + b"eff_h = 70\nc_redeye = 60\n",
        "in/empty.cfg": b"",
        "in/comments.cfg": b"# nothing but a comment\n",
        "in/binary.cfg": bytes(range(256)),
        "in/factory": b"0x10 0x0e\n",
        "in/bad-factory": b"zz\n",
        "in/battery.ini": BATTERY_INI.encode(),
        "in/bad-battery.ini": BAD_BATTERY_INI.encode(),
        # A supply path so resistive that the load cannot be supplied.
        "in/weak-battery.ini": BATTERY_INI.replace("-20 = 420\n0 = 210\n25 = 110\n60 = 85",
                                                   "-20 = 3000\n0 = 3000\n25 = 3000\n60 = 3000").encode(),
    }
    files.update(FIT_LOGS)
    return files


# --- Cases ---------------------------------------------------------------------

class Case:
    def __init__(self, name, argv, setup=(), stdin=b"", env=None, prepare=None):
        self.name = name
        self.argv = argv
        self.setup = list(setup)  # argv lists run first, with the same tool
        self.stdin = stdin
        self.env = env or {}
        self.prepare = prepare  # a function of the case folder, run before the set-up


CASES = []


def case(name, argv, **kw):
    CASES.append(Case(name, argv, **kw))


def phone(profile="default", name="phone", *extra):
    return ["sim", "create", name, "--profile", profile] + list(extra)


def on(profile="default", *state):
    """A case's set-up: a phone of the profile, then sim set with the state."""
    steps = [phone(profile)]
    if state:
        steps.append(["--root", "phone", "sim", "set"] + list(state))
    return steps


def write(path, content):
    def prepare(folder):
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full):
            os.remove(full)
        with open(full, "wb") as f:
            f.write(content)
    return prepare


def chain(*steps):
    def prepare(folder):
        for s in steps:
            s(folder)
    return prepare


def remove(path):
    def prepare(folder):
        full = os.path.join(folder, path)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        elif os.path.lexists(full):
            os.remove(full)
    return prepare


def symlink(target, path):
    def prepare(folder):
        full = os.path.join(folder, path)
        if os.path.lexists(full):
            os.remove(full)
        os.symlink(target, full)
    return prepare


def mkfifo(path):
    def prepare(folder):
        os.mkfifo(os.path.join(folder, path))
    return prepare


def mkdir(path):
    def prepare(folder):
        os.makedirs(os.path.join(folder, path), exist_ok=True)
    return prepare


BATT = "phone/sys/class/power_supply/battery/"
DRIVER = "phone/sys/class/misc/pmi8994-flash/device/"
CFG_IN_PHONE = "phone/system/etc/flashled_calc_parameters.cfg"

# Every command path, and the top level: --help in both forms.
COMMAND_PATHS = ["", "sim", "sim create", "sim set", "sim show", "status", "avail", "torch", "video-torch", "flash",
                 "flash fire", "flash stop", "shot", "force-off", "fault", "check-config", "map", "margin", "fit",
                 "fit battery", "fit led", "shell"]


def define_cases():
    # The command line as a whole.
    case("no-arguments", [])
    case("json-no-command", ["--json"])
    case("version", ["--version"])
    case("version-json", ["--json", "--version"])
    case("h", ["-h"])
    for path in COMMAND_PATHS:
        words = path.split() if path else []
        case("help " + path, words + ["--help"])
        case("help-json " + path, ["--json"] + words + ["--help"])
        case("help-after-json " + path, words + ["--help", "--json"])
    case("unknown-command", ["frobnicate"])
    case("unknown-command-json", ["--json", "frobnicate", "--x"])
    case("unknown-option", ["--frob"])
    case("unknown-option-json", ["--json", "--frob", "status"])
    case("empty-root", ["--root", "", "status"])
    case("root-missing", ["--root", "nowhere", "status"])
    case("root-missing-json", ["--json", "--root", "nowhere", "status"])
    case("root-not-a-phone", ["--root", "in", "status"])
    case("root-from-environment", ["status"], setup=on(), env={"GLINTBEACON_ROOT": "phone"})
    case("root-after-command", ["status", "--root", "phone", "--json"], setup=on())
    case("verbose", ["-v", "--root", "phone", "torch", "on", "--current", "150000"], setup=on())
    case("verbose-json", ["-v", "--json", "--root", "phone", "status"], setup=on())
    case("no-root-status", ["status"])
    case("no-root-avail", ["avail", "flash", "--duration", "100"])
    case("no-root-json", ["--json", "fault"])

    # sim
    case("sim-alone", ["sim"])
    case("sim-alone-json", ["--json", "sim"])
    for p in PROFILES:
        case("sim-create " + p, ["sim", "create", "phone", "--profile", p])
        case("sim-create-json " + p, ["--json", "sim", "create", "phone", "--profile", p])
    case("sim-create-state", ["sim", "create", "phone", "--voltage-uv", "3450000", "--current-ua", "-200000",
                              "--temp-tenths", "-55", "--status", "Not charging", "--technology", "Li-poly",
                              "--fault", "4"])
    case("sim-create-state-json", ["--json", "sim", "create", "phone", "--voltage-uv", "3450000", "--fault", "0"])
    case("sim-create-not-empty", ["sim", "create", "in"])
    case("sim-create-not-empty-json", ["--json", "sim", "create", "in"])
    case("sim-create-force", ["sim", "create", "phone", "--force", "--profile", "cold"], setup=on(),
         prepare=write("phone/notes.txt", b"mine\n"))
    case("sim-create-bad-profile", ["sim", "create", "phone", "--profile", "warm"])
    case("sim-create-no-dir", ["sim", "create"])
    case("sim-create-file", ["sim", "create", "in/cal.cfg"])
    for opt, value in [("--voltage-uv", "0x20"), ("--voltage-uv", ""), ("--voltage-uv", "1e3"),
                       ("--voltage-uv", "9999999999999999"), ("--current-ua", "- 5"), ("--temp-tenths", "010"),
                       ("--fault", "+7"), ("--status", ""), ("--status", "Charg\ning"), ("--technology", "x" * 64),
                       ("--technology", "x" * 63)]:
        case("sim-create-option %s=%r" % (opt, value), ["sim", "create", "phone", opt, value])
    case("sim-set-no-root", ["sim", "set", "--voltage-uv", "3500000"])
    case("sim-set-nothing", ["--root", "phone", "sim", "set"], setup=on())
    case("sim-set-not-phone", ["--root", "in", "sim", "set", "--fault", "1"])
    case("sim-set", ["--root", "phone", "sim", "set", "--voltage-uv", "3300000", "--current-ua", "150000",
                     "--temp-tenths", "450", "--status", "Charging", "--technology", "Unknown", "--fault", "-1"],
         setup=on())
    case("sim-set-json", ["--json", "--root", "phone", "sim", "set", "--temp-tenths", "-200"], setup=on())
    case("sim-set-through-link", ["--root", "phone", "sim", "set", "--voltage-uv", "3500000"], setup=on(),
         prepare=chain(write("outside", b"1\n"), symlink("../../../../../outside", BATT + "voltage_now")))
    case("sim-show", ["--root", "phone", "sim", "show"], setup=on("fault"))
    case("sim-show-json", ["--json", "--root", "phone", "sim", "show"], setup=on("charging"))
    case("sim-show-no-root", ["sim", "show"])
    case("sim-show-broken", ["--root", "phone", "sim", "show"], setup=on(),
         prepare=chain(remove(BATT + "temp"), write(BATT + "status", b"\x01\xff\n"), remove("phone/data")))
    case("sim-show-broken-json", ["--json", "--root", "phone", "sim", "show"], setup=on(),
         prepare=chain(remove(BATT + "temp"), remove(CFG_IN_PHONE)))

    # status
    for p in PROFILES:
        case("status " + p, ["--root", "phone", "status"], setup=on(p))
        case("status-json " + p, ["--json", "--root", "phone", "status"], setup=on(p))
    case("status-after-lights", ["--root", "phone", "status"],
         setup=on() + [["--root", "phone", "torch", "on", "--current", "200000"],
                       ["--root", "phone", "flash", "fire", "--current", "500000", "--duration", "300", "--sync"]])
    for name, prep in [
        ("empty-voltage", write(BATT + "voltage_now", b"")),
        ("text-voltage", write(BATT + "voltage_now", b"lots\n")),
        ("long-voltage", write(BATT + "voltage_now", b"3800000000000000000\n")),
        ("no-current", remove(BATT + "current_now")),
        ("folder-temp", chain(remove(BATT + "temp"), mkdir(BATT + "temp"))),
        ("binary-status", write(BATT + "status", b"\x00\x01Charging\n")),
        ("no-technology", remove(BATT + "technology")),
        ("bad-registers", chain(write(DRIVER + "current1", b"900\n"), write(DRIVER + "mode", b"7\n"),
                                write(DRIVER + "strobe", b"5\n"), remove(DRIVER + "flash_timer"))),
        ("no-fault-file", remove(DRIVER + "fault_status")),
        ("missing-key", write(CFG_IN_PHONE, with_keys(default_cfg(), {"eff_h": None, "c_alien": None}))),
        ("one-missing-key", write(CFG_IN_PHONE, with_keys(default_cfg(), {"eff_h": None}))),
        ("no-calibration", remove(CFG_IN_PHONE)),
        ("not-number", write(CFG_IN_PHONE, with_keys(default_cfg(), {"rtotal_min": "abc"}))),
        ("no-value", write(CFG_IN_PHONE, default_cfg().replace(b"eff_h = 85", b"eff_h"))),
        ("debug", write(CFG_IN_PHONE, with_keys(default_cfg(), {"debug_log": "1"}))),
        ("force-off-set", write("phone/properties/libglintbeacon.force_off", b"1")),
        ("driver-link-out", chain(write("outside", b"0\n"), symlink("../../../../../../../outside", DRIVER + "mode"))),
        ("battery-link-out", chain(write("outside", b"3800000\n"),
                                   symlink("../../../../../../outside", BATT + "voltage_now"))),
    ]:
        case("status " + name, ["--root", "phone", "status"], setup=on(), prepare=prep)
        case("status-json " + name, ["--json", "--root", "phone", "status"], setup=on(), prepare=prep)

    # avail
    for p in PROFILES:
        for light, extra in [("flash", ["--duration", "100"]), ("flash", ["--duration", "95", "--redeye"]),
                             ("torch", ["--duration", "3000"])]:
            case("avail %s %s %s" % (p, light, " ".join(extra)), ["--root", "phone", "avail", light] + extra,
                 setup=on(p))
        case("avail-json " + p, ["--json", "--root", "phone", "avail", "flash", "--duration", "200"], setup=on(p))
        case("avail-explain " + p, ["--root", "phone", "avail", "flash", "--duration", "100", "--explain"],
             setup=on(p))
        case("avail-explain-json " + p, ["--json", "--root", "phone", "avail", "torch", "--duration", "2000",
                                         "--explain"], setup=on(p))
        case("avail-battery " + p, ["--root", "phone", "avail", "flash", "--duration", "100", "--battery",
                                    "default"], setup=on(p))
    for d in ["0", "1", "599", "600", "700", "1280", "1290", "3001", "65535"]:
        case("avail-duration " + d, ["--root", "phone", "avail", "flash", "--duration", d], setup=on())
        case("avail-duration-torch " + d, ["--root", "phone", "avail", "torch", "--duration", d], setup=on())
        case("avail-duration-explain " + d, ["--root", "phone", "avail", "flash", "--duration", d, "--explain"],
             setup=on())
    for name, state in [("hot", ["--temp-tenths", "650"]), ("low", ["--voltage-uv", "3350000"]),
                        ("very-low", ["--voltage-uv", "3000000"]), ("charging", ["--status", "Charging"]),
                        ("unknown", ["--technology", "Unknown"]), ("charging-unknown",
                                                                   ["--status", "Charging", "--technology", "Unknown"]),
                        ("high-current", ["--current-ua", "-2500000"]), ("cold", ["--temp-tenths", "-300"]),
                        ("fault", ["--fault", "2"]), ("fault-minus", ["--fault", "-1"])]:
        case("avail-state " + name, ["--root", "phone", "avail", "flash", "--duration", "100", "--redeye"],
             setup=on("default", *state))
        case("avail-state-explain " + name, ["--root", "phone", "avail", "flash", "--duration", "100", "--redeye",
                                             "--explain"], setup=on("default", *state))
        case("avail-state-explain-torch " + name, ["--json", "--root", "phone", "avail", "torch", "--duration",
                                                   "3000", "--explain"], setup=on("default", *state))
        case("avail-state-long " + name, ["--root", "phone", "avail", "flash", "--duration", "700", "--explain",
                                          "--battery", "default"], setup=on("default", *state))
    for name, prep in [("missing-key", write(CFG_IN_PHONE, with_keys(default_cfg(), {"eff_h": None}))),
                       ("no-calibration", remove(CFG_IN_PHONE)),
                       ("not-number", write(CFG_IN_PHONE, with_keys(default_cfg(), {"rtotal_min": "abc"}))),
                       ("no-voltage", remove(BATT + "voltage_now")),
                       ("timid", write(CFG_IN_PHONE, with_keys(default_cfg(), {"ratio_vdrop_normal": "30"}))),
                       ("zero-drop", write(CFG_IN_PHONE, with_keys(default_cfg(), {"v_batt_min": "4500"}))),
                       ("big-fallback", write(CFG_IN_PHONE, with_keys(default_cfg(),
                                                                      {"if_flash_critical": "900000"}))),
                       ("no-fault-file", remove(DRIVER + "fault_status"))]:
        for extra in [[], ["--explain"], ["--battery", "default"]]:
            case("avail-broken %s %s" % (name, " ".join(extra)),
                 ["--root", "phone", "avail", "flash", "--duration", "700"] + extra, setup=on(), prepare=prep)
            case("avail-broken-json %s %s" % (name, " ".join(extra)),
                 ["--json", "--root", "phone", "avail", "flash", "--duration", "100"] + extra, setup=on(),
                 prepare=prep)
    case("avail-torch-redeye", ["--root", "phone", "avail", "torch", "--duration", "100", "--redeye"], setup=on())
    case("avail-explain-no-root", ["avail", "flash", "--duration", "100", "--explain"])
    case("avail-explain-not-phone", ["--root", "in", "avail", "flash", "--duration", "100", "--explain"])
    case("avail-battery-file", ["--root", "phone", "avail", "torch", "--duration", "3000", "--battery",
                                "in/battery.ini"], setup=on())
    case("avail-battery-file-json", ["--json", "--root", "phone", "avail", "flash", "--duration", "100", "--battery",
                                     "in/battery.ini"], setup=on("cold"))
    case("avail-battery-bad", ["--root", "phone", "avail", "flash", "--duration", "100", "--battery",
                               "in/bad-battery.ini"], setup=on())
    case("avail-battery-missing", ["--json", "--root", "phone", "avail", "flash", "--duration", "100", "--battery",
                                   "in/none.ini"], setup=on())
    case("avail-battery-unreadable-state", ["--root", "phone", "avail", "flash", "--duration", "100", "--battery",
                                            "default"], setup=on(), prepare=write(BATT + "temp", b"warm\n"))
    case("avail-no-duration", ["--root", "phone", "avail", "flash"], setup=on())
    case("avail-bad-light", ["--root", "phone", "avail", "strobe", "--duration", "5"], setup=on())
    case("avail-bad-duration", ["--json", "--root", "phone", "avail", "flash", "--duration", "65536"], setup=on())
    case("avail-hex-duration", ["--root", "phone", "avail", "flash", "--duration", "0x20"], setup=on())
    case("avail-debug-verbose", ["-v", "--root", "phone", "avail", "flash", "--duration", "100"], setup=on(),
         prepare=write(CFG_IN_PHONE, with_keys(default_cfg(), {"debug_log": "1"})))

    # torch
    for args in [["on"], ["on", "--current", "150000"], ["on", "--current", "0"], ["on", "--current", "30000"],
                 ["on", "--current", "400000"], ["on", "--current", "500000"], ["on", "--current", "500000", "--force"],
                 ["on", "--current", "390000", "--duration", "100"], ["on", "--current", "390000", "--duration", "0"],
                 ["off"], ["off", "--current", "5"], ["on", "--current", "-1"], ["blink"], []]:
        case("torch " + " ".join(args), ["--root", "phone", "torch"] + args, setup=on())
        case("torch-json " + " ".join(args), ["--json", "--root", "phone", "torch"] + args, setup=on())
    for p in ["cold", "nearly-empty", "fault", "hot"]:
        case("torch-profile " + p, ["--root", "phone", "torch", "on", "--current", "300000"], setup=on(p))
        case("torch-profile-force " + p, ["--root", "phone", "torch", "on", "--current", "300000", "--force"],
             setup=on(p))
    case("torch-force-off", ["--root", "phone", "torch", "on"], setup=on() + [["--root", "phone", "force-off", "on"]])
    case("torch-force-off-json", ["--json", "--root", "phone", "torch", "on", "--current", "100000"],
         setup=on() + [["--root", "phone", "force-off", "on"]])
    case("torch-broken-driver", ["--root", "phone", "torch", "on", "--current", "100000"], setup=on(),
         prepare=chain(remove(DRIVER + "mode"), mkdir(DRIVER + "mode")))
    case("torch-no-calibration", ["--root", "phone", "torch", "on", "--current", "100000"], setup=on(),
         prepare=remove(CFG_IN_PHONE))
    case("torch-no-calibration-forced", ["--root", "phone", "torch", "on", "--current", "100000", "--force"],
         setup=on(), prepare=remove(CFG_IN_PHONE))

    # video-torch
    for args in [["on"], ["off"], ["dim"]]:
        case("video-torch " + " ".join(args), ["--root", "phone", "video-torch"] + args, setup=on())
        case("video-torch-json " + " ".join(args), ["--json", "--root", "phone", "video-torch"] + args, setup=on())
    case("video-torch-high-level", ["--root", "phone", "video-torch", "on"], setup=on(),
         prepare=write(CFG_IN_PHONE, with_keys(default_cfg(), {"if_torch_vr": "900000"})))
    case("video-torch-no-calibration", ["--root", "phone", "video-torch", "on"], setup=on(),
         prepare=remove(CFG_IN_PHONE))
    case("video-torch-force-off", ["--root", "phone", "video-torch", "on"],
         setup=on() + [["--root", "phone", "force-off", "on"]])

    # flash
    for args in [["fire", "--current", "500000", "--duration", "200"],
                 ["fire", "--current", "500000", "--duration", "200", "--sync"],
                 ["fire", "--current", "1500000", "--duration", "200"],
                 ["fire", "--current", "1500000", "--duration", "200", "--force"],
                 ["fire", "--current", "2500000", "--duration", "100"],
                 ["fire", "--current", "2500000", "--duration", "100", "--force"],
                 ["fire", "--current", "10000", "--duration", "100"],
                 ["fire", "--current", "400000", "--duration", "2000"],
                 ["fire", "--current", "400000", "--duration", "2000", "--force"],
                 ["fire", "--current", "400000", "--duration", "700"],
                 ["fire", "--current", "500001", "--duration", "700"],
                 ["fire", "--current", "400000"], ["fire", "--duration", "40"], ["fire"], ["stop"], [],
                 ["flicker"]]:
        case("flash " + " ".join(args), ["--root", "phone", "flash"] + args, setup=on())
        case("flash-json " + " ".join(args), ["--json", "--root", "phone", "flash"] + args, setup=on())
    for p in ["fault", "nearly-empty", "cold"]:
        case("flash-profile " + p, ["--root", "phone", "flash", "fire", "--current", "600000", "--duration", "100"],
             setup=on(p))
    case("flash-no-calibration", ["--root", "phone", "flash", "fire", "--current", "100000", "--duration", "100"],
         setup=on(), prepare=remove(CFG_IN_PHONE))
    case("flash-broken-timer", ["--root", "phone", "flash", "fire", "--current", "100000", "--duration", "100"],
         setup=on(), prepare=chain(remove(DRIVER + "flash_timer"), mkdir(DRIVER + "flash_timer")))
    case("flash-stop-broken", ["--json", "--root", "phone", "flash", "stop"], setup=on(),
         prepare=chain(remove(DRIVER + "mode"), mkdir(DRIVER + "mode")))

    # shot
    for args in [[], ["--duration", "200", "--sync"], ["--redeye"], ["--duration", "700"], ["--duration", "0"],
                 ["--battery", "default"], ["--battery", "default", "--svg", "shot.svg"],
                 ["--battery", "in/battery.ini", "--svg", "shot.svg", "--duration", "300"],
                 ["--svg", "shot.svg"], ["--battery", "in/bad-battery.ini"], ["--battery", "default", "--svg", "no/dir.svg"],
                 ["--battery", "default", "--svg", "in"], ["--duration", "x"]]:
        case("shot " + " ".join(args), ["--root", "phone", "shot"] + args, setup=on())
        case("shot-json " + " ".join(args), ["--json", "--root", "phone", "shot"] + args, setup=on())
    for p in PROFILES:
        case("shot-profile " + p, ["--root", "phone", "shot", "--battery", "default", "--svg", "s.svg"], setup=on(p))
    case("shot-collapse", ["--root", "phone", "shot", "--battery", "default", "--svg", "s.svg", "--duration", "1000"],
         setup=on("default", "--voltage-uv", "3450000", "--temp-tenths", "-200"),
         prepare=write(CFG_IN_PHONE, with_keys(default_cfg(), {"ratio_vdrop_normal": "100", "v_batt_min": "2800",
                                                               "max_if_flash": "2000000"})))
    case("shot-collapsing-supply", ["--root", "phone", "shot", "--battery", "in/weak-battery.ini", "--svg", "s.svg"],
         setup=on())
    case("shot-collapsing-supply-json", ["--json", "--root", "phone", "shot", "--battery", "in/weak-battery.ini"],
         setup=on())
    case("avail-collapsing-supply", ["--root", "phone", "avail", "torch", "--duration", "3000", "--battery",
                                     "in/weak-battery.ini"], setup=on())
    case("shot-no-calibration", ["--root", "phone", "shot"], setup=on(), prepare=remove(CFG_IN_PHONE))
    case("shot-bad-state", ["--root", "phone", "shot", "--battery", "default"], setup=on(),
         prepare=write(BATT + "current_now", b"much\n"))

    # force-off and fault
    for args in [["on"], ["off"], ["status"], ["maybe"], []]:
        case("force-off " + " ".join(args), ["--root", "phone", "force-off"] + args, setup=on())
        case("force-off-json " + " ".join(args), ["--json", "--root", "phone", "force-off"] + args, setup=on())
    case("force-off-status-set", ["--root", "phone", "force-off", "status"],
         setup=on() + [["--root", "phone", "force-off", "on"]])
    for p in PROFILES:
        case("fault " + p, ["--root", "phone", "fault"], setup=on(p))
        case("fault-json " + p, ["--json", "--root", "phone", "fault"], setup=on(p))
    for f in ["-1", "2147483648", "255", "-2147483648", "1099511627776"]:
        case("fault-value " + f, ["--root", "phone", "fault"], setup=on("default", "--fault", f))
    case("fault-unreadable", ["--root", "phone", "fault"], setup=on(), prepare=remove(DRIVER + "fault_status"))
    case("fault-unreadable-json", ["--json", "--root", "phone", "fault"], setup=on(),
         prepare=write(DRIVER + "fault_status", b""))

    # check-config
    for f in ["cal.cfg", "aggressive.cfg", "missing-key.cfg", "widths.cfg", "debug.cfg", "hex.cfg", "not-number.cfg",
              "no-value.cfg", "indented.cfg", "crlf.cfg", "bom.cfg", "twice.cfg", "empty.cfg", "comments.cfg",
              "binary.cfg", "none.cfg"]:
        case("check-config " + f, ["check-config", "in/" + f])
        case("check-config-json " + f, ["--json", "check-config", "in/" + f])
        case("check-config-strict " + f, ["check-config", "--strict", "in/" + f])
    case("check-config-folder", ["check-config", "in"])
    case("check-config-device", ["check-config", "/dev/null"])
    case("check-config-fifo", ["check-config", "fifo"], prepare=mkfifo("fifo"))
    case("check-config-link", ["--json", "check-config", "link.cfg"], prepare=symlink("in/cal.cfg", "link.cfg"))
    case("check-config-large", ["check-config", "big.cfg"], prepare=write("big.cfg", b"#" * ((1 << 20) + 1)))
    case("check-config-no-file", ["check-config"])
    case("check-config-escaped-name", ["check-config", "in/we\x01rd name.cfg"],
         prepare=write("in/we\x01rd name.cfg", with_keys(default_cfg(), {"eff_h": None})))

    # map
    small = ["--v-step", "300", "--t-step", "20"]
    for name, extra in [
            ("default", []), ("small", small), ("torch", small + ["--mode", "torch", "--duration", "5000"]),
            ("redeye-long", small + ["--mode", "redeye", "--duration", "700", "--charging"]),
            ("unknown", small + ["--technology", "Unknown", "--battery-current-ua", "-900000"]),
            ("compare", small + ["--compare", "in/other.cfg"]), ("compare-same", small + ["--compare", "in/cal.cfg"]),
            ("factory", small + ["--factory", "in/factory"]), ("bad-factory", small + ["--factory", "in/bad-factory"]),
            ("timid", small + ["--compare", "in/timid.cfg", "--duration", "700"]),
            ("one-cell", ["--v-from", "3800", "--v-to", "3800", "--t-from", "25", "--t-to", "25"]),
            ("fine", ["--v-from", "3000", "--v-to", "3330", "--v-step", "1", "--t-from", "-20", "--t-to", "30",
                      "--t-step", "1"]),
            ("jobs", small + ["--jobs", "3"]),
            ("uniform", ["--v-from", "2000", "--v-to", "3300"]),
            ("scale", small + ["--scale-min", "0", "--scale-max", "1500"]),
            ("scale-compare", small + ["--compare", "in/other.cfg", "--scale-min", "-500", "--scale-max", "500"]),
            ("charging-long", ["--duration", "900", "--charging", "--v-step", "200"])]:
        case("map " + name, ["map", "--config", "in/cal.cfg"] + extra)
        case("map-json " + name, ["--json", "map", "--config", "in/cal.cfg"] + extra)
        case("map-files " + name, ["map", "--config", "in/cal.cfg", "--csv", "m.csv", "--svg", "m.svg"] + extra)
    for name, extra in [
            ("v-upside-down", ["--v-from", "4000", "--v-to", "3000"]), ("t-upside-down", ["--t-from", "50", "--t-to", "0"]),
            ("too-many", ["--v-step", "1", "--t-step", "1", "--v-from", "2000", "--v-to", "5000", "--t-from", "-40",
                          "--t-to", "100", "--json"]),
            ("svg-empty", ["--svg", ""]), ("csv-empty", ["--csv", ""]), ("compare-empty", ["--compare", ""]),
            ("factory-empty", ["--factory", ""]), ("same-out", ["--svg", "x", "--csv", "x"]),
            ("out-is-input", ["--svg", "in/cal.cfg"]), ("tech-empty", ["--technology", ""]),
            ("tech-control", ["--technology", "Li\tion"]), ("scale-one", ["--scale-min", "100"]),
            ("scale-equal", ["--scale-min", "900", "--scale-max", "900"]),
            ("scale-compare-positive", ["--compare", "in/cal.cfg", "--scale-min", "10", "--scale-max", "900"]),
            ("scale-negative", ["--scale-min", "-10", "--scale-max", "900"]),
            ("mode", ["--mode", "strobe"]), ("v-step-zero", ["--v-step", "0"]), ("t-step-neg", ["--t-step", "-1"]),
            ("v-step-hex", ["--v-step", "0x10"]), ("v-from-low", ["--v-from", "1"]),
            ("jobs-many", ["--jobs", "65"]),
            ("config-missing", ["--compare", "in/none.cfg"]), ("config-folder", ["--factory", "in"]),
            ("config-device", ["--compare", "/dev/zero"]),
            ("invalid-calibration", ["--compare", "in/missing-key.cfg"] + small),
            ("invalid-calibration-nn", ["--compare", "in/not-number.cfg"] + small),
            ("svg-unwritable", small + ["--svg", "no/such/dir.svg"]),
            ("csv-unwritable", small + ["--csv", "in"])]:
        case("map-error " + name, ["map", "--config", "in/cal.cfg"] + extra)
        case("map-error-json " + name, ["--json", "map", "--config", "in/cal.cfg"] + extra)
    case("map-no-config", ["map"])
    case("map-missing-config", ["map", "--config", "in/none.cfg"])
    case("map-invalid-config", ["--json", "map", "--config", "in/missing-key.cfg"])
    case("map-config-empty", ["map", "--config", ""])

    # margin
    msmall = ["--soc-step", "30", "--t-step", "40"]
    for name, extra in [
            ("default", []), ("small", msmall), ("aggressive", msmall + ["--config", "in/aggressive.cfg"]),
            ("aggressive-full", ["--config", "in/aggressive.cfg"]),
            ("timid", ["--config", "in/timid.cfg", "--soc-from", "0", "--soc-step", "25"]),
            ("torch", msmall + ["--mode", "torch"]), ("redeye", msmall + ["--mode", "redeye", "--duration", "300"]),
            ("battery", msmall + ["--battery", "in/battery.ini"]),
            ("weak-battery", msmall + ["--battery", "in/weak-battery.ini"]),
            ("one-cell", ["--soc-from", "50", "--soc-to", "50", "--t-from", "25", "--t-to", "25"]),
            ("off-cells", ["--soc-from", "0", "--soc-to", "20", "--soc-step", "5", "--t-from", "-20", "--t-to", "0"]),
            ("uneven", ["--soc-from", "5", "--soc-to", "97", "--soc-step", "30", "--t-from", "-15", "--t-to", "58",
                        "--t-step", "25"]),
            ("jobs", msmall + ["--jobs", "4"]),
            ("long", msmall + ["--duration", "1200"])]:
        args = ["margin"] + (["--config", "in/cal.cfg"] if "--config" not in extra else []) + extra
        case("margin " + name, args)
        case("margin-json " + name, ["--json"] + args)
        case("margin-files " + name, args + ["--csv", "m.csv", "--svg", "m.svg"])
    for name, extra in [
            ("soc-upside-down", ["--soc-from", "90", "--soc-to", "10"]),
            ("t-upside-down", ["--t-from", "50", "--t-to", "0"]),
            ("t-beyond-model", ["--t-from", "-40"]), ("too-many", ["--soc-step", "1", "--t-step", "1", "--t-from", "-20",
                                                                   "--t-to", "60", "--soc-from", "0"]),
            ("bad-battery", ["--battery", "in/bad-battery.ini"]), ("missing-battery", ["--battery", "in/none.ini"]),
            ("missing-config", ["--config", "in/none.cfg"]), ("folder-config", ["--config", "in"]),
            ("device-config", ["--config", "/dev/zero"]), ("invalid-config", ["--config", "in/missing-key.cfg"]),
            ("nn-config", ["--config", "in/not-number.cfg"]),
            ("duration-zero", ["--duration", "0"]), ("mode", ["--mode", "beam"]), ("soc-high", ["--soc-to", "101"]),
            ("csv-unwritable", msmall + ["--csv", "no/dir.csv"]), ("svg-unwritable", msmall + ["--svg", "in"])]:
        args = ["margin"] + (["--config", "in/cal.cfg"] if "--config" not in extra else []) + extra
        case("margin-error " + name, args)
        case("margin-error-json " + name, ["--json"] + args)
    case("margin-no-config", ["margin"])

    # fit
    for name, args in [
            ("battery", ["battery", "in/pulses.csv"]),
            ("battery-files", ["battery", "in/pulses.csv", "--out", "f.ini", "--svg", "f.svg"]),
            ("battery-base", ["battery", "in/pulses-one.csv", "--battery", "in/battery.ini", "--out", "f.ini"]),
            ("battery-counted", ["battery", "in/pulses-counted.csv", "--soc-start", "80", "--capacity-mah", "2500"]),
            ("battery-coarse", ["battery", "in/pulses-coarse.csv", "--out", "f.ini"]),
            ("battery-no-start", ["battery", "in/pulses-counted.csv"]),
            ("battery-start-too", ["battery", "in/pulses.csv", "--soc-start", "50"]),
            ("battery-missing-column", ["battery", "in/no-voltage.csv"]),
            ("battery-not-number", ["battery", "in/not-number.csv"]),
            ("battery-time-back", ["battery", "in/time-back.csv"]),
            ("battery-no-pulse", ["battery", "in/no-pulse.csv"]),
            ("battery-folder", ["battery", "in"]), ("battery-missing", ["battery", "in/none.csv"]),
            ("battery-bad-base", ["battery", "in/pulses.csv", "--battery", "in/bad-battery.ini"]),
            ("battery-soc-start-high", ["battery", "in/pulses.csv", "--soc-start", "101"]),
            ("battery-out-unwritable", ["battery", "in/pulses.csv", "--out", "no/dir.ini"]),
            ("led", ["led", "in/sweep.csv"]),
            ("led-files", ["led", "in/sweep.csv", "--out", "l.ini", "--svg", "l.svg", "--battery", "in/battery.ini"]),
            ("led-one", ["led", "in/sweep-one.csv"]),
            ("led-not-number", ["led", "in/not-number.csv"]), ("led-missing", ["led", "in/none.csv"]),
            ("led-svg-unwritable", ["led", "in/sweep.csv", "--svg", "in"])]:
        case("fit " + name, ["fit"] + args)
        case("fit-json " + name, ["--json", "fit"] + args)
    case("fit-alone", ["fit"])

    # shell
    script = b"\n".join([
        b"# a comment", b"", b"help", b"status", b"torch on --current 50000", b"status", b"torch off",
        b"avail flash --duration 100 --redeye", b"avail torch --duration 3000 --explain",
        b"flash fire --current 600000 --duration 100", b"flash stop", b"shot --duration 200 --sync",
        b"shot --battery default", b"force-off on", b"torch on", b"force-off status", b"force-off off",
        b"video-torch on", b"video-torch off", b"fault", b"sim set --fault 4", b"fault", b"sim set --fault 0",
        b"sim show", b"check-config in/widths.cfg", b"check-config 'in/cal.cfg'",
        b"map --config in/cal.cfg --v-step 400 --t-step 40", b"margin --config in/cal.cfg --soc-step 45 --t-step 40",
        b"frobnicate", b"torch", b"torch on --current 0x10", b"avail flash", b"shell", b"status --root other",
        b"torch on --current \"150000\"", b"torch 'on' --current 150000 \\", b"flash fire --current 900000 --duration 100",
        b"status", b"sim create phone2", b"--help", b"flash --help", b"avail 'flash", b"status -v", b"status --json",
        b"exit", b"status"]) + b"\n"
    case("shell", ["--root", "phone", "shell"], setup=on(), stdin=script)
    case("shell-json", ["--json", "--root", "phone", "shell"], setup=on(), stdin=script)
    case("shell-verbose", ["-v", "--root", "phone", "shell"], setup=on(),
         stdin=b"status\ntorch on --current 100000\nquit\n")
    case("shell-no-root", ["shell"], stdin=b"status\ncheck-config in/cal.cfg\nsim create p\nsim show\n")
    case("shell-no-root-json", ["--json", "shell"], stdin=b"sim create p\n--root p status\nhelp\n")
    case("shell-empty", ["--root", "phone", "shell"], setup=on(), stdin=b"")
    case("shell-quit", ["--root", "phone", "shell"], setup=on(), stdin=b"quit\nstatus\n")
    case("shell-unclosed", ["--json", "--root", "phone", "shell"], setup=on(), stdin=b"torch on --current '5\nfault\n")
    case("shell-not-phone", ["--root", "in", "shell"], stdin=b"status\ncheck-config in/cal.cfg\n")
    case("shell-not-phone-json", ["--json", "--root", "nowhere", "shell"], stdin=b"fault\nsim set --fault 1\n")
    case("shell-broken-calibration", ["--root", "phone", "shell"], setup=on(), prepare=remove(CFG_IN_PHONE),
         stdin=b"status\navail flash --duration 100\navail flash --duration 100 --explain\nvideo-torch on\n")
    case("shell-remembers", ["--json", "--root", "phone", "shell"], setup=on(),
         stdin=b"torch on --current 100000\ntorch off\nstatus\nflash fire --current 300000 --duration 50\n"
               b"flash stop\nstatus\ntorch on\n")
    case("shell-no-newline", ["--root", "phone", "shell"], setup=on(), stdin=b"status")
    case("shell-help-option", ["shell", "--help"])
    case("shell-extra", ["--root", "phone", "shell", "status"], setup=on())


# --- Running ---------------------------------------------------------------------

def snapshot(folder, given):
    """Every entry under folder, its kind and content, but the inputs as given."""
    out = {}
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(dirs + files):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = "link -> " + os.readlink(full)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = "folder %o" % stat.S_IMODE(st.st_mode)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
                if given.get(rel) == data:
                    continue
                out[rel] = "file %o %r" % (stat.S_IMODE(st.st_mode), data)
            else:
                out[rel] = "special %o" % st.st_mode
    return out


def run_one(tool, library, c, index, top):
    folder = os.path.join(top, "%04d" % index)
    os.makedirs(folder)
    given = inputs()
    for rel, content in given.items():
        full = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    os.makedirs(os.path.join(folder, "tmp"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("GLINTBEACON_")}
    env["TMPDIR"] = os.path.join(folder, "tmp")
    env["LC_ALL"] = "C"
    record = []

    def go(argv, stdin, extra_env):
        e = dict(env)
        e.update(extra_env)
        try:
            p = subprocess.run([tool] + argv, cwd=folder, input=stdin, capture_output=True, env=e, timeout=TIMEOUT)
            return p.returncode, p.stdout, p.stderr
        except subprocess.TimeoutExpired as t:
            return "timeout", t.stdout or b"", t.stderr or b""

    for step in c.setup:
        record.append(("setup " + " ".join(step),) + go(step, b"", {}))
    if c.prepare is not None:
        c.prepare(folder)
    record.append(("command",) + go(c.argv, c.stdin, c.env))
    files = snapshot(folder, given)
    text = []
    for what, status, out, err in record:
        text.append("== %s\nstatus %s\n-- stdout\n%s\n-- stderr\n%s" % (
            what, status, out.decode("utf-8", "backslashreplace"), err.decode("utf-8", "backslashreplace")))
    text.append("== files")
    for rel, desc in files.items():
        text.append("%s: %s" % (rel, desc))
    result = "\n".join(text) + "\n"
    # What honestly differs between two builds and two runs.
    result = result.replace(library, "{LIBRARY}")
    result = result.replace(folder, "{CASE}")
    result = re.sub(r"glintbeacon-([a-z-]+)-[A-Za-z0-9]{6}", r"glintbeacon-\1-XXXXXX", result)
    shutil.rmtree(folder, ignore_errors=True)
    return result


def library_of(tool):
    p = subprocess.run([tool, "--json", "--version"], capture_output=True, text=True)
    try:
        return json.loads(p.stdout)["values"]["library_file"]
    except (ValueError, KeyError):
        sys.exit("%s: cannot tell which library it loads: %s%s" % (tool, p.stdout, p.stderr))


def run_side(tool, cases, jobs, top):
    library = library_of(tool)
    os.makedirs(top)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, tool, library, c, i, top) for i, c in enumerate(cases)]
        return [f.result() for f in futures]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--only", help="run only the cases whose name matches this regular expression")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--save", help="write each side's outputs into this folder (old.txt, new.txt)")
    a = ap.parse_args()
    define_cases()
    names = [c.name for c in CASES]
    if len(set(names)) != len(names):
        sys.exit("internal error: two cases share a name: " +
                 ", ".join(sorted({n for n in names if names.count(n) > 1})))
    cases = [c for c in CASES if a.only is None or re.search(a.only, c.name)]
    if a.list:
        for c in cases:
            print(c.name)
        return 0
    if not cases:
        print("no case matches: nothing was compared", file=sys.stderr)
        return 1
    tools = [os.path.abspath(a.old), os.path.abspath(a.new)]
    work = tempfile.mkdtemp(prefix="compare-tool-outputs-")
    try:
        old = run_side(tools[0], cases, a.jobs, os.path.join(work, "old"))
        new = run_side(tools[1], cases, a.jobs, os.path.join(work, "new"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.save:
        os.makedirs(a.save, exist_ok=True)
        for side, results in (("old", old), ("new", new)):
            with open(os.path.join(a.save, side + ".txt"), "w") as f:
                for c, r in zip(cases, results):
                    f.write("######## %s\n%s" % (c.name, r))
    differ = 0
    for c, o, n in zip(cases, old, new):
        if o == n:
            continue
        differ += 1
        print("DIFFERS: %s (%s)" % (c.name, " ".join(c.argv)))
        diff = difflib.unified_diff(o.splitlines(), n.splitlines(), "old", "new", lineterm="", n=1)
        for k, line in enumerate(diff):
            if k >= 40:
                print("  ...")
                break
            print("  " + line[:300])
    print("%d cases compared: %s" % (len(cases), "all identical" if differ == 0 else "%d differ" % differ))
    return 0 if differ == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
