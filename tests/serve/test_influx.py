#!/usr/bin/python3
"""A real InfluxDB 1.x server, started here on loopback: `bme680 serve
--influx` writes, and a query returns the simulated figures, for sensor
names with spaces and commas (the line protocol's escaping), tagged with the
host; writes the server refuses for good are dropped with its answer, not
retried. Then a recording HTTPS server: 2.x with a token and 1.x with a
login over TLS, checked against the CA given, and refused without it.
Run by pytest: --tool names the command that runs the tool."""

import base64
import http.server
import json
import os
import socket
import ssl
import threading
import shutil
import subprocess
import sys
import tempfile
import time

import pytest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, stop_process, Service, free_port  # noqa: E402

INFLUXD = shutil.which("influxd")
if not INFLUXD:
    pytest.skip("influxd is not installed", allow_module_level=True)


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


def test_influxdb_takes_every_sample():
    failures = []
    names = ["lab north, 2", "attic"]
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        influxd = start_influxd(d, port)
        try:
            query(base, "CREATE DATABASE bme", method="POST")
            args = []
            for n in names:
                args += ["--sensor", n + "=sim"]
            expected = (("temperature_c", 26.67), ("pressure_hpa", 1011.79), ("humidity_pct", 49.637),
                        ("gas_ohm", 24527), ("gas_valid", True), ("dew_point_c", 15.27),
                        ("air_quality_index", 100), ("air_quality_status", "warming_up"))
            with Service(TOOL, *args, "--interval", "0.2", "--influx", base, "--influx-db", "bme") as s:
                deadline = time.monotonic() + 30
                series = []
                while time.monotonic() < deadline:
                    result = query(base, 'SELECT * FROM bme680 GROUP BY "sensor"', db="bme")["results"][0]
                    series = result.get("series", [])
                    # Every field of the newest row: InfluxDB can answer while
                    # it is still adding the fields of its first write.
                    if len(series) == len(names) and all(
                            len(x["values"]) >= 3 and all(dict(zip(x["columns"], x["values"][-1])).get(key) is not None
                                                          for key, _ in expected) for x in series):
                        break
                    time.sleep(0.5)
                tags = sorted(x["tags"]["sensor"] for x in series)
                print("series:", tags)
                if tags != sorted(names):
                    failures.append(f"sensor tags {tags}, not {sorted(names)}")
                for x in series:
                    row = dict(zip(x["columns"], x["values"][-1]))
                    print(x["tags"]["sensor"], row)
                    for key, want in expected:
                        if row.get(key) != want:
                            failures.append(f"{x['tags']['sensor']}: {key} {row.get(key)!r}, not {want}")
                hosts = query(base, 'SHOW TAG VALUES FROM bme680 WITH KEY = "host"', db="bme")["results"][0]["series"][0]
                if [v for _, v in hosts["values"]] != [socket.gethostname()]:
                    failures.append(f"the host tag is {hosts['values']}, not this machine's name")
                types = query(base, "SHOW FIELD KEYS FROM bme680", db="bme")["results"][0]["series"][0]["values"]
                for key, kind in (("gas_ohm", "integer"), ("air_quality_index", "integer"), ("air_quality_status", "string")):
                    if dict(types).get(key) != kind:
                        failures.append(f"{key} stored as {dict(types).get(key)}, not {kind}")
                # The server can answer a query before the writer has read its
                # answer to the write: the count follows within moments.
                try:
                    s.wait_for("the written lines counted", lambda: s.metrics().get(
                        ("bme680_influx_written_total", frozenset()), 0) >= 6, timeout=10)
                except AssertionError as e:
                    failures.append(str(e))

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
                    # What a batch's second gathers at five samples a second,
                    # with room: refused lines kept for a retry would grow on.
                    if m.get(("bme680_influx_queue_lines", frozenset())) > 10:
                        failures.append(f"{db}: {m.get(('bme680_influx_queue_lines', frozenset()))} lines queued")
                    if "refused" not in log or says not in log:
                        failures.append(f"{db}: the server's answer ({says}) is not told: {log[-300:]}")
                    print(f"{db}: refused and dropped, told: {says}")
        finally:
            stop_process(influxd)


    # A recording HTTPS server with a certificate of its own authority.
    class Recorder(http.server.BaseHTTPRequestHandler):
        seen = []

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            Recorder.seen.append((self.path, self.headers.get("Authorization"), body))
            self.send_response(204)
            self.end_headers()


    with tempfile.TemporaryDirectory() as d:
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], check=True,
                       capture_output=True, timeout=60)
        secret = os.path.join(d, "secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o600)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"https://127.0.0.1:{server.server_address[1]}"
        cases = (
            ("2.x with a token", ["--influx-org", "home", "--influx-bucket", "air", "--influx-token-file", secret],
             "/api/v2/write?org=home&bucket=air&precision=ns", "Token s3cret"),
            ("1.x with a login", ["--influx-db", "bme", "--influx-user", "bme", "--influx-password-file", secret],
             "/write?db=bme&precision=ns", "Basic " + base64.b64encode(b"bme:s3cret").decode()),
        )
        for what, extra, path, authorization in cases:
            Recorder.seen.clear()
            with Service(TOOL, "--simulate", "--interval", "0.2", "--influx", url, "--influx-ca", cert,
                         "--influx-host-tag", "board-a", *extra) as s:
                s.wait_for(f"{what}: a write", lambda: Recorder.seen, timeout=20)
            got_path, got_auth, body = Recorder.seen[0]
            if (got_path, got_auth) != (path, authorization) or not body.startswith("bme680,sensor=default,host=board-a "):
                failures.append(f"{what} over TLS: {got_path} {got_auth} {body[:60]!r}")
            print(f"{what} over TLS: {got_path}, {got_auth.split()[0]}, {body[:40]!r}")
        # Without the authority, the server is not trusted: nothing is sent.
        Recorder.seen.clear()
        with Service(TOOL, "--simulate", "--interval", "0.2", "--influx", url, "--influx-db", "bme") as s:
            m = s.wait_for("a refused TLS server", lambda: (lambda c: c if c.get(
                ("bme680_influx_failed_writes_total", frozenset()), 0) >= 1 else None)(s.metrics()), timeout=20)
            s.stop()
            if Recorder.seen or "cannot reach" not in "".join(s.log) + s.proc.stderr.read():
                failures.append(f"an unknown authority is trusted ({len(Recorder.seen)} writes)")
        server.shutdown()
    assert not failures, "\n".join(failures)


def start_influxd(d, port):
    with open(os.path.join(d, "influxdb.conf"), "w") as f:
        f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                f'[meta]\n  dir = "{d}/meta"\n[data]\n  dir = "{d}/data"\n  wal-dir = "{d}/wal"\n'
                f'  query-log-enabled = false\n[http]\n  bind-address = "127.0.0.1:{port}"\n  log-enabled = false\n'
                '[monitor]\n  store-enabled = false\n')
    proc = subprocess.Popen([INFLUXD, "-config", os.path.join(d, "influxdb.conf")], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(d, "log"), "w"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/ping", timeout=1)
            return proc
        except OSError:
            time.sleep(0.2)
    stop_process(proc)
    raise AssertionError("influxd did not start")


def test_lines_queued_at_a_stop_are_written_after_the_next_start():
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        args = ["--simulate", "--interval", "0.2", "--influx", base, "--influx-db", "bme", "--history",
                os.path.join(d, "{sensor}.history")]
        # The server away: the lines wait, and are saved at the stop.
        with Service(TOOL, *args) as s:
            s.wait_for("11 queued", lambda: (s.metrics().get(("bme680_influx_queue_lines", frozenset())) or 0) >= 11)
            first = s.json("/api/v1/history?seconds=600")["sensors"]["default"]["time"][0]
            code, _ = s.stop()
            assert code == 0
        assert os.path.exists(os.path.join(d, "influx.queue")), "the queue saved in the state folder"
        influxd = start_influxd(d, port)
        try:
            query(base, "CREATE DATABASE bme", method="POST")
            with Service(TOOL, *args) as s:
                # The queue refills between batches: the saved lines are
                # written when the database holds every sample from before
                # the stop on (the newest second aside, on its way).
                def missing():
                    times = s.json("/api/v1/history?seconds=600")["sensors"]["default"]["time"]
                    result = query(base, "SELECT temperature_c FROM bme680", db="bme")["results"][0]
                    rows = result.get("series", [{}])[0].get("values", [])
                    got = sorted(time_of(r[0]) for r in rows)

                    def stored(t):  # the history keeps milliseconds, the database nanoseconds
                        return any(abs(g - t) < 0.002 for g in got)
                    return (not stored(first), [t for t in times if t <= times[-1] - 1.5 and not stored(t)], len(times))

                last = None
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    last = missing()
                    if not last[0] and not last[1]:
                        break
                    time.sleep(0.3)
                assert last and not last[0] and not last[1], \
                    f"every sample from before the stop on is in the database ({len(last[1])} of {last[2]} missing)"
        finally:
            stop_process(influxd)


def time_of(text):
    """Seconds since 1970 of an RFC 3339 time as InfluxDB answers it."""
    import datetime
    text = text.rstrip("Z")
    whole, _, frac = text.partition(".")
    t = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc).timestamp()
    return t + (float("0." + frac) if frac else 0.0)
