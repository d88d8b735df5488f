"""A simulated fleet of stations and the central servers they report to,
all on loopback: N `bme680 serve` processes with simulated rooms, each on an
address of its own (127.0.1.x) and, as root, under a host name of its own (a
UTS namespace: what the defaults of --mqtt-node, --influx-host-tag and
--remote-write-instance are made of, as on real boards); one Prometheus
scraping them through file-based service discovery, with the shipped alert
rules; one Mosquitto; one InfluxDB 1.x; and a second Prometheus that a part
of the fleet remote-writes to. Used by the fleet test and the fleet bench."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(ROOT, "packaging", "prometheus", "bme680.rules.yml")
sys.path.insert(0, os.path.join(ROOT, "tests", "serve"))
from service import free_port, stop_process  # noqa: E402

AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
SENSORS = ("room", "outside")  # the same names on every station: labels must keep them apart


def missing_programs():
    return [p for p in ("prometheus", "mosquitto", "mosquitto_sub", "influxd") if not shutil.which(p)]


def http_json(url, data=None, timeout=10):
    with urllib.request.urlopen(urllib.request.Request(url, data=data), timeout=timeout) as r:
        return json.load(r)


def wait_until(what, check, timeout=60, every=0.3):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except OSError as e:
            last = e
        if last and not isinstance(last, OSError):
            return last
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last: {last})")


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Prometheus:
    def __init__(self, folder, name, scrape_interval="2s", receiver=False):
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.targets = os.path.join(self.folder, "targets.json")
        with open(self.targets, "w") as f:
            json.dump([], f)
        with open(os.path.join(self.folder, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: {scrape_interval}\n  evaluation_interval: {scrape_interval}\n"
                    f"rule_files: ['{RULES}']\n"
                    "scrape_configs:\n  - job_name: bme680\n    file_sd_configs:\n"
                    f"      - files: ['{self.targets}']\n        refresh_interval: 1s\n")
        extra = ["--web.enable-remote-write-receiver"] if receiver else []
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file", os.path.join(self.folder, "prometheus.yml"),
             "--storage.tsdb.path", os.path.join(self.folder, "data"), "--web.listen-address",
             f"127.0.0.1:{self.port}", *extra],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "log"), "a"))
        wait_until("Prometheus ready", lambda: urllib.request.urlopen(self.base + "/-/ready", timeout=2).status == 200)

    def scrape(self, stations, extra=()):
        """File-based service discovery: every station a target, and the
        extra addresses."""
        tmp = self.targets + ".tmp"
        with open(tmp, "w") as f:
            json.dump([{"targets": [s.address for s in stations] + list(extra)}], f)
        os.replace(tmp, self.targets)

    def query(self, expr, at=None):
        params = {"query": expr}
        if at is not None:
            params["time"] = str(at)
        return http_json(self.base + "/api/v1/query?" + urllib.parse.urlencode(params))["data"]["result"]

    def stop(self):
        stop_process(self.proc)


class Broker:
    def __init__(self, folder):
        self.dir = os.path.join(folder, "mosquitto")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(folder, 0o755)
        os.chmod(self.dir, 0o777)  # as root, mosquitto runs as its own user and writes its persistence here
        self.port = free_port()
        self.log = os.path.join(self.dir, "log")
        with open(os.path.join(self.dir, "mosquitto.conf"), "w") as f:
            # Persistent: a subscriber's queued messages survive the broker's restart.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {self.dir}/\nlog_dest file {self.log}\nlog_type all\n"
                    "connection_messages true\nmax_queued_messages 0\nsys_interval 1\n")
        open(self.log, "a").close()
        os.chmod(self.log, 0o666)
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", os.path.join(self.dir, "mosquitto.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the broker", lambda: socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close() or True)

    def stop(self):
        stop_process(self.proc)

    def subscriber(self, topics, out_path, client_id="fleet-test"):
        """A persistent QoS 1 subscriber: it misses nothing across the broker's restart."""
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-i", client_id, "-c", "-q", "1",
                "-F", "%t %p"]
        for t in topics:
            args += ["-t", t]
        return subprocess.Popen(args, stdout=open(out_path, "a"), stderr=subprocess.DEVNULL)

    def client_ids(self):
        """The client ids the broker saw connect, in order."""
        with open(self.log, errors="replace") as f:
            return re.findall(r"New client connected from \S+ as (\S+)", f.read())

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Influx:
    def __init__(self, folder):
        self.dir = os.path.join(folder, "influxdb")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        with open(os.path.join(self.dir, "influxdb.conf"), "w") as f:
            f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                    f'[meta]\n  dir = "{self.dir}/meta"\n[data]\n  dir = "{self.dir}/data"\n'
                    f'  wal-dir = "{self.dir}/wal"\n  query-log-enabled = false\n'
                    f'[http]\n  bind-address = "127.0.0.1:{self.port}"\n  log-enabled = false\n'
                    '[monitor]\n  store-enabled = false\n')
        self.start()
        self.query("CREATE DATABASE fleet", post=True)

    def start(self):
        self.proc = subprocess.Popen(["influxd", "-config", os.path.join(self.dir, "influxdb.conf")],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "log"), "a"))
        wait_until("InfluxDB", lambda: urllib.request.urlopen(self.base + "/ping", timeout=1).status == 204)

    def query(self, q, post=False):
        params = urllib.parse.urlencode({"q": q, "db": "fleet", "epoch": "ms"})
        if post:
            return http_json(self.base + "/query", data=params.encode())
        return http_json(self.base + "/query?" + params)

    def stop(self):
        stop_process(self.proc)


class Station:
    def __init__(self, tool, index, folder, broker=None, influx=None, remote_write=None, interval=1.0,
                 fault=None, extra=()):
        self.index = index
        self.name = f"station-{index:03d}"
        self.host = f"127.0.{1 + index // 250}.{1 + index % 250}"
        self.log_path = os.path.join(folder, self.name + ".log")
        args = ["serve", "--listen", f"{self.host}:0", "--interval", str(interval)]
        if fault:
            # A simulated fault takes the one simulated sensor, "default".
            args += ["--simulate", "--sim-fault", fault]
        else:
            for sensor in SENSORS:
                args += ["--sensor", f"{sensor}=sim"]
            args += ["--simulate-scene", "day", "--simulate-speed", str(60 + 7 * index)]
        # Without root there is one host name: the names are given instead.
        named = [] if AS_ROOT else [self.name]
        if broker:
            args += ["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--ha-discovery"]
            args += ["--mqtt-node", self.name] if named else []
        if influx:
            args += ["--influx", influx.base, "--influx-db", "fleet"]
            args += ["--influx-host-tag", self.name] if named else []
        if remote_write:
            args += ["--remote-write", remote_write.base + "/api/v1/write"]
            args += ["--remote-write-instance", self.name] if named else []
        args += list(extra)
        command = [*tool, *args]
        if AS_ROOT:
            command = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', self.name, *command]
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.address = None
        deadline = time.monotonic() + 60
        lines = []
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"on http://(127\.\d+\.\d+\.\d+:\d+)/", line)
            if m:
                self.address = m.group(1)
                break
        if self.address is None:
            stop_process(self.proc)
            raise AssertionError(f"{self.name} did not start: " + "".join(lines))
        # The rest of its log to a file, so that it never fills the pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stderr, stdout=open(self.log_path, "w"))
        self.base = "http://" + self.address

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return r.read().decode()

    def metrics(self):
        out = {}
        for line in self.get("/metrics").splitlines():
            m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
            if m:
                labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
                out[(m.group(1), labels)] = float(m.group(3))
        return out

    def sample_times(self, sensor, seconds=3600):
        """Every sample the station has taken of a sensor, as Unix seconds."""
        answer = json.loads(self.get(f"/api/v1/history?seconds={seconds}"))
        return answer["sensors"].get(sensor, {}).get("time", [])

    def stop(self):
        stop_process(self.proc)
        self.drain.wait(timeout=10)


class Fleet:
    """N stations and the servers, stopped together."""

    def __init__(self, tool, folder, n, remote_share=0.3, interval=1.0, faulty=(), scrape_interval="2s",
                 outlets=True):
        self.folder = folder
        self.stations = []
        self.servers = []
        self.prometheus = Prometheus(folder, "prometheus", scrape_interval)
        self.servers.append(self.prometheus)
        self.receiver = Prometheus(folder, "receiver", scrape_interval, receiver=True)
        self.servers.append(self.receiver)
        self.broker = Broker(folder) if outlets else None
        self.influx = Influx(folder) if outlets else None
        self.servers += [s for s in (self.broker, self.influx) if s]
        remote = max(1, int(n * remote_share)) if remote_share else 0
        try:
            for i in range(n):
                self.stations.append(Station(tool, i, folder, self.broker, self.influx,
                                             self.receiver if i < remote else None, interval,
                                             fault="no-data" if i in faulty else None))
        except BaseException:
            self.stop()
            raise
        self.remote = self.stations[:remote]
        self.prometheus.scrape(self.stations)

    def stop(self):
        for s in self.stations:
            s.stop()
        for s in self.servers:
            s.stop()
