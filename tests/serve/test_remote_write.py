#!/usr/bin/python3
"""`serve --remote-write` into a real Prometheus with its remote-write
receiver on: the series arrive with the station's instance and job, at the
samples' own times; an outage of the receiver loses nothing; a receiver's
refusal is dropped and counted, a 429 waits for its Retry-After. Run by
pytest: --tool names the command that runs the tool."""

import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, free_port, stop_process, value  # noqa: E402

PROMETHEUS = shutil.which("prometheus")


class Receiver:
    """A Prometheus that only receives: no scrape jobs, remote-write on."""

    def __init__(self, folder, port=None):
        self.folder = folder
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.url = self.base + "/api/v1/write"
        self.start()

    def start(self):
        with open(os.path.join(self.folder, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1m\n")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file", os.path.join(self.folder, "prometheus.yml"),
             "--storage.tsdb.path", os.path.join(self.folder, "data"), "--web.enable-remote-write-receiver",
             "--web.listen-address", f"127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "log"), "a"))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.base + "/-/ready", timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            assert self.proc.poll() is None, open(os.path.join(self.folder, "log")).read()[-2000:]
            time.sleep(0.3)
        raise AssertionError("Prometheus did not become ready")

    def stop(self):
        stop_process(self.proc)

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = str(at)
        with urllib.request.urlopen(self.base + "/api/v1/query?" + urllib.parse.urlencode(params), timeout=10) as r:
            return json.load(r)["data"]["result"]

    def wait_for(self, expr, check, timeout=30):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.query(expr)
            if check(last):
                return last
            time.sleep(0.5)
        raise AssertionError(f"{expr}: {last}")


@pytest.fixture
def receiver():
    if not PROMETHEUS:
        pytest.skip("prometheus is not installed")
    with tempfile.TemporaryDirectory() as d:
        r = Receiver(d)
        try:
            yield r
        finally:
            r.stop()


def test_series_arrive_with_the_stations_name_and_their_own_times(receiver):
    with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", receiver.url,
                 "--remote-write-instance", "greenhouse-7", "--remote-write-job", "stations") as s:
        got = receiver.wait_for('bme680_temperature_celsius{sensor="lab"}', lambda r: r)
        assert got[0]["metric"] == {"__name__": "bme680_temperature_celsius", "instance": "greenhouse-7",
                                    "job": "stations", "sensor": "lab"}
        assert float(got[0]["value"][1]) == 26.67
        # What no sample carries comes from the exposition: up, counters, the process.
        up = receiver.wait_for('bme680_up{instance="greenhouse-7"}', lambda r: r)
        assert float(up[0]["value"][1]) == 1
        receiver.wait_for('process_open_fds{instance="greenhouse-7",job="stations"}', lambda r: r)
        # Every sample, at its own time: as many points as the service took.
        time.sleep(3)
        metrics = s.metrics()
        taken = value(metrics, "bme680_samples_total", sensor="lab")
        sent = value(metrics, "bme680_remote_write_sent_samples_total")
        assert sent and sent > 0
        receiver.wait_for('bme680_remote_write_sent_samples_total{instance="greenhouse-7"}', lambda r: r)
        count = receiver.query('count_over_time(bme680_pressure_pascals{sensor="lab"}[10m])')
        assert taken - 3 <= float(count[0]["value"][1]) <= taken, (count, taken)
        assert value(metrics, "bme680_remote_write_rejected_samples_total") == 0


def test_an_outage_of_the_receiver_loses_nothing(receiver):
    with Service(TOOL, "--sensor", "lab=sim", "--interval", "1", "--remote-write", receiver.url) as s:
        receiver.wait_for('bme680_temperature_celsius{sensor="lab"}', lambda r: r)
        receiver.stop()
        down = time.time()
        outage = float(os.environ.get("BME680_REMOTE_WRITE_OUTAGE", "60"))
        time.sleep(outage)
        failed = value(s.metrics(), "bme680_remote_write_failed_requests_total")
        assert failed and failed > 0
        assert value(s.metrics(), "bme680_remote_write_queue_samples") > 0
        receiver.start()
        # The queue drains into the receiver, oldest first.
        taken = value(s.metrics(), "bme680_samples_total", sensor="lab")
        window = int(time.time() - down) + 120
        count = receiver.wait_for(f'count_over_time(bme680_humidity_ratio{{sensor="lab"}}[{window}s])',
                                  lambda r: r and float(r[0]["value"][1]) >= taken - 2, timeout=90)
        # Samples of the outage itself are there, a point a second.
        during = receiver.query(f'count_over_time(bme680_humidity_ratio{{sensor="lab"}}[{int(outage) - 2}s])',
                                at=down + outage - 1)
        assert during and float(during[0]["value"][1]) >= outage - 4, during
        assert value(s.metrics(), "bme680_remote_write_dropped_samples_total") == 0
        print("taken", taken, "in Prometheus", count[0]["value"][1])


class FakeReceiver:
    """Answers each request with the next of a list of (status, headers),
    the last one again once it runs out; keeps when each request came. A
    header's value may be made as the request comes (a callable). An
    answer (status, headers, ENDLESS) sends its head, then a body that
    trickles on until the client goes; (status, headers, SECONDS) answers
    that late."""

    ENDLESS = "endless"

    def __init__(self, answers, tls=None):
        self.answers = answers
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.requests.append((time.monotonic(), dict(self.headers), len(body)))
                status, headers, *body = outer.answers[min(len(outer.requests), len(outer.answers)) - 1]
                if body and isinstance(body[0], (int, float)):
                    time.sleep(body[0])  # a receiver that answers late
                    body = []
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v() if callable(v) else v)
                if body != [FakeReceiver.ENDLESS]:
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for _ in range(600):
                        self.wfile.write(b"400\r\n" + b"x" * 1024 + b"\r\n")
                        self.wfile.flush()
                        time.sleep(0.1)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}/receive"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_refusal_is_dropped_and_counted_and_a_429_waits_for_retry_after():
    fake = FakeReceiver([(400, {}), (429, {"Retry-After": "3"}), (204, {})])
    try:
        token = tempfile.NamedTemporaryFile("w", delete=False)
        token.write("s3cret\n")
        token.close()
        os.chmod(token.name, 0o600)
        with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url,
                     "--remote-write-token-file", token.name) as s:
            s.wait_for("three requests", lambda: len(fake.requests) >= 3, timeout=30)
            at, headers, size = fake.requests[0]
            assert headers["Content-Encoding"] == "snappy"
            assert headers["Content-Type"] == "application/x-protobuf"
            assert headers["X-Prometheus-Remote-Write-Version"] == "0.1.0"
            assert headers["Authorization"] == "Bearer s3cret"
            assert size > 0
            # The 429's batch was sent again after the 3 s it asked for.
            assert fake.requests[2][0] - fake.requests[1][0] >= 2.5
            m = s.wait_for("the counters", lambda: (lambda m: m if value(
                m, "bme680_remote_write_sent_samples_total") else None)(s.metrics()))
            assert value(m, "bme680_remote_write_rejected_samples_total") > 0
            assert value(m, "bme680_remote_write_failed_requests_total") == 1
        os.unlink(token.name)
    finally:
        fake.close()


def in_seconds(seconds):
    """A Retry-After date, made by the receiver's clock as it answers."""
    return lambda: time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() + seconds))


@pytest.mark.parametrize("status, retry_after, gap", [
    # A Retry-After may be a date: the batch waits for it.
    (429, in_seconds(5), 3.0),
    (503, in_seconds(5), 3.0),
    # A date gone by, a negative or a fractional wait is none: the back-off alone.
    (429, in_seconds(-60), 0.5),
    (429, "-5", 0.5),
    (429, "1.5e3", 0.5),
], ids=["date-429", "date-503", "past-date", "negative", "fraction"])
def test_a_retry_after_of_any_form_is_honoured_or_set_aside(status, retry_after, gap):
    fake = FakeReceiver([(status, {"Retry-After": retry_after}), (204, {})])
    try:
        with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url) as s:
            s.wait_for("two requests", lambda: len(fake.requests) >= 2, timeout=30)
            m = s.wait_for("the batch taken", lambda: (lambda m: m if value(
                m, "bme680_remote_write_sent_samples_total") else None)(s.metrics()))
            assert value(m, "bme680_remote_write_failed_requests_total") == 1
            assert value(m, "bme680_remote_write_rejected_samples_total") == 0
        waited = fake.requests[1][0] - fake.requests[0][0]
        assert waited >= gap, waited
        # What the receiver asked is in the log, as it said it.
        logged = "".join(s.log)
        assert "Retry-After" in logged, logged
    finally:
        fake.close()


@pytest.mark.parametrize("status", [301, 302, 307, 308, 408])
def test_a_redirect_or_a_timeout_answer_keeps_the_samples(status):
    """A receiver that points elsewhere (an address changed, http to https)
    or timed out reading is not a refusal of the samples: they wait, the
    Location is logged, and they go once the receiver takes them."""
    fake = FakeReceiver([(status, {"Location": "https://elsewhere.invalid/api/v1/write"}), (204, {})])
    try:
        with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url) as s:
            m = s.wait_for("the batch taken", lambda: (lambda m: m if value(
                m, "bme680_remote_write_sent_samples_total") else None)(s.metrics()), timeout=30)
            assert value(m, "bme680_remote_write_rejected_samples_total") == 0
            assert value(m, "bme680_remote_write_failed_requests_total") == 1
        logged = "".join(s.log)
        assert f"answers {status}" in logged, logged
        if status != 408:
            assert "https://elsewhere.invalid/api/v1/write" in logged, logged
    finally:
        fake.close()


def test_a_taken_batch_whose_answer_never_ends_is_not_sent_again():
    """The status says the samples were taken; a body that trickles on for
    ever is not waited for, and the batch is not sent a second time."""
    fake = FakeReceiver([(200, {}, FakeReceiver.ENDLESS)])
    try:
        with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url) as s:
            s.wait_for("two requests", lambda: len(fake.requests) >= 2, timeout=40)
            m = s.wait_for("the batch taken", lambda: (lambda m: m if value(
                m, "bme680_remote_write_sent_samples_total") else None)(s.metrics()), timeout=30)
            assert value(m, "bme680_remote_write_failed_requests_total") == 0
    finally:
        fake.close()


def test_a_stop_while_a_receiver_answers_late_keeps_the_queue():
    """A receiver that takes its time over a batch does not hold up the
    stop past the unit's TimeoutStopSec (5 s), after which systemd kills the
    service and what waited is lost: the batch in flight is given up at the
    stop's deadline and saved with the rest, and sent at the next start."""
    fake = FakeReceiver([(204, {}, 30), (204, {})])
    try:
        with tempfile.TemporaryDirectory() as d:
            args = ["--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url,
                    "--history", os.path.join(d, "{sensor}.history")]
            with Service(TOOL, *args) as s:
                s.wait_for("a batch on its way", lambda: fake.requests, timeout=30)
                code, _ = s.stop(timeout=5)
            assert code == 0, "".join(s.log)
            assert os.path.exists(os.path.join(d, "remote-write.queue")), "".join(s.log)
            assert "saved" in "".join(s.log), "".join(s.log)
            with Service(TOOL, *args) as s:
                m = s.wait_for("the saved batch sent", lambda: (lambda m: m if (value(
                    m, "bme680_remote_write_sent_samples_total") or 0) > 0 else None)(s.metrics()), timeout=30)
                assert value(m, "bme680_remote_write_dropped_samples_total") == 0
    finally:
        fake.close()


def test_a_stop_does_not_hammer_a_failing_receiver():
    """The stop's flush tries a receiver that failed at most once more: a
    retry without back-off until the deadline would be a burst of requests
    against a server that is already in trouble, from every station that
    stops or reloads at once."""
    fake = FakeReceiver([(503, {})])
    try:
        with tempfile.TemporaryDirectory() as d:
            with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.5", "--remote-write", fake.url,
                         "--history", os.path.join(d, "{sensor}.history")) as s:
                s.wait_for("a refused batch", lambda: fake.requests, timeout=30)
                before = len(fake.requests)
                code, _ = s.stop()
            assert code == 0
            assert len(fake.requests) - before <= 1, f"{len(fake.requests) - before} requests at the stop"
            assert os.path.exists(os.path.join(d, "remote-write.queue")), "".join(s.log)
    finally:
        fake.close()


def test_a_receiver_address_without_a_known_scheme_is_refused():
    run = subprocess.run([*TOOL, "serve", "--simulate", "--remote-write", "ftp://127.0.0.1/x"], capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 64, run.stderr
    assert "--remote-write" in run.stderr


def test_https_with_the_authority_given_and_a_login():
    with tempfile.TemporaryDirectory() as d:
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        password = os.path.join(d, "password")
        with open(password, "w") as f:
            f.write("pa55\n")
        os.chmod(password, 0o600)
        fake = FakeReceiver([(204, {})], tls=(cert, key))
        try:
            with Service(TOOL, "--simulate", "--interval", "0.5", "--remote-write", fake.url, "--remote-write-ca",
                         cert, "--remote-write-user", "pi", "--remote-write-password-file", password) as s:
                s.wait_for("a request over TLS", lambda: fake.requests, timeout=20)
            assert fake.requests[0][1]["Authorization"] == "Basic " + base64.b64encode(b"pi:pa55").decode()
            # Without the authority the receiver is not trusted: nothing is sent.
            fake.requests.clear()
            with Service(TOOL, "--simulate", "--interval", "0.5", "--remote-write", fake.url) as s:
                s.wait_for("a refused receiver", lambda: (value(
                    s.metrics(), "bme680_remote_write_failed_requests_total") or 0) >= 1, timeout=20)
            assert not fake.requests
        finally:
            fake.close()


def test_what_waits_for_the_receiver_outlives_a_stop(receiver):
    receiver.stop()
    with tempfile.TemporaryDirectory() as d:
        args = ["--sensor", "lab=sim", "--interval", "0.5", "--remote-write", receiver.url,
                "--history", os.path.join(d, "{sensor}.history")]
        with Service(TOOL, *args) as s:
            s.wait_for("samples taken", lambda: (value(s.metrics(), "bme680_samples_total", sensor="lab") or 0) >= 8)
            taken = value(s.metrics(), "bme680_samples_total", sensor="lab")
            s.stop()
            first_stop = time.time()
        assert os.path.exists(os.path.join(d, "remote-write.queue"))
        receiver.start()
        with Service(TOOL, *args) as s:
            # The samples of the first run, before its stop, arrive too.
            queued = taken
            deadline = time.monotonic() + 60
            early = []
            while time.monotonic() < deadline:
                early = receiver.query('count_over_time(bme680_temperature_celsius{sensor="lab"}[1h])', at=first_stop)
                if early and float(early[0]["value"][1]) >= queued:
                    break
                time.sleep(0.5)
            assert early and float(early[0]["value"][1]) >= queued, early


def test_two_services_with_histories_in_one_folder_keep_a_queue_each():
    """Two services (two boards, two units) with their own history files in
    one folder: the second is not refused for the outlet's queue the first
    holds there; it keeps its own beside it, and each is saved at the stop."""
    with tempfile.TemporaryDirectory() as d:
        def args(name):
            return ["--sensor", f"{name}=sim", "--interval", "0.5", "--remote-write", "http://127.0.0.1:9/api/v1/write",
                    "--history", os.path.join(d, f"{name}.history")]
        with Service(TOOL, *args("kitchen")) as first, Service(TOOL, *args("attic")) as second:
            for s in (first, second):
                s.wait_for("samples queued", lambda: (value(s.metrics(), "bme680_remote_write_queue_samples") or 0) > 2)
            assert first.stop()[0] == 0 and second.stop()[0] == 0
        queues = sorted(f for f in os.listdir(d) if f.endswith(".queue"))
        assert queues == ["remote-write-2.queue", "remote-write.queue"], queues
        logged = "".join(second.log)
        assert "remote-write-2.queue" in logged, logged
