#!/usr/bin/python3
"""The live page: its static files as a browser caches them, its values in
a real headless Chromium, and the page used by mouse, keyboard, a turned
tablet and through an outage, driven by puppeteer-core (tests/page, run
with node --test). The README's screenshots go to $BME680_SCREENSHOTS
(docs/ when scripts/test.sh runs it), else nowhere.
Run by pytest: --tool names the command that runs the tool; CMake gives the
browser driver's node_modules, node and the history writer."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
PAGE_TESTS = os.path.join(os.path.dirname(__file__), "..", "page", "page.test.mjs")


def fetch(base, path, headers=None):
    req = urllib.request.Request(base + path, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read()


def test_static_files_are_cached_and_revalidated():
    with Service(TOOL, "--simulate", "--interval", "1") as s:
        tags = {}
        for path in ("/", "/app.js", "/uPlot.iife.min.js", "/uPlot.min.css"):
            for encoding in ("identity", "gzip"):
                status, headers, body = fetch(s.base, path, {"Accept-Encoding": encoding})
                assert status == 200 and body, (path, status)
                assert headers.get("cache-control") == "no-cache", (path, headers)
                tag = headers.get("etag", "")
                assert re.fullmatch(r'"[0-9a-f]{16}(-gzip)?"', tag), (path, encoding, tag)
                assert tag.endswith('-gzip"') == (headers.get("content-encoding") == "gzip"), (path, encoding, tag)
                tags[path, encoding] = tag
                status, headers, body = fetch(s.base, path, {"Accept-Encoding": encoding, "If-None-Match": tag})
                assert (status, body) == (304, b""), (path, encoding, status)
                assert headers.get("etag") == tag
                status, _, body = fetch(s.base, path, {"Accept-Encoding": encoding, "If-None-Match": '"0000"'})
                assert status == 200 and body, "another tag gets the file"
        assert len(set(tags.values())) == len(tags), f"a tag for each file and encoding: {tags}"
        # The API is never cached.
        assert fetch(s.base, "/api/v1/latest")[1].get("cache-control") == "no-store"


def test_the_page_weighs_what_the_readme_says():
    # What a browser's first visit transfers, compressed as the service sends it.
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"), encoding="utf-8").read()
    stated = re.search(r"Its weight \((\d+) KB compressed", readme)
    assert stated, "README states the page's weight"
    with Service(TOOL, "--simulate", "--interval", "1") as s:
        sent = {}
        for path in ("/", "/app.js", "/uPlot.iife.min.js", "/uPlot.min.css"):
            status, headers, body = fetch(s.base, path, {"Accept-Encoding": "gzip"})
            assert status == 200 and headers.get("content-encoding") == "gzip", (path, status, headers)
            sent[path] = len(body)
    total = sum(sent.values())
    assert round(total / 1000) == int(stated.group(1)), f"README says {stated.group(1)} KB, the page is {total} bytes: {sent}"


def dom(profile, url):
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--user-data-dir=" + profile, "--virtual-time-budget=4000", "--dump-dom"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to start as root otherwise
    return subprocess.run([CHROMIUM, *flags, url], capture_output=True, text=True, timeout=90).stdout


@pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")
def test_the_values_and_charts_in_a_real_browser():
    with Service(TOOL, "--sensor", "office=sim", "--interval", "0.5") as s, tempfile.TemporaryDirectory() as profile:
        s.wait_for("a sample", lambda: s.json("/api/v1/latest")["sensors"][0]["sample"])
        first = dom(profile, s.base + "/")
        values = dict(re.findall(r'data-key="(\w+)" data-sensor="office"><div class="label">[^<]*</div>'
                                 r'<div class="reading"><span class="number">([^<]*)</span>', first))
        assert values == {"temperature_c": "26.67", "humidity_pct": "49.6", "pressure_hpa": "1011.8",
                          "gas_ohm": "24527", "dew_point_c": "15.3", "air_quality_index": "100"}, values
        assert '<div class="note">clean · warming up</div>' in first, "the air-quality card names its band"
        charts = {k: int(v) for k, v in re.findall(r'class="chart" data-key="(\w+)"[^>]* data-points="(\d+)"', first)}
        assert set(charts) == {"temperature_c", "humidity_pct", "pressure_hpa", "gas_ohm", "air_quality_index"}, charts
        assert min(charts.values()) >= 1, charts


@pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")
@pytest.mark.skipif(not os.environ.get("BME680_NODE_MODULES"), reason="the browser driver (npm) is not installed")
def test_the_page_used_by_mouse_keyboard_and_tablet():
    env = dict(os.environ, BME680_TOOL="|".join(TOOL), BME680_CHROMIUM=CHROMIUM)
    if not env.get("BME680_SCREENSHOTS"):
        env.pop("BME680_SCREENSHOTS", None)
    r = subprocess.run([os.environ.get("BME680_NODE", "node"), "--test", "--test-reporter=spec",
                        "--test-concurrency=1", PAGE_TESTS], env=env, capture_output=True, text=True, timeout=270)
    print(r.stdout[-20000:], r.stderr[-5000:])
    assert r.returncode == 0, "the page's tests failed: see above"
