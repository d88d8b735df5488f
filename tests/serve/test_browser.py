#!/usr/bin/python3
"""A real browser, headless Chromium, loads the live page from a running
`bme680 serve`: the current values appear, and the charts hold more points
as samples arrive. Optionally saves a screenshot.
Arguments: [--screenshot FILE] then the command that runs the tool."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from service import Service  # noqa: E402

args = sys.argv[1:]
screenshot = None
if args[:1] == ["--screenshot"]:
    screenshot, args = args[1], args[2:]
TOOL = args
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not CHROMIUM:
    print("skipped: chromium is not installed")
    sys.exit(77)


def chromium(profile, *extra):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
             "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to start as root otherwise
    return subprocess.run([CHROMIUM, *flags, *extra], capture_output=True, text=True, timeout=90)


def dom(profile, url):
    # Real time for the page's own fetches and timers.
    r = chromium(profile, "--virtual-time-budget=4000", "--run-all-compositor-stages-before-draw", "--dump-dom", url)
    return r.stdout


def points(html):
    return {k: int(v) for k, v in re.findall(r'class="chart" data-key="(\w+)" data-points="(\d+)"', html)}


failures = []
with Service(TOOL, "--sensor", "office=sim", "--interval", "0.5") as s, tempfile.TemporaryDirectory() as profile:
    s.wait_for("a sample", lambda: s.json("/api/v1/latest")["sensors"][0]["sample"])
    first = dom(profile, s.base + "/")
    values = dict(re.findall(r'data-key="(\w+)" data-sensor="office"><div class="label">[^<]*</div><div>'
                             r'<span class="number">([^<]*)</span>', first))
    print("values on the page:", values)
    for key, want in (("temperature_c", "26.67"), ("humidity_pct", "49.6"), ("pressure_hpa", "1011.8"),
                      ("gas_ohm", "24527"), ("air_quality_index", "100")):
        if values.get(key) != want:
            failures.append(f"{key}: {values.get(key)!r}, not {want}")
    if 'data-key="air_quality_index" data-sensor="office"' not in first or \
            '<div class="note">clean · warming up</div>' not in first:
        failures.append("the air-quality card names its band and that the heater warms up")
    before = points(first)
    print("chart points:", before)
    if set(before) != {"temperature_c", "humidity_pct", "pressure_hpa", "gas_ohm", "dew_point_c",
                       "air_quality_index"}:
        failures.append("a chart per quantity")
    time.sleep(2)  # more samples arrive meanwhile
    after = points(dom(profile, s.base + "/"))
    print("chart points later:", after)
    if not before or not all(after.get(k, 0) > n for k, n in before.items()):
        failures.append("the charts did not grow as samples arrived")
    if screenshot:
        shot = chromium(profile, "--virtual-time-budget=4000", "--hide-scrollbars", "--window-size=1100,820",
                        "--screenshot=" + os.path.abspath(screenshot), s.base + "/")
        print("screenshot:", screenshot, "saved" if os.path.exists(screenshot) else shot.stderr[-500:])

for f in failures:
    print("FAIL", f)
print(f"browser: {len(failures)} failed")
sys.exit(1 if failures else 0)
