#!/usr/bin/python3
"""The fleet bench: what the central servers cost per station, at several
fleet sizes, and what each outlet costs a station. Writes docs/fleet.md's
figures (a JSON file) and its chart (an SVG).
Usage: bench.py TOOL OUT_DIR [SIZE ...]  (default sizes 10 100 500)"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import Fleet, Station, cpu_seconds, resident_bytes, wait_until  # noqa: E402

WARM_UP = float(os.environ.get("BME680_FLEET_WARM_UP", "45"))
WINDOW = float(os.environ.get("BME680_FLEET_WINDOW", "60"))
INTERVAL = 10.0         # the service's default sampling period
SCRAPE = "15s"          # Prometheus's own default is 1m; 15 s is the common setting


def broker_counters(broker):
    """Messages and bytes the broker has received since it started ($SYS)."""
    topics = ("$SYS/broker/messages/received", "$SYS/broker/bytes/received")
    run = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-C", "2", "-W", "5",
                          "-F", "%t %p", "-t", topics[0], "-t", topics[1]], capture_output=True, text=True, timeout=15)
    out = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
    return float(out.get(topics[0], 0)), float(out.get(topics[1], 0))


def influx_points(influx):
    result = influx.query("SELECT count(temperature_c) FROM bme680")["results"][0]
    return result["series"][0]["values"][0][1] if result.get("series") else 0


def measure_size(tool, n):
    with tempfile.TemporaryDirectory() as d:
        started = time.monotonic()
        fleet = Fleet(tool, d, n, remote_share=0.1, interval=INTERVAL, scrape_interval=SCRAPE)
        try:
            start_s = time.monotonic() - started
            wait_until("every target up", lambda: len(fleet.prometheus.query('up{job="bme680"} == 1')) == n,
                       timeout=120)
            time.sleep(WARM_UP)
            prom_cpu0 = cpu_seconds(fleet.prometheus.proc.pid)
            broker_cpu0 = cpu_seconds(fleet.broker.proc.pid)
            influx_cpu0 = cpu_seconds(fleet.influx.proc.pid)
            receiver_cpu0 = cpu_seconds(fleet.receiver.proc.pid)
            messages0, bytes0 = broker_counters(fleet.broker)
            points0 = influx_points(fleet.influx)
            stations_cpu0 = sum(cpu_seconds(s.proc.pid) for s in fleet.stations)
            t0 = time.monotonic()
            time.sleep(WINDOW)
            dt = time.monotonic() - t0
            messages1, bytes1 = broker_counters(fleet.broker)
            points1 = influx_points(fleet.influx)
            rw_bytes = rw_samples = 0.0
            for s in fleet.remote:
                m = s.metrics()
                rw_bytes += m.get(("bme680_remote_write_sent_bytes_total", frozenset()), 0)
                rw_samples += m.get(("bme680_remote_write_sent_samples_total", frozenset()), 0)
            # Prometheus does not scrape itself here: its head series from its own /metrics.
            with urllib.request.urlopen(fleet.prometheus.base + "/metrics", timeout=10) as r:
                series = next((float(line.split()[-1]) for line in r.read().decode().splitlines()
                               if line.startswith("prometheus_tsdb_head_series ")), None)
            return {
                "stations": n,
                "start_seconds": round(start_s, 1),
                "prometheus_cpu_ms_per_s_per_station": 1000 * (cpu_seconds(fleet.prometheus.proc.pid) - prom_cpu0) / dt / n,
                "prometheus_resident_mib": resident_bytes(fleet.prometheus.proc.pid) / 2**20,
                "prometheus_resident_kib_per_station": resident_bytes(fleet.prometheus.proc.pid) / 1024 / n,
                "prometheus_head_series": series,
                "broker_messages_per_s": (messages1 - messages0) / dt,
                "broker_bytes_per_s": (bytes1 - bytes0) / dt,
                "broker_cpu_ms_per_s": 1000 * (cpu_seconds(fleet.broker.proc.pid) - broker_cpu0) / dt,
                "influx_points_per_s": (points1 - points0) / dt,
                "influx_cpu_ms_per_s": 1000 * (cpu_seconds(fleet.influx.proc.pid) - influx_cpu0) / dt,
                "receiver_cpu_ms_per_s": 1000 * (cpu_seconds(fleet.receiver.proc.pid) - receiver_cpu0) / dt,
                "remote_write_bytes_per_sample": rw_bytes / rw_samples if rw_samples else None,
                "station_cpu_ms_per_s": 1000 * (sum(cpu_seconds(s.proc.pid) for s in fleet.stations)
                                                - stations_cpu0) / dt / n,
                "station_resident_mib": sum(resident_bytes(s.proc.pid) for s in fleet.stations) / n / 2**20,
            }
        finally:
            fleet.stop()


def outlet_costs(tool):
    """CPU a station spends per sample with no outlet and with each one, at a
    sample a second of two sensors, over the window."""
    with tempfile.TemporaryDirectory() as d:
        fleet = Fleet(tool, d, 0, remote_share=0)
        from fleet import Broker, Influx
        fleet.broker, fleet.influx = Broker(d), Influx(d)
        fleet.servers += [fleet.broker, fleet.influx]
        try:
            kinds = {"none": {}, "mqtt": {"broker": fleet.broker}, "influx": {"influx": fleet.influx},
                     "remote_write": {"remote_write": fleet.receiver}}
            stations = {k: Station(tool, 10 + i, d, interval=1.0, **kw) for i, (k, kw) in enumerate(kinds.items())}
            fleet.stations += stations.values()
            time.sleep(10)
            # The service's own CPU figure: getrusage's microseconds, finer than /proc's ticks.
            before = {k: s.metrics() for k, s in stations.items()}
            time.sleep(WINDOW)
            out = {}
            for k, s in stations.items():
                m0 = before[k]
                m1 = s.metrics()
                cpu = m1[("process_cpu_seconds_total", frozenset())] - m0[("process_cpu_seconds_total", frozenset())]
                taken = sum(v for (name, _), v in m1.items() if name == "bme680_samples_total") - sum(
                    v for (name, _), v in m0.items() if name == "bme680_samples_total")
                out[k] = 1e6 * cpu / taken if taken else None
            base = out["none"]
            return {k: {"us_per_sample": v, "outlet_us_per_sample": (v - base) if k != "none" else None}
                    for k, v in out.items()}
        finally:
            fleet.stop()


def chart(results, path):
    """Two panels against the fleet's size: Prometheus's resident memory, and
    the CPU of each central server."""
    panel_w, h, left, bottom, top = 420, 320, 60, 50, 40
    sizes = [r["stations"] for r in results]
    largest = max(sizes)
    panels = [
        ("Prometheus resident memory, MiB", [("prometheus_resident_mib", "Prometheus", "#c62828")]),
        ("CPU of the servers, ms per second", [
            ("prometheus_cpu_total", "Prometheus (scrapes)", "#1565c0"),
            ("influx_cpu_ms_per_s", "InfluxDB", "#6a1b9a"),
            ("receiver_cpu_ms_per_s", "remote-write receiver (a tenth)", "#2e7d32"),
            ("broker_cpu_ms_per_s", "Mosquitto", "#ef6c00")]),
    ]
    for r in results:
        r["prometheus_cpu_total"] = r["prometheus_cpu_ms_per_s_per_station"] * r["stations"]
    w = panel_w * len(panels)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" '
             f'font-size="11"><rect width="{w}" height="{h}" fill="white"/>']
    for p, (title, series) in enumerate(panels):
        x0 = p * panel_w + left
        x1 = (p + 1) * panel_w - 20
        y0, y1 = h - bottom, top
        top_value = max(r[key] for key, _, _ in series for r in results) * 1.1 or 1
        parts.append(f'<text x="{x0}" y="20" font-size="13">{title}</text>')
        parts.append(f'<line x1="{x0}" y1="{y0}" x2="{x1}" y2="{y0}" stroke="#999"/>'
                     f'<line x1="{x0}" y1="{y0}" x2="{x0}" y2="{y1}" stroke="#999"/>')
        for n in sizes:
            x = x0 + (x1 - x0) * n / largest
            parts.append(f'<text x="{x:.0f}" y="{y0 + 14}" text-anchor="middle">{n}</text>')
        parts.append(f'<text x="{(x0 + x1) / 2:.0f}" y="{y0 + 28}" text-anchor="middle">stations</text>')
        for frac in (0.5, 1.0):
            y = y0 - (y0 - y1) * frac / 1.1
            parts.append(f'<text x="{x0 - 4}" y="{y + 4:.0f}" text-anchor="end">{top_value * frac / 1.1:.3g}</text>')
        for i, (key, label, colour) in enumerate(series):
            pts = [(x0 + (x1 - x0) * r["stations"] / largest, y0 - (y0 - y1) * r[key] / top_value) for r in results]
            parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="' +
                         " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
            parts.extend(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour}"/>' for x, y in pts)
            parts.append(f'<text x="{x0 + 8}" y="{y1 + 4 + 14 * i}" fill="{colour}">{label}: '
                         f'{results[-1][key]:.3g} at {results[-1]["stations"]}</text>')
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def main():
    tool = sys.argv[1].split("|")
    out = sys.argv[2]
    sizes = [int(a) for a in sys.argv[3:]] or [10, 100, 500]
    results = []
    for n in sizes:
        try:
            results.append(measure_size(tool, n))
        except (AssertionError, OSError) as e:
            print(f"fleet of {n}: stopped: {e}", file=sys.stderr)
            results.append({"stations": n, "stopped": str(e)[:300]})
            break
        print(json.dumps(results[-1]), flush=True)
    done = [r for r in results if "stopped" not in r]
    costs = outlet_costs(tool)
    print(json.dumps(costs), flush=True)
    with open(os.path.join(out, "fleet-bench.json"), "w") as f:
        json.dump({"sizes": results, "outlets": costs, "window_s": WINDOW, "interval_s": INTERVAL,
                   "scrape_interval": SCRAPE, "cores": os.cpu_count()}, f, indent=1)
    if done:
        chart(done, os.path.join(out, "fleet-prometheus.svg"))


if __name__ == "__main__":
    main()
