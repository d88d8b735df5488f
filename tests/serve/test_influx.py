#!/usr/bin/python3
"""A real InfluxDB 1.x server, started here on loopback: `bme680 serve
--influx` writes, and a query returns the simulated figures, for sensor
names with spaces and commas (the line protocol's escaping); writes the
server refuses for good are dropped with its answer, not retried.
Arguments: the command that runs the tool."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from service import Service, free_port  # noqa: E402

TOOL = sys.argv[1:]
INFLUXD = shutil.which("influxd")
if not INFLUXD:
    print("skipped: influxd is not installed")
    sys.exit(77)


def query(base, q, db=None, method="GET"):
    params = {"q": q}
    if db:
        params["db"] = db
    data = None
    url = base + "/query?" + urllib.parse.urlencode(params)
    if method == "POST":
        data, url = urllib.parse.urlencode(params).encode(), base + "/query"
    with urllib.request.urlopen(urllib.request.Request(url, data=data, method=method), timeout=5) as r:
        return json.load(r)


failures = []
names = ["lab north, 2", "attic"]
with tempfile.TemporaryDirectory() as d:
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with open(os.path.join(d, "influxdb.conf"), "w") as f:
        f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                f'[meta]\n  dir = "{d}/meta"\n[data]\n  dir = "{d}/data"\n  wal-dir = "{d}/wal"\n'
                f'  query-log-enabled = false\n[http]\n  bind-address = "127.0.0.1:{port}"\n  log-enabled = false\n'
                '[monitor]\n  store-enabled = false\n')
    influxd = subprocess.Popen([INFLUXD, "-config", os.path.join(d, "influxdb.conf")], stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(d, "log"), "w"))
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(base + "/ping", timeout=1)
                break
            except OSError:
                time.sleep(0.2)
        query(base, "CREATE DATABASE bme", method="POST")
        args = []
        for n in names:
            args += ["--sensor", n + "=sim"]
        with Service(TOOL, *args, "--interval", "0.2", "--influx", base, "--influx-db", "bme") as s:
            deadline = time.monotonic() + 30
            series = []
            while time.monotonic() < deadline:
                result = query(base, 'SELECT * FROM bme680 GROUP BY "sensor"', db="bme")["results"][0]
                series = result.get("series", [])
                if len(series) == len(names) and all(len(x["values"]) >= 3 for x in series):
                    break
                time.sleep(0.5)
            tags = sorted(x["tags"]["sensor"] for x in series)
            print("series:", tags)
            if tags != sorted(names):
                failures.append(f"sensor tags {tags}, not {sorted(names)}")
            for x in series:
                row = dict(zip(x["columns"], x["values"][-1]))
                print(x["tags"]["sensor"], row)
                for key, want in (("temperature_c", 26.67), ("pressure_hpa", 1011.79), ("humidity_pct", 49.637),
                                  ("gas_ohm", 24527), ("gas_valid", True), ("dew_point_c", 15.27),
                                  ("air_quality_index", 100), ("air_quality_status", "warming_up")):
                    if row.get(key) != want:
                        failures.append(f"{x['tags']['sensor']}: {key} {row.get(key)!r}, not {want}")
            types = query(base, "SHOW FIELD KEYS FROM bme680", db="bme")["results"][0]["series"][0]["values"]
            for key, kind in (("gas_ohm", "integer"), ("air_quality_index", "integer"), ("air_quality_status", "string")):
                if dict(types).get(key) != kind:
                    failures.append(f"{key} stored as {dict(types).get(key)}, not {kind}")
            m = s.metrics()
            if not m.get(("bme680_influx_written_total", frozenset()), 0) >= 6:
                failures.append("written lines not counted")

        # Writes the server refuses for good (a field type conflict, a
        # database that does not exist): dropped with the server's answer,
        # counted, and the queue never fills with them.
        query(base, "CREATE DATABASE clash", method="POST")
        urllib.request.urlopen(urllib.request.Request(base + "/write?db=clash", data=b'bme680 temperature_c="hot"\n',
                                                      method="POST"), timeout=5)
        for db, says in (("clash", "field type conflict"), ("nowhere", "database not found")):
            with Service(TOOL, "--simulate", "--interval", "0.2", "--influx", base, "--influx-db", db) as s:
                def refused(service=s):
                    counters = service.metrics()
                    return counters.get(("bme680_influx_rejected_total", frozenset()), 0) >= 3 and counters
                m = s.wait_for(f"refused writes to {db} counted", refused, timeout=30)
                code, _ = s.stop()
                log = "".join(s.log) + s.proc.stderr.read()
                if m.get(("bme680_influx_queue_lines", frozenset())) > 2:
                    failures.append(f"{db}: {m.get(('bme680_influx_queue_lines', frozenset()))} lines queued")
                if "refused" not in log or says not in log:
                    failures.append(f"{db}: the server's answer ({says}) is not told: {log[-300:]}")
                print(f"{db}: refused and dropped, told: {says}")
    finally:
        influxd.terminate()
        try:
            influxd.wait(timeout=10)
        except subprocess.TimeoutExpired:
            influxd.kill()

for f in failures:
    print("FAIL", f)
print(f"influx: {len(failures)} failed")
sys.exit(1 if failures else 0)
