#!/usr/bin/python3
"""The Grafana dashboard with many hosts: two services whose sensors have
the same name, scraped by one real Prometheus. Every panel's query, with
the variables at All as the dashboard opens, returns series whose legends
(the legend format filled in as Grafana does) tell all of them apart and
name both hosts; the errors are per host; the sensor's up is a state
timeline. Run by pytest: --tool names the command that runs the tool."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from prometheus_server import PROMETHEUS, Prometheus, scrape_config  # noqa: E402
from service import TOOL, Service, simulated_log  # noqa: E402

DASHBOARD = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "grafana", "bme680.json")
if not PROMETHEUS:
    pytest.skip("prometheus is not installed", allow_module_level=True)


def legend(fmt, labels):
    """Grafana's legend: {{label}} replaced by the series' label."""
    return re.sub(r"\{\{\s*(\w+)\s*\}\}", lambda m: labels.get(m.group(1), ""), fmt)


def concrete(expr):
    """The query as Grafana sends it with every variable at All."""
    return expr.replace("$instance", ".*").replace("$sensor", ".*").replace("$__rate_interval", "1m")


def test_every_panel_tells_hosts_and_sensors_apart():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    variables = {v["name"] for v in dashboard["templating"]["list"]}
    rows = [p for p in dashboard["panels"] if p["type"] == "row"]
    assert rows and all(r.get("repeat") in variables for r in rows), "rows repeat by a variable of the dashboard"
    up_panels = [p for p in dashboard["panels"] for t in p.get("targets", []) if t["expr"].startswith("bme680_up")]
    assert [p["type"] for p in up_panels] == ["state-timeline"], "bme680_up drawn as a state timeline"
    assert up_panels[0]["fieldConfig"]["defaults"]["unit"] != "s", "bme680_up on no seconds axis"

    with tempfile.TemporaryDirectory() as d:
        # A chip past its burn-in, so that every figure is there: one state
        # learned from three days, a copy for each service (each locks its own).
        log = simulated_log(os.path.join(d, "lab.jsonl"), days=3)
        subprocess.run([*TOOL, "read", "--replay", log, "--state", os.path.join(d, "a.state")],
                       capture_output=True, check=True, timeout=300)
        shutil.copy(os.path.join(d, "a.state"), os.path.join(d, "b.state"))
        with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--state", os.path.join(d, "a.state")) as a, \
                Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--state", os.path.join(d, "b.state")) as b:
            hosts = [s.base.removeprefix("http://") for s in (a, b)]
            config = "global:\n  scrape_interval: 1s\nscrape_configs:\n" + scrape_config("bme680", hosts, "1s")
            with Prometheus(d, config) as prom:
                prom.wait_for("both hosts' temperatures",
                              lambda: len(prom.query("bme680_temperature_celsius")) == 2)
                # Rates need a few scrapes.
                prom.wait_for("scrapes for the rates", lambda: all(
                    len(prom.query(f"count_over_time(up{{instance='{h}'}}[1m])")) and
                    float(prom.query(f"count_over_time(up{{instance='{h}'}}[1m])")[0]["value"][1]) >= 4
                    for h in hosts))
                panels = [p for p in dashboard["panels"] if p.get("targets")]
                assert len(panels) >= 9, [p["title"] for p in panels]
                for panel in panels:
                    names = []
                    for t in panel["targets"]:
                        got = prom.query(concrete(t["expr"]))
                        assert got, f"{panel['title']}: {concrete(t['expr'])} returns nothing"
                        names += [legend(t.get("legendFormat", ""), r["metric"]) for r in got]
                    print(f"{panel['title']}: {names}")
                    assert len(set(names)) == len(names), f"{panel['title']}: series that share a legend ({names})"
                    assert all(any(h in n for n in names) for h in hosts), \
                        f"{panel['title']}: the legends do not name both hosts ({names})"
                errors = [p for p in panels if p["title"] == "Errors"][0]["targets"][0]["expr"]
                per_host = {r["metric"].get("instance") for r in prom.query(concrete(errors))}
                assert per_host == set(hosts), f"errors per instance, not summed across them ({per_host})"
    print("dashboard: 0 failed")
