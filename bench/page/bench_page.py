#!/usr/bin/python3
"""The live page's weight and render time, in the real headless Chromium.

Serves the page's own files with a stand-in for the service's API that
answers as `bme680 serve` does: three sensors, seven days at one sample
every 10 s (60,480 samples each), downsampled to the points the page asks
for (min, max and mean per bucket). Reports the weight of the page, its
script and the chart library, raw and compressed, and the time from the
history's arrival to the charts drawn, over several loads.
Usage: bench_page.py UPLOT_DIR OUT.md"""

import datetime
import gzip
import http.server
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import urllib.parse

uplot_dir, out_path = sys.argv[1:3]
web = os.path.join(os.path.dirname(__file__), "..", "..", "web")
files = {"/": (os.path.join(web, "index.html"), "text/html"),
         "/app.js": (os.path.join(web, "app.js"), "text/javascript"),
         "/uPlot.iife.min.js": (os.path.join(uplot_dir, "uPlot.iife.min.js"), "text/javascript"),
         "/uPlot.min.css": (os.path.join(uplot_dir, "uPlot.min.css"), "text/css")}
SENSORS = ["kitchen", "living room", "bedroom"]
KEYS = ["temperature_c", "pressure_hpa", "humidity_pct", "gas_ohm", "dew_point_c", "air_quality_index"]
NOW = 1798700000.0
SPAN = 7 * 86400
STEP = 10


def sample(t, k):
    day = 2 * math.pi * t / 86400
    return [21 + k + 2 * math.cos(day), 1013 + 6 * math.sin(t / 40000), 45 - 5 * math.cos(day),
            50000 * math.exp(-1.5 * max(0.0, math.sin(t / 5000)) ** 8), 9 + math.cos(day), 100 + 50 * math.sin(t / 9000)]


SAMPLES = {name: [(NOW - SPAN + i * STEP, sample(NOW - SPAN + i * STEP, k)) for i in range(SPAN // STEP)]
           for k, name in enumerate(SENSORS)}


def history(points):
    width = SPAN / points
    out = {}
    for name, rows in SAMPLES.items():
        buckets = {}
        for t, values in rows:
            buckets.setdefault(int((t - (NOW - SPAN)) // width), []).append(values)
        entry = {"time": []}
        for key in KEYS:
            entry[key], entry[key + "_min"], entry[key + "_max"] = [], [], []
        for i in sorted(buckets):
            entry["time"].append(NOW - SPAN + i * width)
            for j, key in enumerate(KEYS):
                column = [v[j] for v in buckets[i]]
                entry[key].append(round(sum(column) / len(column), 2))
                entry[key + "_min"].append(round(min(column), 2))
                entry[key + "_max"].append(round(max(column), 2))
        out[name] = entry
    return {"seconds": SPAN, "interval_s": STEP, "points": points, "bucket_s": width, "sensors": out}


def latest():
    sensors = []
    for name in SENSORS:
        t, values = SAMPLES[name][-1]
        s = dict(zip(KEYS, values))
        s.update(time=datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(), gas_valid=True,
                 heat_stable=True, air_quality_status="ready", air_quality_confidence=2, co2_equivalent_ppm=600)
        sensors.append({"sensor": name, "up": True, "sample": s, "error": None, "errors": 0})
    return {"sensors": sensors}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/api/v1/history":
            body, kind = json.dumps(history(int(query.get("points", ["1000"])[0]))).encode(), "application/json"
        elif url.path == "/api/v1/latest":
            body, kind = json.dumps(latest()).encode(), "application/json"
        elif url.path == "/__report":
            reports.append((float(query["ms"][0]), int(query["points"][0])))
            reported.set()
            body, kind = b"", "text/plain"
        elif url.path in files:
            path, kind = files[url.path]
            with open(path, "rb") as f:
                body = f.read()
            if url.path == "/":  # the benchmark's own reporter, not part of the page
                body = body.replace(b"</body>", REPORTER + b"</body>")
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# Sends the page's own measurement back once the charts are drawn: the
# browser runs in real time, so the figure is the real one.
REPORTER = b"""<script>
const reporter = setInterval(() => {
  const ms = document.documentElement.getAttribute("data-render-ms");
  const chart = document.querySelector(".chart[data-points]");
  if (ms && chart) {
    clearInterval(reporter);
    fetch("/__report?ms=" + ms + "&points=" + chart.getAttribute("data-points"));
  }
}, 20);
</script>
"""
reports = []
reported = threading.Event()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
chromium = shutil.which("chromium")
flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--mute-audio",
         "--window-size=1200,1100"]
if os.geteuid() == 0:
    flags.append("--no-sandbox")
for _ in range(7):
    reported.clear()
    with tempfile.TemporaryDirectory() as profile:
        browser = subprocess.Popen([chromium, *flags, "--user-data-dir=" + profile, f"http://127.0.0.1:{port}/#range=7d"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reported.wait(60)
        browser.terminate()
        browser.wait(30)
server.shutdown()
times = [ms for ms, _ in reports]
points = reports[-1][1] if reports else None

weights = []
for name, (path, _) in files.items():
    with open(path, "rb") as f:
        data = f.read()
    weights.append((name, len(data), len(gzip.compress(data, 9))))
total_raw, total_gz = sum(w[1] for w in weights), sum(w[2] for w in weights)
with open(out_path, "w") as f:
    f.write("# The live page: weight and render time\n\n")
    f.write(f"Written by `scripts/bench-page.sh` on {datetime.date.today()}, {os.cpu_count()} cores, in Debian's "
            "headless Chromium at 1200 by 1100 pixels. The page loads `#range=7d` from a stand-in for the "
            "service's API that answers as `bme680 serve` does: three sensors, seven days at a sample every "
            "10 s (60,480 samples each), downsampled to the points the page asks for, with the lowest, highest "
            "and mean value of each bucket. The machine is shared; the render times move from run to run.\n\n")
    f.write("| file | bytes | gzip -9 |\n|---|---|---|\n")
    for name, raw, gz in weights:
        f.write(f"| `{name.lstrip('/') or 'index.html'}` | {raw:,} | {gz:,} |\n")
    f.write(f"| **the page in all** | **{total_raw:,}** | **{total_gz:,}** |\n\n")
    if times:
        f.write(f"Render time, from the history's arrival to five charts drawn ({len(times)} loads): median "
                f"{statistics.median(times):.1f} ms, fastest {min(times):.1f} ms, slowest {max(times):.1f} ms; "
                f"{points} points a sensor and chart (about one a pixel of the chart's width), from "
                f"{SPAN // STEP:,} samples a sensor.\n")
    else:
        f.write("Render time: not measured (the page did not report it).\n")
print(open(out_path).read())
