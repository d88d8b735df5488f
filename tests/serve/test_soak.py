"""The service for a few minutes of a busy household: the real Prometheus
scraping every second, twenty page clients polling, MQTT and InfluxDB
publishing, slow clients connecting and giving up. No sample is missed on
the schedule, none is lost from the history or the outlets, and memory
stays flat. Run by pytest (--tool names the command); BME680_SOAK_SECONDS
sets the length (default 150)."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, stop_process, Service, free_port, value  # noqa: E402

SECONDS = float(os.environ.get("BME680_SOAK_SECONDS", "150"))
INTERVAL = 0.5
needs = {"prometheus": shutil.which("prometheus"), "influxd": shutil.which("influxd"),
         "mosquitto": shutil.which("mosquitto"), "mosquitto_sub": shutil.which("mosquitto_sub")}
if not all(needs.values()):
    pytest.skip("needs " + ", ".join(k for k, v in needs.items() if not v), allow_module_level=True)


def wait_port(port, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(what + " did not start")


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_busy_household_for_minutes():
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        procs = []

        def start(args, log):
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, log), "w"))
            procs.append(p)
            return p

        try:
            mqtt_port = free_port()
            with open(f"{d}/mosquitto.conf", "w") as f:
                f.write(f"listener {mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
            start(["mosquitto", "-c", f"{d}/mosquitto.conf"], "mosquitto.log")
            wait_port(mqtt_port, "mosquitto")
            influx_port = free_port()
            with open(f"{d}/influxdb.conf", "w") as f:
                f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                        f'[meta]\n  dir = "{d}/meta"\n[data]\n  dir = "{d}/data"\n  wal-dir = "{d}/wal"\n'
                        f'  query-log-enabled = false\n[http]\n  bind-address = "127.0.0.1:{influx_port}"\n'
                        '  log-enabled = false\n[monitor]\n  store-enabled = false\n')
            start([needs["influxd"], "-config", f"{d}/influxdb.conf"], "influxd.log")
            wait_port(influx_port, "influxd")
            influx = f"http://127.0.0.1:{influx_port}"
            urllib.request.urlopen(urllib.request.Request(
                influx + "/query?" + urllib.parse.urlencode({"q": "CREATE DATABASE soak"}), method="POST"), timeout=10)
            watched = open(f"{d}/states", "w+")
            watcher = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-t", "bme680/+/+/state"],
                                       stdout=watched)
            procs.append(watcher)

            with Service(TOOL, "--simulate", "--interval", str(INTERVAL), "--history", f"{d}/soak.history",
                         "--mqtt", f"mqtt://127.0.0.1:{mqtt_port}", "--mqtt-node", "soak",
                         "--influx", influx, "--influx-db", "soak") as s:
                target = s.base.removeprefix("http://")
                prom_port = free_port()
                with open(f"{d}/prometheus.yml", "w") as f:
                    f.write(f"global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: bme680\n"
                            f"    static_configs:\n      - targets: ['{target}']\n")
                start([needs["prometheus"], "--config.file", f"{d}/prometheus.yml", "--storage.tsdb.path",
                       f"{d}/tsdb", "--web.listen-address", f"127.0.0.1:{prom_port}"], "prometheus.log")

                stop = threading.Event()
                failures = []

                def page_client(k):
                    n = 0
                    while not stop.wait(1):
                        try:
                            get(s.base + "/api/v1/latest")
                            if n % 10 == k % 10:
                                get(s.base + "/api/v1/history?seconds=3600&points=800")
                        except OSError as e:
                            failures.append(str(e))
                        n += 1

                def slow_client():
                    while not stop.is_set():
                        try:
                            with socket.create_connection(("127.0.0.1", int(target.split(":")[1])), timeout=5) as c:
                                c.sendall(b"GET /metrics HTTP/1.1\r\n")
                                stop.wait(3)  # gives up before the head deadline
                        except OSError:
                            pass

                threads = [threading.Thread(target=page_client, args=(k,)) for k in range(20)]
                threads += [threading.Thread(target=slow_client) for _ in range(5)]
                for t in threads:
                    t.start()
                first = s.metrics()
                start_samples = value(first, "bme680_samples_total", sensor="default") or 0
                started = time.monotonic()
                memory = []
                while time.monotonic() - started < SECONDS:
                    memory.append(rss_kb(s.proc.pid))
                    time.sleep(5)
                stop.set()
                for t in threads:
                    t.join(15)
                elapsed = time.monotonic() - started
                last = s.metrics()
                samples = (value(last, "bme680_samples_total", sensor="default") or 0) - start_samples
                expected = elapsed / INTERVAL
                print(f"{samples:.0f} samples in {elapsed:.0f} s at {INTERVAL} s ({expected:.0f} on the schedule)")
                assert samples >= expected - 3, "no sample missed on the schedule"
                assert not failures, f"every page request answered ({len(failures)} failed: {failures[:3]})"
                total = value(last, "bme680_samples_total", sensor="default") or 0
                history = s.json(f"/api/v1/history?seconds={elapsed + 120:.0f}")
                kept = len(history["sensors"]["default"]["time"])
                assert abs(kept - total) <= 2, f"the history holds every sample ({kept} of {total:.0f})"
                early = sorted(memory[: max(1, len(memory) // 3)])[len(memory[: max(1, len(memory) // 3)]) // 2]
                print(f"resident memory: {early} kB early, {memory[-1]} kB at the end, {max(memory)} kB at most")
                assert memory[-1] - early < 2048, "memory flat (within 2 MB of the early figure)"
                assert (value(last, "bme680_mqtt_dropped_total") == 0 and value(last, "bme680_influx_dropped_total") == 0), \
                    "the outlets dropped nothing"
                # Caught up with every sample counted above. Not the queues
                # empty: at two samples a second the InfluxDB queue holds the
                # batch being gathered most of the time.
                def delivered():
                    result = json.loads(get(influx + "/query?" + urllib.parse.urlencode(
                        {"db": "soak", "q": "SELECT count(temperature_c) FROM bme680"})))["results"][0]
                    return (value(s.metrics(), "bme680_mqtt_published_total") or 0,
                            result["series"][0]["values"][0][1] if "series" in result else 0)
                deadline = time.monotonic() + 30
                published, stored = delivered()
                while (published < total or stored < total) and time.monotonic() < deadline:
                    time.sleep(0.5)
                    published, stored = delivered()
                assert published >= total - 3, f"MQTT published every sample ({published:.0f} of {total:.0f})"
                assert stored >= total - 3, f"InfluxDB stored every sample ({stored} of {total:.0f})"
                up = json.loads(get(f"http://127.0.0.1:{prom_port}/api/v1/query?" + urllib.parse.urlencode(
                    {"query": 'count_over_time(up{job="bme680"}[5m]) and min_over_time(up{job="bme680"}[5m]) == 1'})))
                scrapes = float(up["data"]["result"][0]["value"][1]) if up["data"]["result"] else 0
                assert (scrapes >= min(SECONDS, 300) * 0.8), \
                    f"Prometheus scraped every second and never missed ({scrapes:.0f})"
        finally:
            for p in procs:
                if p.poll() is None:
                    stop_process(p, timeout=15)
