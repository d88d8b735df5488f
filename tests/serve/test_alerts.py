#!/usr/bin/python3
"""The alert path end to end: a real Prometheus with the shipped rules,
unchanged, scraping and evaluating every second, and Debian's Alertmanager
delivering to a webhook of the test's own. Two services: one healthy for the
whole run (some 400 evaluations, more than a day of Prometheus's default
minute; no alert, not even a pending one), and one whose sensor fails for
six minutes: exactly its BME680SensorDown is delivered, then its resolution,
and nothing else. The rules' own `for:` sets the pace (a sensor's age over a
minute, then 4 minutes). Run by pytest: --tool names the command that runs
the tool."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from prometheus_server import PROMETHEUS, Prometheus, scrape_config  # noqa: E402
from service import TOOL, Service, free_port, stop_process  # noqa: E402

RULES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "prometheus",
                                     "bme680.rules.yml"))
ALERTMANAGER = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
if not PROMETHEUS or not ALERTMANAGER:
    pytest.skip("prometheus and prometheus-alertmanager are not installed", allow_module_level=True)

# The faulty sensor: good samples 0 to 14, then attempts 15 to 25 fail (retried
# after 1, 2, 4 ... 60 s: some 360 s down), then good again.
OUTAGE_START, OUTAGE_ATTEMPTS = 15, 11


class Webhook:
    """Alertmanager's notifications, as it POSTs them, with their arrival time."""

    def __init__(self):
        self.received = []
        received = self.received

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                received.append((time.monotonic(), json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_alertmanager(folder, webhook):
    with open(os.path.join(folder, "alertmanager.yml"), "w") as f:
        # Routed on a label of the targets' (as a site or a team is): an
        # alert that dropped it would go to nobody.
        f.write("route:\n  receiver: nobody\n  group_by: [alertname, instance, sensor]\n"
                "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
                "  routes:\n    - matchers: ['site=\"north\"']\n      receiver: test\n"
                "receivers:\n  - name: nobody\n"
                f"  - name: test\n    webhook_configs:\n      - url: '{webhook.url}'\n"
                "        send_resolved: true\n")
    port = free_port()
    proc = subprocess.Popen([ALERTMANAGER, "--config.file", os.path.join(folder, "alertmanager.yml"),
                             "--storage.path", os.path.join(folder, "am"),
                             "--web.listen-address", f"127.0.0.1:{port}", "--cluster.listen-address="],
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "alertmanager.log"), "w"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=2) as r:
                if r.status == 200:
                    return proc, port
        except OSError:
            time.sleep(0.3)
    stop_process(proc)
    raise AssertionError("Alertmanager did not start: " + open(os.path.join(folder, "alertmanager.log")).read())


def alerts_of(notification):
    return [(a["status"], a["labels"]) for a in notification["alerts"]]


def test_a_sensor_fault_delivers_its_alert_and_its_resolution_and_nothing_else():
    webhook = Webhook()
    with tempfile.TemporaryDirectory() as d:
        am, am_port = start_alertmanager(d, webhook)
        try:
            with Service(TOOL, "--sensor", "lab=sim", "--interval", "1") as healthy, \
                    Service(TOOL, "--sensor", "lab=sim", "--interval", "1",
                            "--sim-outage", f"{OUTAGE_START}:{OUTAGE_ATTEMPTS}") as faulty:
                started = time.monotonic()
                good, bad = (s.base.removeprefix("http://") for s in (healthy, faulty))
                config = ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          f"rule_files:\n  - '{RULES}'\n"
                          f"alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:{am_port}']\n"
                          "scrape_configs:\n" + scrape_config("bme680", [good, bad], "1s", {"site": "north"}))
                with Prometheus(d, config) as prom:
                    prom.wait_for("the rules loaded",
                                  lambda: len(prom.api("/api/v1/rules")["groups"][0]["rules"]) == 6)
                    want = {"alertname": "BME680SensorDown", "instance": bad, "job": "bme680", "sensor": "lab",
                            "severity": "warning", "site": "north"}
                    # Down from about 15 s on; the alert is due 4 minutes after
                    # the last good sample is a minute old, plus a scrape and
                    # two evaluations, well before the sensor is back.
                    prom.wait_for("the firing notification", lambda: any(
                        ("firing", want) in alerts_of(n) for _, n in webhook.received), timeout=OUTAGE_START + 330)
                    fired = time.monotonic() - started
                    print(f"BME680SensorDown delivered {fired:.0f} s after the start")
                    prom.wait_for("the resolution", lambda: any(
                        ("resolved", want) in alerts_of(n) for _, n in webhook.received), timeout=180)
                    print(f"resolved {time.monotonic() - started:.0f} s after the start")
                    time.sleep(3)  # anything else on its way
                    # Nothing else fired, for any instance.
                    firing = prom.query('count by (alertname, instance) '
                                        '(count_over_time(ALERTS{alertstate="firing"}[15m]))')
                    assert [(r["metric"]["alertname"], r["metric"]["instance"]) for r in firing] == \
                        [("BME680SensorDown", bad)], f"firing in Prometheus: {firing}"
                    # The healthy station: no alert, not even a pending one.
                    pending = prom.query(f'count_over_time(ALERTS{{instance="{good}"}}[15m])')
                    assert pending == [], f"alerts of the healthy station: {pending}"
                    evaluations = prom.query(f'count_over_time(up{{instance="{good}"}}[15m])')
                    print(f"healthy station: {evaluations[0]['value'][1]} scrapes, no alert")
        finally:
            stop_process(am)
            webhook.stop()
    delivered = [alerts_of(n) for _, n in webhook.received]
    print("delivered:", delivered)
    assert delivered == [[("firing", want)], [("resolved", want)]], f"exactly the alert and its resolution: {delivered}"
    print("alerts: 0 failed")
