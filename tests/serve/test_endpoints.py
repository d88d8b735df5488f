#!/usr/bin/python3
"""`bme680 serve` end to end on the simulated sensor: every endpoint, the
figures, the absent-value rule, a sensor that fails and comes back, the
configuration file, bad options and a clean SIGTERM.
Run by pytest: --tool names the command that runs the tool."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, simulated_log, value  # noqa: E402



def test_figures_and_outage():
    # Samples 4 and 5 fail: down, errors counted, then up again after the back-off (1 s, 2 s).
    with Service(TOOL, "--simulate", "--interval", "0.2", "--sim-outage", "4:2", "--sea-level", "1013.25") as s:
        m = s.wait_for("two samples", lambda: (lambda m: m if value(m, "bme680_samples_total", sensor="default") >= 2
                                                else None)(s.metrics()))
        assert value(m, "bme680_temperature_celsius", sensor="default") == 26.67, "temperature 26.67 °C"
        assert value(m, "bme680_pressure_pascals", sensor="default") == 101179, "pressure 101179 Pa"
        assert value(m, "bme680_humidity_ratio", sensor="default") == 0.49637, "humidity ratio 0.49637"
        assert value(m, "bme680_gas_resistance_ohms", sensor="default") == 24527, "gas 24527 ohm"
        assert abs(value(m, "bme680_dew_point_celsius", sensor="default") - 15.27) < 0.01, "dew point"
        assert value(m, "bme680_up", sensor="default") == 1, "up"
        assert (value(m, "bme680_info", sensor="default", bus="simulated sensor", address="0x76",
                version=value_version()) == 1), \
            "info labels"
        assert value(m, "process_resident_memory_bytes") > 0, "process metrics"
        kinds = ("no_device", "wrong_chip", "no_data", "permission", "io", "other")
        assert (all(value(m, "bme680_errors_total", sensor="default", kind=k) == 0 for k in kinds)), \
            "every error kind counted from 0 before the first failure"
        assert (any(name == "bme680_build_info" and dict(labels).get("version") == value_version() and v == 1
                for (name, labels), v in m.items())), \
            "build info"

        down = s.wait_for("the outage", lambda: (lambda m: m if value(m, "bme680_up", sensor="default") == 0
                                                 else None)(s.metrics()))
        assert value(down, "bme680_temperature_celsius", sensor="default") is None, "no temperature while down"
        assert value(down, "bme680_gas_resistance_ohms", sensor="default") is None, "no gas while down"
        assert value(down, "bme680_errors_total", sensor="default", kind="io") >= 1, "I/O errors counted"
        latest = s.json("/api/v1/latest")["sensors"][0]
        assert (latest["up"] is False and "simulated bus fault" in (latest["error"] or "")), \
            "latest says down, and why"

        back = s.wait_for("recovery", lambda: (lambda m: m if value(m, "bme680_up", sensor="default") == 1
                                               else None)(s.metrics()), timeout=30)
        assert (value(back, "bme680_temperature_celsius", sensor="default") == 26.67), \
            "temperature again after recovery"
        assert (value(back, "bme680_samples_total", sensor="default") > value(m, "bme680_samples_total", sensor="default")), \
            "samples counted on"

        # The JSON API: read's keys, the history in columns.
        read = json.loads(subprocess.run([*TOOL, "read", "--simulate", "--format", "json", "--sea-level", "1013.25"],
                                         capture_output=True, text=True, check=True).stdout)
        sample = s.json("/api/v1/latest")["sensors"][0]["sample"]
        assert set(sample) - {"gas_age_s"} == set(read), f"latest has read's keys ({sorted(sample)})"
        assert ({k: sample[k] for k in read if k != "time"} == {k: read[k] for k in read if k != "time"}), \
            "latest has read's values"
        history = s.json("/api/v1/history?seconds=60")["sensors"]["default"]
        assert (len(history["time"]) >= 3 and len(history["temperature_c"]) == len(history["time"])), \
            "history in columns"
        assert history["time"] == sorted(history["time"]), "history oldest first"
        for bad in ("0", "abc", "1e99", ""):
            assert s.get("/api/v1/history?seconds=" + bad)[0] == 400, f"history?seconds={bad!r} refused"
        for bad in ("0", "4001", "x"):
            assert s.get("/api/v1/history?points=" + bad)[0] == 400, f"history?points={bad!r} refused"

        # HTTP: GET and HEAD only, the page from the tool itself, nothing else.
        status, headers, body = s.get("/")
        assert status == 200 and "text/html" in headers.get("Content-Type", "") and "app.js" in body, "the page"
        for asset in ("/app.js", "/uPlot.iife.min.js", "/uPlot.min.css"):
            assert s.get(asset)[0] == 200, "serves " + asset
        status, _, body = s.get("/metrics", method="HEAD")
        assert status == 200 and body == "", "HEAD"
        assert s.get("/metrics", method="POST")[0] == 405, "POST refused with 405"
        assert (s.get("/../../etc/passwd")[0] == 404 and s.get("/index.html/../../etc/passwd")[0] == 404), \
            "no file-system paths"

        code, took = s.stop()
        assert code == 0 and took < 1.0, f"SIGTERM ends it cleanly within a second (exit {code}, {took:.2f} s)"

    # Clients that hold their connections (requests trickling in, idle
    # keep-alive) do not hold up a SIGTERM: within two seconds, cleanly.
    with Service(TOOL, "--simulate", "--interval", "0.5") as s:
        host, port = s.base.removeprefix("http://").split(":")
        held = []
        for i in range(3):  # fewer than the HTTP workers, so that each is taken up
            c = socket.create_connection((host, int(port)), timeout=5)
            if i % 2 == 0:
                c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # and then nothing more
            else:
                c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                c.recv(65536)  # answered; the connection stays open
            held.append(c)
        time.sleep(0.5)
        code, took = s.stop()
        assert (code == 0 and took < 2.0), \
            f"SIGTERM with slow and idle clients within two seconds (exit {code}, {took:.2f} s)"
        for c in held:
            c.close()


def test_systemd_notifications():
    # systemd's notify protocol, with a socket of the test's own standing in
    # for systemd: READY=1 once serving, WATCHDOG=1 within each half of the
    # interval asked for, STOPPING=1 at a SIGTERM.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(10)
        env = {**os.environ, "NOTIFY_SOCKET": path, "WATCHDOG_USEC": "600000"}
        proc = subprocess.Popen([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", "--interval", "0.5"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = []
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and got.count("WATCHDOG=1") < 3:
                got.append(sock.recv(256).decode())
            proc.send_signal(signal.SIGTERM)
            while "STOPPING=1" not in got and time.monotonic() < deadline:
                got.append(sock.recv(256).decode())
        except OSError:
            pass
        finally:
            proc.kill() if proc.poll() is None else None
            proc.wait(timeout=10)
        assert (got[:1] == ["READY=1"] and got.count("WATCHDOG=1") >= 3 and "STOPPING=1" in got), \
            f"READY, WATCHDOG and STOPPING to systemd's notify socket ({got[:6]})"

        # A bus that hangs in a sample: the watchdog is no longer fed, so
        # that systemd restarts the service; SIGTERM still ends it.
        proc = subprocess.Popen([*TOOL, "serve", "--simulate", "--sim-fault", "hang", "--listen", "127.0.0.1:0",
                                 "--interval", "0.5"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        late = []
        try:
            sock.settimeout(0.5)
            start = time.monotonic()
            while time.monotonic() - start < 6:
                try:
                    message = sock.recv(256).decode()
                except OSError:
                    continue
                if message == "WATCHDOG=1" and time.monotonic() - start > 4:
                    late.append(message)
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=10)
        finally:
            proc.kill() if proc.poll() is None else None
            sock.close()
        assert (not late and code == 0), \
            f"a hung sample lets the watchdog lapse ({len(late)} late feeds, exit {code})"


def value_version():
    out = subprocess.run([*TOOL, "--version"], capture_output=True, text=True).stdout.split()
    return out[-1]


def test_absent_quantities_and_gas_every():
    with Service(TOOL, "--simulate", "--interval", "0.1", "--hum-os", "0", "--gas-every", "3") as s:
        m = s.wait_for("five samples", lambda: (lambda m: m if value(m, "bme680_samples_total", sensor="default") >= 5
                                                 else None)(s.metrics()))
        assert value(m, "bme680_humidity_ratio", sensor="default") is None, "skipped humidity left out, not 0"
        assert value(m, "bme680_dew_point_celsius", sensor="default") is None, "dew point left out with it"
        assert (value(m, "bme680_gas_resistance_ohms", sensor="default") == 24527), \
            "gas carried between heated samples"
        ages = set()
        for _ in range(30):
            sample = s.json("/api/v1/latest")["sensors"][0]["sample"]
            ages.add(sample.get("gas_age_s", -1) > 0)
            if len(ages) == 2:
                break
            time.sleep(0.05)
        assert ages == {True, False}, "gas reported with its age between heated samples"


def test_several_sensors_and_config():
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "serve.toml")
        with open(config, "w") as f:
            f.write('[serve]\ninterval = "0.2"\nsensor = ["kitchen=sim", "living room, north=sim"]\ngas-every = "2"\n')
        with Service(TOOL, "--config", config) as s:
            m = s.wait_for("both sensors", lambda: (lambda m: m if all(
                (value(m, "bme680_samples_total", sensor=n) or 0) >= 1 for n in ("kitchen", "living room, north"))
                else None)(s.metrics()))
            assert (value(m, "bme680_up", sensor="living room, north") == 1), \
                "two sensors from the configuration file"
            names = [x["sensor"] for x in s.json("/api/v1/latest")["sensors"]]
            assert names == ["kitchen", "living room, north"], "latest lists them in order"


def test_air_quality_and_state():
    # Three days' log replayed into a state file whose last reading is just
    # now: the service goes on from it, past the burn-in and ready at its
    # first sample.
    with tempfile.TemporaryDirectory() as d:
        log = simulated_log(os.path.join(d, "room.jsonl"), days=3)
        pattern = os.path.join(d, "{sensor}.state")
        r = subprocess.run([*TOOL, "read", "--replay", log, "--format", "json", "--state",
                            pattern.replace("{sensor}", "kitchen")],
                           capture_output=True, text=True, timeout=120)
        assert (r.returncode == 0 and r.stdout.splitlines()[-1].endswith('"air_quality_status":"ready"}')), \
            "a replayed day learns a baseline"
        with open(pattern.replace("{sensor}", "kitchen")) as f:
            before = f.read()
        with Service(TOOL, "--sensor", "kitchen=sim", "--sensor", "hall=sim", "--interval", "0.2",
                     "--state", pattern) as s:
            m = s.wait_for("samples", lambda: (lambda m: m if all(
                (value(m, "bme680_samples_total", sensor=n) or 0) >= 2 for n in ("kitchen", "hall")) else None)(
                s.metrics()))
            assert value(m, "bme680_air_quality_index", sensor="kitchen") == 100, "the index as a metric"
            assert (value(m, "bme680_air_quality_static_index", sensor="kitchen") == 100
                    and value(m, "bme680_air_quality_confidence", sensor="kitchen") == 2
                    and value(m, "bme680_co2_equivalent_ppm", sensor="kitchen") == 400
                    and value(m, "bme680_voc_equivalent_ppm", sensor="kitchen") == 0.5), \
                "the static index, the confidence and the estimates as metrics"
            assert (value(m, "bme680_air_quality_confidence", sensor="hall") == 0
                    and value(m, "bme680_co2_equivalent_ppm", sensor="hall") is None), \
                "a new chip warming up: confidence 0 and no estimates"
            assert (value(m, "bme680_air_quality_status", sensor="kitchen", status="ready") == 1 and
                    value(m, "bme680_air_quality_status", sensor="kitchen", status="learning") == 0), \
                "restored: ready at once"
            assert (value(m, "bme680_air_quality_status", sensor="hall", status="warming_up") == 1), \
                "a sensor without a state warms up"
            sample = s.json("/api/v1/latest")["sensors"][0]["sample"]
            assert (sample["air_quality_status"] == "ready" and sample["air_quality_index"] == 100
                    and sample["air_quality_confidence"] == 2 and sample["co2_equivalent_ppm"] == 400), \
                "latest has the estimate"
            history = s.json("/api/v1/history?seconds=60")["sensors"]["kitchen"]
            assert (len(history["air_quality_index"]) == len(history["time"]) and history["air_quality_index"][-1] == 100), \
                "history has the index"
            code, _ = s.stop()
        log_text = "".join(s.log)
        assert (code == 0 and "hall.state does not exist yet" in log_text and "kitchen.state" not in log_text), \
            "only the missing state is told"
        with open(pattern.replace("{sensor}", "kitchen")) as f:
            after = f.read()
        last = [int(t.split()[1]) for t in (before, after) for t in t.splitlines() if t.startswith("last_ms")]
        assert last[1] > last[0], "saved again at the end"
        assert not os.path.exists(pattern.replace("{sensor}", "hall")), "nothing saved before a baseline forms"


def test_bad_configuration():
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "serve.toml")
        with open(config, "w") as f:
            f.write('[serve]\nsimulate = true\nintervall = "1"\n')
        r = subprocess.run([*TOOL, "serve", "--config", config], capture_output=True, text=True, timeout=10)
        assert r.returncode == 64 and "intervall" in r.stderr, f"a misspelt key is refused ({r.stderr.strip()})"
        r = subprocess.run([*TOOL, "serve", "--config", os.path.join(d, "missing.toml")], capture_output=True,
                           text=True, timeout=10)
        assert r.returncode == 64 and "missing.toml" in r.stderr, f"a missing file is named ({r.stderr.strip()})"


def test_bad_options():
    cases = [
        ([], "choose sensors"),
        (["--simulate", "--listen", "localhost"], "--listen: 'localhost' is not ADDRESS:PORT"),
        (["--simulate", "--listen", "127.0.0.1:70000"], "outside 0 to 65535"),
        (["--simulate", "--gas-every", "0"], "--gas-every: '0' is outside 1 to 1000"),
        (["--simulate", "--interval", "0"], "--interval: '0' is outside 0.1 to 86400 s"),
        (["--sensor", "a=bogus"], "is not NAME=i2c:BUS[:ADDRESS]"),
        (["--sensor", "a=sim", "--sensor", "a=sim"], "given twice"),
        (["--sensor", 'a"b=sim'], "must be 1 to 64 letters"),
        (["--sensor", "a=sim", "--simulate"], "either with --sensor or with --bus"),
        (["--sensor", "a=sim", "--sensor", "b=sim", "--state", "/tmp/one"], "put {sensor} in it"),
        (["--simulate", "--no-gas", "--state", "/tmp/one"], "drop --no-gas"),
        # Names that would collide, prefixes that are none, a password without a user, a secret not read.
        (["--sensor", "Kitchen=sim", "--sensor", "kitchen=sim"], "would share the MQTT topics"),
        (["--sensor", "kit chen=sim", "--sensor", "kit_chen=sim"], "'kit chen' and 'kit_chen' would share"),
        (["--sensor", "a.b=sim", "--sensor", "a,b=sim"], "would share the MQTT topics and Home Assistant ids of 'a_b'"),
        (["--simulate", "--mqtt-prefix", "home/#"], "is not a topic prefix"),
        (["--simulate", "--mqtt-prefix", "home/+/x"], "is not a topic prefix"),
        (["--simulate", "--mqtt-prefix", ""], "is not a topic prefix"),
        (["--simulate", "--mqtt-prefix", "a\nb"], "'a\\x0ab' is not a topic prefix"),
        (["--simulate", "--mqtt-prefix", "a//b"], "is not a topic prefix"),
        # The discovery prefix is one too: a wildcard or an empty level in it
        # would leave every discovery config unpublished, without a word.
        (["--simulate", "--ha-prefix", "home/#"], "--ha-prefix: 'home/#' is not a topic prefix"),
        (["--simulate", "--ha-prefix", "home/+"], "--ha-prefix: 'home/+' is not a topic prefix"),
        (["--simulate", "--ha-prefix", ""], "--ha-prefix: '' is not a topic prefix"),
        (["--simulate", "--ha-prefix", "homeassistant/"], "is not a topic prefix"),
        (["--simulate", "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password-file", "/etc/hostname"],
         "--mqtt-password-file needs --mqtt-user"),
        (["--simulate", "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-user", "u", "--mqtt-password-file", "/no/such"],
         "--mqtt-password-file: cannot read /no/such: No such file or directory"),
        (["--simulate", "--influx", "http://127.0.0.1:1", "--influx-org", "o", "--influx-bucket", "b",
          "--influx-token-file", "/no/such"], "--influx-token-file: cannot read /no/such: No such file or directory"),
    ]
    for args, says in cases:
        r = subprocess.run([*TOOL, "serve", *args], capture_output=True, text=True, timeout=10)
        assert (r.returncode == 64 and says in r.stderr), \
            f"serve {' '.join(args)}: 64, '{says}' ({r.stderr.strip()})"
    # An unspecified address is told to open every interface (the run ends
    # at the bad broker address, before anything listens).
    r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "0.0.0.0:0", "--mqtt", "bogus"],
                       capture_output=True, text=True, timeout=10)
    assert (r.returncode == 64 and "opens every interface" in r.stderr), \
        f"--listen 0.0.0.0 warns ({r.stderr.strip()})"
    # A secret others may read is taken with a warning.
    with tempfile.NamedTemporaryFile("w", suffix=".secret") as secret:
        secret.write("s3cret\n")
        secret.flush()
        os.chmod(secret.name, 0o644)
        r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", "--mqtt", "mqtt://127.0.0.1:1",
                            "--mqtt-user", "u", "--mqtt-password-file", secret.name, "--influx", "bogus"],
                           capture_output=True, text=True, timeout=20)
        assert ("is readable by others (mode 644)" in r.stderr), \
            f"a world-readable secret warns ({r.stderr.strip()})"
    # A port that is taken: 71.
    with Service(TOOL, "--simulate") as s:
        port = s.base.rsplit(":", 1)[1]
        r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:" + port], capture_output=True,
                           text=True, timeout=10)
        assert r.returncode == 71 and "cannot listen on" in r.stderr, "a port in use: exit 71"


def test_sighup_bursts():
    """SIGHUPs in bursts, a few milliseconds apart: each is a reload, none
    kills the service, and it serves afterwards."""
    import queue
    import re
    import signal
    import threading
    if "qemu" in os.path.basename(TOOL[0]):
        print("skipped: a reload re-executes the tool, which qemu-user cannot without binfmt")
        return
    with Service(TOOL, "--simulate", "--interval", "0.2") as s:
        # Lines through a thread: select() on the buffered pipe misses a
        # line that came in one read with the one before.
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in s.proc.stderr], daemon=True).start()
        for burst in range(5):
            for _ in range(2):
                s.proc.send_signal(signal.SIGHUP)
                time.sleep(0.002)
            deadline = time.monotonic() + 20
            served = 0
            while served < 2 and time.monotonic() < deadline and s.proc.poll() is None:
                try:
                    line = lines.get(timeout=0.5)
                except queue.Empty:
                    continue
                m = re.search(r"on http://(127\.0\.0\.1:\d+)/", line)
                if m:
                    s.base = "http://" + m.group(1)
                    served += 1
            if s.proc.poll() is not None:
                break
        assert s.proc.poll() is None, f"five bursts of two SIGHUPs leave it running (exit {s.proc.returncode})"
        if s.proc.poll() is None:
            s.wait_for("a sample after the reloads", lambda: s.metrics().get(
                ("bme680_samples_total", frozenset({("sensor", "default")})), 0) > 0)
            assert s.get("/metrics")[0] == 200, "and it serves"


def test_history_says_what_it_covers():
    """A week asked of a service up a few seconds: the answer says the span
    its samples really cover, what was asked and what memory spans at this
    interval (at 0.1 s, its 131072 samples: 3.6 hours, not a day); buckets
    say their real width. Chunked answers, gzip or not, are whole JSON."""
    import gzip
    import urllib.request
    with Service(TOOL, "--simulate", "--interval", "0.1", "--no-gas") as s:
        s.wait_for("a few samples", lambda: len(s.json("/api/v1/history?seconds=60")["sensors"]["default"]["time"]) >= 20)
        started = time.monotonic()
        week = s.json("/api/v1/history?seconds=604800")
        times = week["sensors"]["default"]["time"]
        assert week["asked_s"] == 604800, week["asked_s"]
        assert abs(week["memory_s"] - 131071 * 0.1) < 0.01, f"memory's span at 0.1 s: {week['memory_s']}"
        assert week["seconds"] < 60 and abs(week["seconds"] - (time.time() - times[0])) < 5, \
            f"the span the samples cover, not the week asked: {week['seconds']} (first sample {times[0]})"
        buckets = s.json("/api/v1/history?seconds=604800&points=10")
        assert buckets["points"] == 10 and len(buckets["sensors"]["default"]["time"]) <= 10
        assert buckets["bucket_s"] * 10 >= buckets["seconds"] - 0.2 and buckets["bucket_s"] < 10, \
            f"buckets as wide as the span they share: {buckets['bucket_s']} s for {buckets['seconds']} s"
        steps = [b - a for a, b in zip(buckets["sensors"]["default"]["time"], buckets["sensors"]["default"]["time"][1:])]
        assert all(step >= buckets["bucket_s"] - 0.01 for step in steps), (steps, buckets["bucket_s"])
        req = urllib.request.Request(s.base + "/api/v1/history?seconds=3600", headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.headers.get("Content-Encoding") == "gzip" and r.headers.get("Transfer-Encoding") == "chunked"
            packed = json.loads(gzip.decompress(r.read()))
        assert len(packed["sensors"]["default"]["time"]) >= 20
        assert time.monotonic() - started < 10
