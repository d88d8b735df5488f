#!/usr/bin/python3
"""A real Mosquitto broker, started here on loopback with a password file:
`bme680 serve` publishes; subscribers check every discovery payload, the
state messages, the retained availability and the last will; the broker
stops and starts again mid-run and no sample is lost or reordered; a broker
that is down when the service starts gets the queued samples once it is up;
a removed sensor's configs are cleared; a wrong password exits 77.
Run by pytest: --tool names the command that runs the tool."""

import datetime
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, stop_process, Service, free_port, value  # noqa: E402

for need in ("mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd"):
    if not shutil.which(need):
        pytest.skip(f"{need} is not installed", allow_module_level=True)



# The node these runs name themselves: on a port chosen at start, the
# default (host name, machine id, listen address) would change every run.
NODE = "test-node"


class Broker:
    def __init__(self, d):
        self.port = free_port()
        self.dir = d
        self.passwords = os.path.join(d, "passwords")
        subprocess.run(["mosquitto_passwd", "-c", "-b", self.passwords, "sensor", "s3cret"], check=True,
                       capture_output=True)
        os.chmod(self.passwords, 0o644)
        self.config = os.path.join(d, "mosquitto.conf")
        with open(self.config, "w") as f:
            # Retained messages live in memory only: the service announces
            # itself again whenever it connects.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {self.passwords}\n"
                    "persistence false\n")
        os.chmod(d, 0o755)  # run as root, mosquitto reads its files as its own user
        self.proc = None
        self.watchers = []
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "log"), "a"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the broker did not start")

    def login(self):
        return ["-h", "127.0.0.1", "-p", str(self.port), "-u", "sensor", "-P", "s3cret"]

    def stop(self):
        """Stops the broker and any subscriber still watching it."""
        for proc in self.watchers:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=5)
        if self.proc and self.proc.poll() is None:
            stop_process(self.proc)

    def sub(self, *topics, count=None, wait=3):
        """Messages as (topic, payload, retained) on the topics: the first
        `count`, or all within `wait` seconds."""
        args = ["mosquitto_sub", *self.login(), "-F", "%r %t %p", "-W", str(wait)]
        if count:
            args += ["-C", str(count)]
        for t in topics:
            args += ["-t", t]
        r = subprocess.run(args, capture_output=True, text=True, timeout=wait + 5)
        out = []
        for line in r.stdout.splitlines():
            flags, topic, payload = (line.split(" ", 2) + ["", ""])[:3]
            out.append((topic, payload, flags == "1"))
        return out

    def watch(self, *topics):
        """A subscriber in the background; its messages are read with collect()."""
        args = ["mosquitto_sub", *self.login(), "-F", "%t %p"]
        for t in topics:
            args += ["-t", t]
        out = open(os.path.join(self.dir, f"watch-{time.monotonic_ns()}"), "w+")
        proc = subprocess.Popen(args, stdout=out, text=True)
        self.watchers.append(proc)
        return proc, out


def collect(watcher):
    proc, out = watcher
    proc.terminate()
    proc.wait(timeout=5)
    out.seek(0)
    return [line.rstrip("\n").split(" ", 1) for line in out if " " in line]


def wait_connected_and_drained(service, what):
    """Until the service is connected to the broker with nothing queued. The
    reconnect backs off to a minute and a fifth (a slow machine's service may
    have been refused for that long before the broker comes up): the wait
    covers that, and the sending of what is queued."""
    def done():
        m = service.metrics()
        return m.get(("bme680_mqtt_queue_messages", frozenset())) == 0 and m.get(
            ("bme680_mqtt_connected", frozenset())) == 1
    service.wait_for(what, done, timeout=90)


def mqtt_args(broker, *extra):
    return ["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-node", NODE, "--mqtt-user", "sensor",
            "--mqtt-password-file",
            os.path.join(broker.dir, "secret"), *extra]


@pytest.fixture
def broker():
    """A broker of this test's own on loopback, stopped with its subscribers.
    Its folder is one the broker's own user can reach (pytest's are not)."""
    with tempfile.TemporaryDirectory() as d:
        b = Broker(d)
        yield b
        b.stop()


def test_mqtt_end_to_end(broker):
    d = broker.dir
    with open(os.path.join(d, "secret"), "w") as f:
        f.write("s3cret\n")
    state_topic = f"bme680/{NODE}/lab/state"
    availability = f"bme680/{NODE}/availability"
    # Discovery, state, availability.
    with Service(TOOL, "--sensor", "lab=sim", "--sensor", "old=sim", "--interval", "0.3",
                 *mqtt_args(broker, "--ha-discovery")) as s:
        time.sleep(1)
        configs = broker.sub(f"homeassistant/sensor/bme680_{NODE}/+/config", wait=2)
        by_topic = {t: json.loads(p) for t, p, _ in configs if p}
        want = {"temperature_c": ("temperature", "°C"), "humidity_pct": ("humidity", "%"),
                "pressure_hpa": ("atmospheric_pressure", "hPa"), "gas_ohm": (None, "Ω"),
                "dew_point_c": ("temperature", "°C"), "air_quality_index": ("aqi", None),
                "air_quality_status": ("enum", None), "air_quality_static_index": ("aqi", None),
                # Estimates, conversions of the gas resistance: no device
                # class that would file them with real VOC and CO2 sensors.
                "voc_equivalent_ppm": (None, "ppm"),
                "co2_equivalent_ppm": (None, "ppm"), "air_quality_confidence": (None, None)}
        for key, (device_class, unit) in want.items():
            topic = f"homeassistant/sensor/bme680_{NODE}/lab_{key}/config"
            c = by_topic.get(topic)
            assert c is not None and all(r for _, _, r in configs), f"retained discovery config {topic}"
            if c is None:
                continue
            assert c.get("unique_id") == f"bme680_{NODE}_lab_{key}", f"{key}: unique_id from host and sensor"
            assert (c.get("device_class") == device_class and c.get("unit_of_measurement") == unit), \
                f"{key}: device_class {device_class}, unit {unit}"
            enum = device_class == "enum"
            assert (c.get("state_class") == (None if enum else "measurement") and c.get("state_topic") == state_topic), \
                f"{key}: state_class and state_topic"
            if enum:
                assert (c.get("options") == ["warming_up", "burn_in", "learning", "ready"]), \
                    f"{key}: its options"
            assert (c.get("entity_category") == ("diagnostic" if key == "air_quality_confidence" else None)), \
                f"{key}: entity_category"
            assert c.get("value_template") == "{{ value_json." + key + " }}", f"{key}: value_template"
            assert (c.get("availability_topic") == availability and c.get("expire_after", 0) >= 1), \
                f"{key}: availability and expire_after"
            dev = c.get("device", {})
            assert (dev.get("identifiers") == [f"bme680_{NODE}_lab"] and dev.get("model") == "BME680"
                    and dev.get("sw_version") and dev.get("name")), \
                f"{key}: device"
            origin = c.get("origin", {})
            assert (origin.get("name") == "bme680" and origin.get("sw_version") == dev.get("sw_version")), \
                f"{key}: origin"
            precision = c.get("suggested_display_precision")
            assert (precision is None if enum else isinstance(precision, int) and 0 <= precision <= 3), \
                f"{key}: suggested_display_precision {precision}"
            assert "configuration_url" not in dev, f"{key}: no configuration_url for a page on loopback"
        states = broker.sub(state_topic, count=3, wait=5)
        assert len(states) == 3, "state messages, one per sample"
        if states:
            st = json.loads(states[-1][1])
            assert (st.get("temperature_c") == 26.67 and st.get("pressure_hpa") == 1011.79
                    and st.get("humidity_pct") == 49.637 and st.get("gas_ohm") == 24527
                    and st.get("air_quality_index") == 100 and st.get("air_quality_status") == "warming_up"), \
                f"state values ({st})"
            # read's keys, in its order, null where absent (Home Assistant
            # keeps the last value of a key left out): the estimates are null
            # while the chip warms up.
            read = json.loads(subprocess.run([*TOOL, "read", "--simulate", "--format", "json"], capture_output=True,
                                             text=True, check=True, timeout=30).stdout)
            assert list(st) == list(read), f"the state's keys are read's ({list(st)} against {list(read)})"
            absent = [k for k, v in read.items() if v is None]
            assert (absent and all(st[k] is None for k in absent)), f"null where read has null ({absent})"
            assert "altitude_m" not in st, "altitude only with --sea-level, as in read"
            names = {k: by_topic[f"homeassistant/sensor/bme680_{NODE}/lab_{k}/config"].get("name")
                     for k in ("voc_equivalent_ppm", "co2_equivalent_ppm")}
            assert all("estimate" in n for n in names.values()), f"the estimates' names say so ({names})"
        avail = broker.sub(availability, count=1)
        assert avail[:1] == [(availability, "online", True)], f"retained availability online ({avail})"

        # Home Assistant comes back: the configs come again.
        watcher = broker.watch(f"homeassistant/sensor/bme680_{NODE}/+/config")
        time.sleep(0.5)
        subprocess.run(["mosquitto_pub", *broker.login(), "-t", "homeassistant/status", "-m", "online"],
                       check=True)
        time.sleep(1)
        again = collect(watcher)
        assert len(again) >= 2 * 10, f"configs published again on homeassistant/status online ({len(again)})"

        # The broker goes away and comes back: the samples taken meanwhile
        # arrive afterwards, in order, none lost.
        watcher = broker.watch(state_topic)
        time.sleep(0.8)
        before_outage = collect(watcher)
        outage_start = time.time()
        broker.stop()
        time.sleep(2)
        outage_end = time.time()
        broker.start()
        watcher = broker.watch(state_topic)
        wait_connected_and_drained(s, "reconnection and the queue drained")
        time.sleep(1)
        after_outage = collect(watcher)
        history = s.json("/api/v1/history?seconds=600")["sensors"]["lab"]["time"]
        got = [json.loads(p)["time"] for _, p in before_outage + after_outage]
        unique = sorted(set(got), key=got.index)
        assert unique == sorted(unique), "states arrive in order"
        from datetime import datetime, timezone

        def secs(t):
            return round(datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp(), 3)
        after = sorted({secs(json.loads(p)["time"]) for _, p in after_outage})
        during = [t for t in after if outage_start <= t <= outage_end]
        assert len(during) >= 3, f"samples taken while the broker was away arrive afterwards ({len(during)})"
        expected = {round(t, 3) for t in history if after and after[0] <= t <= after[-1]}
        assert (expected <= set(after)), \
            (f"every sample from then on arrives "
             f"({len(expected - set(after))} of {len(expected)} missing)")
        m = s.metrics()
        taken = sum(m.get(("bme680_samples_total", frozenset({("sensor", n)})), 0) for n in ("lab", "old"))
        gone = m.get(("bme680_mqtt_published_total", frozenset()), 0) + m.get(
            ("bme680_mqtt_queue_messages", frozenset()), 0)
        assert (0 <= taken - gone <= 1), \
            f"every sample acknowledged by the broker or queued ({gone} of {taken})"
        assert len(after_outage) > 0, "samples published after the broker came back"
        m = s.metrics()
        assert m.get(("bme680_mqtt_dropped_total", frozenset())) == 0, "nothing dropped from the queue"

        # Killed: the broker publishes the last will.
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(timeout=5)
        time.sleep(0.5)
        will = broker.sub(availability, count=1)
        assert will[:1] == [(availability, "offline", True)], f"last will offline after a kill ({will})"

    # Started again with one sensor less, from a configuration file: the
    # other's configs are cleared.
    config = os.path.join(d, "serve.toml")
    with open(config, "w") as f:
        f.write(f'[serve]\nsensor = ["lab=sim"]\ninterval = "0.3"\nmqtt = "mqtt://127.0.0.1:{broker.port}"\n'
                f'mqtt-node = "{NODE}"\nmqtt-user = "sensor"\nmqtt-password-file = "{os.path.join(d, "secret")}"\nha-discovery = true\n')
    with Service(TOOL, "--config", config) as s:
        time.sleep(1.5)
        left = [t for t, p, _ in broker.sub(f"homeassistant/sensor/bme680_{NODE}/+/config", wait=2) if p]
        assert (not any("/old_" in t for t in left) and any("/lab_" in t for t in left)), \
            "a removed sensor's configs are cleared"
        code, _ = s.stop()
        assert code == 0, "clean exit"
        time.sleep(0.3)
        bye = broker.sub(availability, count=1)
        assert bye[:1] == [(availability, "offline", True)], f"offline on a clean exit ({bye})"

    # The broker down when the service starts (a power cut where the
    # broker boots later): the samples taken meanwhile are queued and
    # arrive, in order, once it is up.
    # A watcher's session on a broker that keeps it gets every message the
    # broker took, however soon the service reaches it.
    broker.stop()
    with tempfile.TemporaryDirectory() as later:
        b = persistent_broker(later)
        try:
            session(b, state_topic, "watcher", 1)
            stop_process(b.proc)
            with Service(TOOL, "--sensor", "lab=sim", "--interval", "0.3", *mqtt_args(b)) as s:
                time.sleep(3)
                b.start()
                wait_connected_and_drained(s, "the first connection and the queue drained")
                got = [json.loads(p)["time"] for p in session(b, state_topic, "watcher", 3)]
                m = s.metrics()
                assert (len(got) >= 8 and got == sorted(got)), \
                    (f"a broker that starts later gets the queued samples in "
                     f"order ({len(got)})")
                assert m.get(("bme680_mqtt_dropped_total", frozenset())) == 0, "nothing dropped while it was down"
        finally:
            b.stop()
    broker.start()

    # Without gas: no gas or air-quality entities, which would never
    # have a value, and those that a run with gas left retained are cleared
    # (Home Assistant would keep them as entities without a value for ever).
    with Service(TOOL, "--simulate", "--interval", "0.3", *mqtt_args(broker, "--ha-discovery")):
        time.sleep(1)
        keys = {t.rsplit("/", 2)[-2] for t, p, _ in broker.sub(f"homeassistant/sensor/bme680_{NODE}/+/config",
                                                                wait=2) if p}
        assert {"default_gas_ohm", "default_air_quality_index"} <= keys, f"with gas: its entities ({sorted(keys)})"
    with Service(TOOL, "--simulate", "--no-gas", "--interval", "0.3", *mqtt_args(broker, "--ha-discovery")):
        time.sleep(1)
        keys = {t.rsplit("/", 2)[-2] for t, p, _ in broker.sub(f"homeassistant/sensor/bme680_{NODE}/+/config",
                                                                wait=2) if p}
        assert ({"default_temperature_c", "default_pressure_hpa"} <= keys and not any(
                k.startswith(("default_gas", "default_air_quality", "default_voc", "default_co2")) for k in keys)), \
            f"--no-gas: no gas or air-quality entities ({sorted(keys)})"

    # Two instances on one host with the default node: each its own
    # client and entities, neither kicking the other off the broker (each
    # with files of its own: a second on the same files is refused).
    def listen_args(name):
        return ["--listen", f"127.0.0.1:{free_port()}", "--history", os.path.join(d, name, "{sensor}.history"),
                "--state", os.path.join(d, name, "{sensor}.state")]
    for name in ("a", "b"):
        os.makedirs(os.path.join(d, name), exist_ok=True)
    plain = [a for a in mqtt_args(broker) if a not in ("--mqtt-node", NODE)]
    with Service(TOOL, "--simulate", "--interval", "0.3", *plain, *listen_args("a")) as a, \
            Service(TOOL, "--simulate", "--interval", "0.3", *plain, *listen_args("b")) as b:
        time.sleep(3)
        up = [x.metrics().get(("bme680_mqtt_connected", frozenset())) for x in (a, b)]
        nodes = {t.split("/")[1] for t, p, _ in broker.sub("bme680/+/availability", wait=2) if p == "online"}
        assert up == [1, 1] and len(nodes) >= 2, f"two instances stay connected as two nodes ({up}, {nodes})"
        a.stop()
        b.stop()
        logs = [x.proc.stderr.read() for x in (a, b)]
        assert not any("lost" in log for log in logs), f"neither lost its connection ({logs})"

    # A wrong password: a clear message and exit 77.
    with open(os.path.join(d, "wrong"), "w") as f:
        f.write("nope\n")
    r = subprocess.run([*TOOL, "serve", "--simulate", "--listen", "127.0.0.1:0", "--mqtt-node", NODE, "--mqtt",
                        f"mqtt://127.0.0.1:{broker.port}", "--mqtt-user", "sensor", "--mqtt-password-file",
                        os.path.join(d, "wrong")], capture_output=True, text=True, timeout=20)
    assert (r.returncode == 77 and "refused the login of 'sensor'" in r.stderr and "nope" not in r.stderr), \
        f"a wrong password exits 77 without showing it ({r.returncode}: {r.stderr.strip()[-200:]})"



def scrape_time(s):
    """Seconds one /metrics takes, None when it is refused."""
    t = time.monotonic()
    try:
        status, _, _ = s.get("/metrics")
    except OSError:
        return None
    return time.monotonic() - t if status == 200 else None


def test_a_dead_broker_holds_up_neither_the_start_nor_a_reload(tmp_path):
    # Nobody listens on the port: every connection is refused at once.
    dead = ["--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-node", NODE, "--history",
            str(tmp_path / "{sensor}.history")]
    port = free_port()
    start = time.monotonic()
    with Service(TOOL, "--simulate", "--interval", "0.2", "--listen", f"127.0.0.1:{port}", *dead) as s:
        first = scrape_time(s)
        assert first is not None and time.monotonic() - start < 3, \
            f"scrapes answered at the start ({time.monotonic() - start:.1f} s)"
        print(f"dead broker: the first /metrics {1000 * (time.monotonic() - start):.0f} ms after the launch, "
              f"answered in {1000 * first:.1f} ms")
        if "qemu" not in os.path.basename(TOOL[0]):
            s.proc.send_signal(signal.SIGHUP)
            hup = time.monotonic()
            time.sleep(0.3)
            s.wait_for("an answer after the SIGHUP", lambda: scrape_time(s), timeout=10)
            assert time.monotonic() - hup < 3, f"scrapes answered soon after a SIGHUP ({time.monotonic() - hup:.1f} s)"
        # The outlet's figures are a scrape old: the samples queue soon.
        m = s.wait_for("samples queued for a broker that may come", lambda: (lambda m: m if m.get(
            ("bme680_mqtt_queue_messages", frozenset()), 0) > 0 else None)(s.metrics()), timeout=10)
        assert m.get(("bme680_mqtt_connected", frozenset())) == 0, "not connected to a dead broker"


def state_times(watcher):
    return [json.loads(p)["time"] for _, p in collect(watcher)]


def persistent_broker(d):
    """A broker that keeps its sessions across its restarts: a watcher's
    session gets every message the broker took while the watcher was away."""
    b = Broker(d)
    db = os.path.join(d, "db")
    os.makedirs(db)
    os.chmod(db, 0o777)  # run as root, mosquitto writes it as its own user
    with open(b.config, "a") as f:
        f.write(f"persistence true\npersistence_location {db}/\n")
    b.stop()
    b.start()
    with open(os.path.join(d, "secret"), "w") as f:
        f.write("s3cret\n")
    return b


def session(b, topic, name, wait):
    """The messages a persistent session `name` holds or gets within `wait` s."""
    r = subprocess.run(["mosquitto_sub", *b.login(), "-t", topic, "-q", "1", "-c", "-i", name, "-W", str(wait),
                        "-F", "%t %p"], capture_output=True, text=True, timeout=wait + 10)
    return [line.split(" ", 1)[1] for line in r.stdout.splitlines() if " " in line]


def test_queued_samples_outlive_a_reload_and_a_restart():
    topic = f"bme680/{NODE}/default/state"
    # A reload (not under qemu-user, which cannot re-execute itself), then a
    # stop and a start, each with the broker away and samples queued.
    steps = ["restart"] if "qemu" in os.path.basename(TOOL[0]) else ["reload", "restart"]
    with tempfile.TemporaryDirectory() as d:
        b = persistent_broker(d)
        try:
            for step in steps:
                folder = os.path.join(d, step)
                os.makedirs(folder)
                session(b, topic, "watcher-" + step, 1)  # the session, made while the broker is up
                stop_process(b.proc)
                args = ["--simulate", "--interval", "0.2", "--listen", f"127.0.0.1:{free_port()}", "--history",
                        os.path.join(folder, "{sensor}.history"), *mqtt_args(b)]
                s = Service(TOOL, *args)
                try:
                    s.wait_for("11 queued", lambda: (value(s.metrics(), "bme680_mqtt_queue_messages") or 0) >= 11)
                    times = s.json("/api/v1/history?seconds=600")["sensors"]["default"]["time"]
                    if step == "reload":
                        s.proc.send_signal(signal.SIGHUP)
                        time.sleep(1)
                        s.wait_for("the reloaded service", lambda: scrape_time(s), timeout=15)
                    else:
                        code, _ = s.stop()
                        assert code == 0
                        assert os.path.exists(os.path.join(folder, "mqtt.queue")), "the queue saved at the stop"
                        s = Service(TOOL, *args)
                    left = value(s.metrics(), "bme680_mqtt_queue_messages") or 0
                    assert left >= len(times), f"after the {step} the queue holds what it did ({left} >= {len(times)})"
                    b.start()
                    wait_connected_and_drained(s, "the queue drained")
                    got = [json.loads(p)["time"] for p in session(b, topic, "watcher-" + step, 3)]
                    secs = [round(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp(), 3)
                            for t in got]
                    assert secs == sorted(secs), f"in order after the {step}"
                    missing = [t for t in times if t not in secs]
                    assert len(times) >= 11 and not missing, \
                        (f"every sample queued before the {step} arrives ({len(missing)} of {len(times)} missing, "
                         f"{len(got)} arrived)")
                    assert value(s.metrics(), "bme680_mqtt_dropped_total") == 0, "none dropped"
                finally:
                    s.stop()
        finally:
            b.stop()


def test_a_flapping_broker_gets_every_sample_in_order(tmp_path):
    # 8 s up, 5 s down, three times: the back-off starts afresh after each
    # connection that held, so each time the broker is back it is reached.
    with tempfile.TemporaryDirectory() as d:
        # The watcher's session outlives the broker's restarts: each
        # message the broker took reaches it.
        b = persistent_broker(d)
        try:
            topic = f"bme680/{NODE}/default/state"
            watch = subprocess.Popen(["mosquitto_sub", *b.login(), "-t", topic, "-q", "1", "-c", "-i", "watcher",
                                      "-F", "%t %p"], stdout=open(os.path.join(d, "watched"), "w"), text=True)
            b.watchers.append(watch)
            time.sleep(0.5)
            with Service(TOOL, "--simulate", "--interval", "0.5", "--no-gas", "--history",
                         os.path.join(d, "{sensor}.history"), *mqtt_args(b)) as s:
                for _ in range(3):
                    time.sleep(8)
                    stop_process(b.proc)
                    time.sleep(5)
                    b.start()
                wait_connected_and_drained(s, "the last reconnection and the queue drained")
                time.sleep(1)
                times = s.json("/api/v1/history?seconds=600")["sensors"]["default"]["time"]
                m = s.metrics()
            watch.terminate()
            watch.wait(timeout=5)
            with open(os.path.join(d, "watched")) as f:
                got = [json.loads(line.split(" ", 1)[1])["time"] for line in f if " " in line]
            unique = sorted(set(got), key=got.index)
            assert unique == sorted(unique), "in order"
            secs = [round(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp(), 3) for t in unique]
            want = [t for t in times if secs and secs[0] <= t <= secs[-1]]
            missing = sorted(set(want) - set(secs))
            assert len(want) >= 50 and not missing, f"every sample arrives ({len(missing)} of {len(want)} missing)"
            assert value(m, "bme680_mqtt_dropped_total") == 0, "none dropped"
        finally:
            b.stop()


def test_a_renamed_node_leaves_nothing_retained(broker):
    """The node renamed (a new host name, another --listen or --mqtt-node):
    the next run clears the old node's discovery configs and availability,
    which the broker keeps retained, else Home Assistant keeps a device
    that never comes back. The run keeps what it retained beside its
    history."""
    with open(os.path.join(broker.dir, "secret"), "w") as f:
        f.write("s3cret\n")
    with tempfile.TemporaryDirectory() as d:
        history = ["--history", os.path.join(d, "{sensor}.history")]
        mqtt = [a for a in mqtt_args(broker, "--ha-discovery") if a not in ("--mqtt-node", NODE)]
        with Service(TOOL, "--simulate", "--interval", "0.3", *history, *mqtt, "--mqtt-node", "old-node") as s:
            wait_connected_and_drained(s, "the old node connected")
            old = [t for t, p, r in broker.sub("homeassistant/sensor/bme680_old-node/+/config",
                                                "bme680/old-node/availability", wait=2) if p and r]
            assert len(old) >= 6 and "bme680/old-node/availability" in old, old
        with Service(TOOL, "--simulate", "--interval", "0.3", *history, *mqtt, "--mqtt-node", "new-node") as s:
            wait_connected_and_drained(s, "the new node connected")
            time.sleep(1)
            left = [t for t, p, _ in broker.sub("homeassistant/#", "bme680/+/availability", wait=2) if p]
        assert any("new-node" in t for t in left) and not any("old-node" in t for t in left), left
