#!/usr/bin/python3
"""A real Prometheus server, started here on loopback, scrapes `bme680
serve` and its query API returns the simulated figures; promtool checks the
exposition. Run by pytest: --tool names the command that runs the tool."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, stop_process, Service, free_port, simulated_log  # noqa: E402

DASHBOARD = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "grafana", "bme680.json")
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
if not PROMETHEUS or not PROMTOOL:
    pytest.skip("prometheus and promtool are not installed", allow_module_level=True)


def query(base, expr):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        return json.load(r)["data"]["result"]


def learned_state(folder):
    """Three days of the simulated reading up to now, replayed into a state
    file: a chip past its burn-in, so that every figure the dashboard shows
    is there."""
    log = simulated_log(os.path.join(folder, "lab.jsonl"), days=3)
    state = os.path.join(folder, "lab.state")
    subprocess.run([*TOOL, "read", "--replay", log, "--state", state], capture_output=True, check=True, timeout=300)
    return state


def test_prometheus_scrapes_the_service_and_the_dashboard_queries_answer():
    state_dir = tempfile.TemporaryDirectory()
    with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.2", "--state", learned_state(state_dir.name)) as s:
        metrics = s.get("/metrics")[2]
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=metrics, capture_output=True, text=True)
        print("promtool check metrics:", check.returncode, check.stdout.strip(), check.stderr.strip())
        assert check.returncode == 0, "promtool finds problems"

        with tempfile.TemporaryDirectory() as d:
            target = s.base.removeprefix("http://")
            with open(os.path.join(d, "prometheus.yml"), "w") as f:
                f.write(f"global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: bme680\n"
                        f"    static_configs:\n      - targets: ['{target}']\n")
            port = free_port()
            base = f"http://127.0.0.1:{port}"
            prom = subprocess.Popen([PROMETHEUS, "--config.file", os.path.join(d, "prometheus.yml"),
                                     "--storage.tsdb.path", os.path.join(d, "data"),
                                     "--web.listen-address", f"127.0.0.1:{port}"],
                                    stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "log"), "w"))
            try:
                deadline = time.monotonic() + 90
                result = []
                while time.monotonic() < deadline and prom.poll() is None:
                    try:
                        result = query(base, 'bme680_temperature_celsius{sensor="lab"}')
                    except OSError:
                        result = []
                    if result:
                        break
                    time.sleep(0.5)
                if not result:
                    print(open(os.path.join(d, "log")).read()[-3000:])
                assert result, "Prometheus never stored the temperature"
                value = float(result[0]["value"][1])
                print("Prometheus has bme680_temperature_celsius", result[0]["metric"], value)
                assert value == 26.67, value
                up = query(base, 'up{job="bme680"}')
                assert up and up[0]["value"][1] == "1", up
                gas = query(base, 'bme680_gas_resistance_ohms{sensor="lab"}')
                assert gas and float(gas[0]["value"][1]) == 24527, gas
                # Prometheus asks for OpenMetrics first: what it stored came that way.
                om = s.get_with("/metrics", {"Accept": "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"})
                assert om.endswith("# EOF\n") and "# TYPE bme680_samples counter" in om, om[-200:]
                # Every query of the Grafana dashboard returns data, for the
                # sensor and the instance as its variables choose them.
                time.sleep(3)  # a few scrapes for the rates
                with open(DASHBOARD) as f:
                    dashboard = json.load(f)
                exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
                assert len(exprs) >= 9, exprs
                for expr in exprs:
                    concrete = (expr.replace("$sensor", "lab").replace("$instance", ".*")
                                .replace("$__rate_interval", "1m"))
                    got = query(base, concrete)
                    assert got, f"the dashboard's query {concrete} returns nothing"
                print(f"the dashboard's {len(exprs)} queries return data")
                print("prometheus: 0 failed")
            finally:
                stop_process(prom)
