#!/usr/bin/python3
"""A fleet of stations into one Prometheus (file-based discovery, the
shipped rules), one Mosquitto, one InfluxDB and a remote-write receiver, at
a size for CI (BME680_FLEET_SIZE, default 6; scripts/bench-fleet.sh runs the
large ones): every station's series apart in each server, Home Assistant
ids and MQTT client ids unique, nothing lost across a restart of the broker
and of the database, and the alert rules silent for healthy stations while
the one broken station raises its own. Run by pytest: --tool names the
command that runs the tool."""

import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import SENSORS, Fleet, free_port, http_json, missing_programs, wait_until  # noqa: E402

import service  # noqa: E402  (tests/serve, on the path through fleet)

SIZE = int(os.environ.get("BME680_FLEET_SIZE", "6"))
BROKEN = SIZE - 1  # its sensor never has data


@pytest.fixture(scope="module")
def fleet():
    missing = missing_programs()
    if missing:
        pytest.skip("not installed: " + ", ".join(missing))
    with tempfile.TemporaryDirectory() as d:
        f = Fleet(service.TOOL, d, SIZE, remote_share=0.34, faulty={BROKEN})
        try:
            f.state_log = os.path.join(d, "states")
            f.subscriber = f.broker.subscriber(["bme680/+/+/state"], f.state_log)
            f.started = time.time()
            yield f
        finally:
            f.subscriber.terminate()
            f.stop()


def healthy(fleet):
    return [s for s in fleet.stations if s.index != BROKEN]


def test_every_station_is_scraped_apart(fleet):
    want = {(s.address, sensor) for s in healthy(fleet) for sensor in SENSORS}
    got = wait_until("every station's temperature", lambda: (lambda r: r if {
        (x["metric"]["instance"], x["metric"]["sensor"]) for x in r} == want else None)(
        fleet.prometheus.query("bme680_temperature_celsius")), timeout=60)
    assert len(got) == len(want)
    # Every target scraped, the broken station's too (its first scrape may come last).
    up = wait_until("every target scraped", lambda: (lambda r: r if len(r) == SIZE else None)(
        fleet.prometheus.query('up{job="bme680"}')), timeout=30)
    assert all(x["value"][1] == "1" for x in up), up


def test_home_assistant_and_client_ids_are_unique_across_the_fleet(fleet):
    for s in fleet.stations:
        wait_until(f"{s.name} connected", lambda s=s: s.metrics().get(("bme680_mqtt_connected", frozenset())) == 1)
    run = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(fleet.broker.port), "-t",
                          "homeassistant/#", "--retained-only", "-W", "3", "-F", "%t %p"],
                         capture_output=True, text=True, timeout=20)
    configs = [line.split(" ", 1) for line in run.stdout.splitlines() if " " in line]
    unique_ids = [json.loads(payload)["unique_id"] for _, payload in configs]
    assert configs and len(set(unique_ids)) == len(unique_ids)
    assert len({t for t, _ in configs}) == len(configs)
    # Every station announced its sensors, under its own device.
    devices = {json.loads(p)["device"]["identifiers"][0] for _, p in configs}
    assert len(devices) == (SIZE - 1) * len(SENSORS) + 1, devices
    stations = [c for c in fleet.broker.client_ids() if c.startswith("bme680-")]
    assert len(stations) >= SIZE and len(set(stations)) == SIZE, stations
    assert "already connected, closing old connection" not in fleet.broker.log_text()


def test_influxdb_keeps_the_stations_apart_by_host(fleet):
    def hosts():
        result = fleet.influx.query('SHOW TAG VALUES FROM bme680 WITH KEY = "host"')["results"][0]
        return {v[1] for s in result.get("series", []) for v in s["values"]}
    got = wait_until("every host in InfluxDB", lambda: (lambda h: h if len(h) == SIZE - 1 else None)(hosts()))
    assert len(got) == SIZE - 1


def test_nothing_is_lost_across_a_broker_and_a_database_restart(fleet):
    time.sleep(3)
    fleet.broker.stop()
    fleet.influx.stop()
    time.sleep(6)
    fleet.broker.start()
    fleet.influx.start()
    time.sleep(6)
    # Every sample up to a moment after the restarts, in every server. The
    # queues are not waited for empty: at a sample a second they hold the
    # lines of the batch being gathered most of the time.
    cut = time.time() - 2
    start = fleet.started + 5
    expected = {}
    for s in healthy(fleet):
        for sensor in SENSORS:
            expected[(s.name, sensor)] = [round(t, 3) for t in s.sample_times(sensor) if start <= t <= cut]
            assert len(expected[(s.name, sensor)]) > 10

    def lost():
        received = {}
        with open(fleet.state_log) as f:
            for line in f:
                if " " not in line:
                    continue  # a line the subscriber is still writing
                topic, payload = line.rstrip("\n").split(" ", 1)
                try:
                    t = datetime.datetime.fromisoformat(json.loads(payload)["time"].replace("Z", "+00:00")).timestamp()
                except ValueError:
                    continue
                received.setdefault(topic, set()).add(round(t, 3))
        out = {}
        for (name, sensor), times in expected.items():
            # The node is the station's host name, with a hash of where it runs by default.
            topics = [t for t in received if t.endswith(f"/{sensor}/state") and
                      (t.startswith(f"bme680/{name}/") or t.startswith(f"bme680/{name}-"))]
            if len(topics) != 1:
                out[(name, sensor, "mqtt topics")] = topics
                continue
            missing = [t for t in times if t not in received[topics[0]]]
            if missing:
                out[(name, sensor, "mqtt")] = len(missing)
            result = fleet.influx.query(
                f"SELECT count(temperature_c) FROM bme680 WHERE time >= {int(start * 1000)}ms AND "
                f"time <= {int(cut * 1000)}ms AND sensor = '{sensor}' AND host = '{name}'")["results"][0]
            count = result["series"][0]["values"][0][1] if result.get("series") else 0
            if count != len(times):
                out[(name, sensor, "influx")] = len(times) - count
        return out

    # Bounded by the outlets' back-off after an outage (at most 16 s here)
    # and a batch's second, with room for a loaded machine.
    deadline = time.monotonic() + 90
    missing = lost()
    while missing and time.monotonic() < deadline:
        time.sleep(1)
        missing = lost()
    assert not missing, missing


def test_remote_write_carries_a_part_of_the_fleet_whole(fleet):
    cut = time.time() - 3
    for s in fleet.remote:
        times = [t for t in s.sample_times("room") if cut - 30 < t <= cut]
        got = wait_until(f"{s.name} in the receiver", lambda s=s: fleet.receiver.query(
            f'count_over_time(bme680_temperature_celsius{{instance="{s.name}",sensor="room"}}[30s])', at=cut))
        assert float(got[0]["value"][1]) == len(times), (s.name, got, len(times))
    instances = {x["metric"]["instance"] for x in fleet.receiver.query("bme680_up")}
    assert instances == {s.name for s in fleet.remote}


def test_the_alert_rules_speak_for_the_broken_station_only(fleet):
    broken = fleet.stations[BROKEN]
    alerts = wait_until("the broken station's alert", lambda: fleet.prometheus.query(
        'ALERTS{alertname="BME680SensorDown"}'), timeout=60)
    assert {a["metric"]["instance"] for a in alerts} == {broken.address}
    window = int(time.time() - fleet.started) + 10
    raised = fleet.prometheus.query(f"count by (instance, alertname) (count_over_time(ALERTS[{window}s]))")
    assert {x["metric"]["instance"] for x in raised} == {broken.address}, raised


def grafana_variable(prometheus, variable):
    """A query variable at All as Grafana puts it into a query: its
    allValue, or else the values its query finds now, regex-escaped and
    joined (what the query does not find, no panel sees)."""
    if variable.get("allValue"):
        return variable["allValue"]
    m = re.fullmatch(r"label_values\((.*), *(\w+)\)", variable["query"]["query"])
    values = http_json(prometheus.base + f"/api/v1/label/{m.group(2)}/values?" +
                       urllib.parse.urlencode({"match[]": m.group(1)}))["data"]
    return "(" + "|".join(re.escape(v).replace("\\", "\\\\") for v in values) + ")"


def test_the_fleet_dashboard_tells_every_station_apart(fleet):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "grafana",
                        "bme680-fleet.json")
    with open(path) as f:
        dashboard = json.load(f)
    # A station whose service has never answered (a board that does not
    # boot, a target written before its board is on the network): down.
    dead = f"127.0.0.1:{free_port()}"
    fleet.prometheus.scrape(fleet.stations, extra=[dead])
    wait_until("the dead target scraped", lambda: fleet.prometheus.query(f'up{{instance="{dead}"}} == 0'))
    [variable] = [v for v in dashboard["templating"]["list"] if v["name"] == "instance"]
    everyone = grafana_variable(fleet.prometheus, variable)
    stations = {s.address for s in fleet.stations}
    want_rows = {(s.address, sensor) for s in healthy(fleet) for sensor in SENSORS}
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"].replace("$instance", everyone)
            result = wait_until(f"{panel['title']}: {expr}", lambda e=expr: fleet.prometheus.query(e), timeout=30)
            if panel["type"] == "table":
                rows = [(r["metric"]["instance"], r["metric"]["sensor"]) for r in result]
                # One row a station and sensor: nothing summed across the fleet.
                assert len(rows) == len(set(rows)), (expr, rows)
                assert want_rows <= set(rows) and {i for i, _ in rows} <= stations, (expr, rows)
            elif panel["type"] == "state-timeline":
                keys = [(r["metric"]["instance"], r["metric"]["sensor"]) for r in result]
                assert set(keys) == want_rows and len(keys) == len(want_rows), keys
                assert all(r["value"][1] == "0" for r in result), result  # healthy: none stale
    counts = {p["title"]: p["targets"][0]["expr"].replace("$instance", everyone) for p in dashboard["panels"]
              if p["type"] == "stat"}
    up = fleet.prometheus.query(counts["Stations up"])
    assert float(up[0]["value"][1]) == SIZE
    down = fleet.prometheus.query(counts["Stations down"])
    assert float(down[0]["value"][1]) == 1, f"the station that never answered is down ({down})"
    # Stations chosen that have no series (none answer yet, or all are
    # gone): every count says 0, not "No data".
    for panel in dashboard["panels"]:
        if panel["type"] == "stat":
            got = fleet.prometheus.query(panel["targets"][0]["expr"].replace("$instance", "no-such-station:1"))
            assert len(got) == 1 and float(got[0]["value"][1]) == 0, f"{panel['title']}: 0 of no stations ({got})"
