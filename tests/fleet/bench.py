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
    """Prometheus's CPU and memory per station against the fleet's size."""
    w, h, left, bottom, top = 640, 300, 70, 50, 30
    sizes = [r["stations"] for r in results]
    series = [("prometheus_cpu_ms_per_s_per_station", "CPU ms/s per station", "#1565c0"),
              ("prometheus_resident_kib_per_station", "resident KiB per station", "#c62828")]
    xs = {n: left + (w - left - 30) * i / max(1, len(sizes) - 1) for i, n in enumerate(sizes)}
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" '
             f'font-size="12"><rect width="{w}" height="{h}" fill="white"/>',
             f'<text x="{left}" y="18" font-size="14">Prometheus per station, scraping every {SCRAPE} '
             f'(samples every {INTERVAL:g} s)</text>']
    for n, x in xs.items():
        parts.append(f'<text x="{x:.0f}" y="{h - bottom + 18}" text-anchor="middle">{n}</text>')
    parts.append(f'<text x="{w / 2:.0f}" y="{h - 12}" text-anchor="middle">stations</text>')
    for i, (key, label, colour) in enumerate(series):
        values = [r[key] for r in results]
        top_value = max(values) * 1.15 or 1
        pts = [(xs[r["stations"]], h - bottom - (h - bottom - top) * r[key] / top_value) for r in results]
        parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="' +
                     " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
        for (x, y), v in zip(pts, values):
            parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour}"/>'
                         f'<text x="{x + 5:.1f}" y="{y - 6:.1f}" fill="{colour}">{v:.3g}</text>')
        parts.append(f'<text x="{left + 240 * i}" y="{h - bottom + 36}" fill="{colour}">— {label}</text>')
    parts.append(f'<line x1="{left}" y1="{h - bottom}" x2="{w - 20}" y2="{h - bottom}" stroke="#999"/></svg>')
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
