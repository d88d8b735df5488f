#!/usr/bin/python3
"""A real browser, headless Chromium, loads the live page from a running
`bme680 serve`: the current values appear, the charts hold more points as
samples arrive, and with the day scene and three sensors the range
selector, the sensors' legend, the cards grouped by sensor and the CSV link
are there, at a desktop and at a phone size, light and dark. The
screenshots go to $BME680_SCREENSHOTS (docs/ when scripts/test.sh runs it),
else to a temporary folder.
Run by pytest: --tool names the command that runs the tool."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if not CHROMIUM:
    pytest.skip("chromium is not installed", allow_module_level=True)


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


def test_the_live_page_in_a_real_browser():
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
        if set(before) != {"temperature_c", "humidity_pct", "pressure_hpa", "gas_ohm", "air_quality_index"}:
            failures.append(f"a chart per quantity, the dew point with the temperature ({sorted(before)})")
        time.sleep(2)  # more samples arrive meanwhile
        after = points(dom(profile, s.base + "/"))
        print("chart points later:", after)
        if not before or not all(after.get(k, 0) > n for k, n in before.items()):
            failures.append("the charts did not grow as samples arrived")


    def shoot(profile, url, path, size, *extra):
        r = chromium(profile, "--virtual-time-budget=6000", "--hide-scrollbars", "--window-size=" + size, *extra,
                     "--screenshot=" + path, url)
        if not os.path.exists(path) or os.path.getsize(path) < 10000:
            failures.append(f"a screenshot {path} ({r.stderr[-300:]})")
        return path


    # The day scene in three rooms, twenty minutes of the scene a second.
    out_dir = os.environ.get("BME680_SCREENSHOTS") or tempfile.mkdtemp(prefix="bme680-page-")
    rooms = ("kitchen", "living room", "bedroom")
    with Service(TOOL, *[a for r in rooms for a in ("--sensor", r + "=sim")], "--simulate-scene", "day",
                 "--simulate-speed", "1200", "--interval", "0.2") as s, tempfile.TemporaryDirectory() as profile:
        s.wait_for("hours of the day", lambda: len(s.json("/api/v1/history?seconds=600")["sensors"]["kitchen"]
                                                   ["time"]) >= 80, timeout=90)
        html = dom(profile, s.base + "/#range=1h")
        pressed = re.findall(r'<button type="button" data-range="(\w+)" aria-pressed="(\w+)">', html)
        if pressed != [("1h", "true"), ("6h", "false"), ("24h", "false"), ("7d", "false")]:
            failures.append(f"the range selector, 1h chosen from the URL ({pressed})")
        legend = re.findall(r'class="sensor-toggle" data-sensor="([^"]+)" aria-pressed="true"', html)
        if legend != list(rooms):
            failures.append(f"a legend button per sensor ({legend})")
        for room in rooms:
            cards = re.findall(r'data-key="(\w+)" data-sensor="' + room + '"', html)
            if len(cards) != 6 or f'<section class="sensor" data-sensor="{room}">' not in html:
                failures.append(f"the cards of {room}, grouped ({cards})")
        if 'id="csv" href="api/v1/history.csv?seconds=3600"' not in html:
            failures.append("the CSV link for the range shown")
        moving = points(html)
        if not moving or min(moving.values()) < 50:
            failures.append(f"the charts hold the scene ({moving})")
        csv_text = s.get("/api/v1/history.csv?seconds=3600")[2]
        header = csv_text.splitlines()[0]
        if not header.startswith("sensor,time,temperature_c,pressure_hpa,humidity_pct,gas_ohm,gas_valid,heat_stable,"
                                 "dew_point_c,air_quality_index,") or '"living room",' not in csv_text:
            failures.append(f"the CSV has read's columns and every sensor ({header})")
        desktop = shoot(profile, s.base + "/#range=1h", os.path.join(out_dir, "serve-page.png"), "1200,1100")
        phone = shoot(profile, s.base + "/#range=1h", os.path.join(out_dir, "serve-page-phone.png"), "390,1600")
        dark = shoot(profile, s.base + "/#range=1h", os.path.join(tempfile.gettempdir(), "bme680-page-dark.png"),
                     "1200,1100", "--force-dark-mode", "--blink-settings=preferredColorScheme=0")
        print("screenshots:", desktop, phone, dark)
    assert not failures, "\n".join(failures)
