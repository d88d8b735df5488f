"""Starting and stopping `bme680 serve` for the tests: on a free loopback
port that the service picks itself, bounded in time, always stopped."""

import datetime
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


# The command that runs the tool under test: conftest.py sets it from --tool.
TOOL = []


class Service:
    def __init__(self, command, *args, timeout=15, preexec_fn=None, listen=True):
        """listen=False: where to listen is the configuration's."""
        listen = [] if "--listen" in args or not listen else ["--listen", "127.0.0.1:0"]
        self.proc = subprocess.Popen([*command, "serve", *listen, *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=preexec_fn)
        self.log = []
        deadline = time.monotonic() + timeout
        self.base = None
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.log.append(line)
            m = re.search(r"on (https?)://(127\.\d+\.\d+\.\d+:\d+)/", line)
            if m:
                self.base = m.group(1) + "://" + m.group(2)
                break
        if self.base is None:
            self.stop()
            raise AssertionError("the service did not start: " + "".join(self.log))

    def get(self, path, method="GET"):
        """(status, headers, body) of one request."""
        req = urllib.request.Request(self.base + path, method=method, data=b"x" if method == "POST" else None)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()

    def get_with(self, path, headers):
        """The body of one GET with these headers."""
        req = urllib.request.Request(self.base + path, headers=headers)
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.read().decode()

    def json(self, path):
        status, _, body = self.get(path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def metrics(self):
        """{(name, frozenset(labels)): value} of /metrics."""
        status, _, body = self.get("/metrics")
        assert status == 200, status
        out = {}
        for line in body.splitlines():
            if not line or line.startswith("#"):
                continue
            m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
            assert m, "malformed line: " + line
            labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
            out[(m.group(1), labels)] = float(m.group(3))
        return out

    def wait_for(self, what, check, timeout=20):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = check()
            if last:
                return last
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what} (last: {last})")

    def stop(self, sig=signal.SIGTERM, timeout=5):
        """Sends the signal; returns (exit code, seconds it took)."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        took = time.monotonic() - start
        self.log.extend(self.proc.stderr.readlines())
        return code, took

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def value(metrics, name, **labels):
    return metrics.get((name, frozenset(labels.items())))


def free_port():
    """A loopback port that nobody listens on now, for servers that cannot pick one themselves."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checks:
    """Named checks that all run; the script fails at the end if any did."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)

    def finish(self, name):
        print(f"{name}: {len(self.failures)} failed")
        return 1 if self.failures else 0


def stop_process(proc, timeout=10):
    """Ends a program a test started: asked to stop, then killed."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)


def simulated_log(path, days):
    """`days` of the simulated sensor's reading, a line a minute up to now,
    as `read --format json` logs them: replayed into a state file, a chip
    past its burn-in whose last reading is now."""
    now = time.time()
    stamps = (datetime.datetime.fromtimestamp(now - 60 * i, datetime.timezone.utc) for i in range(days * 1440, 0, -1))
    reading = {"temperature_c": 26.67, "pressure_hpa": 1011.79, "humidity_pct": 49.637, "gas_ohm": 24527}
    with open(path, "w") as f:
        f.writelines(json.dumps({"time": t.strftime("%Y-%m-%dT%H:%M:%S.000Z"), **reading}) + "\n" for t in stamps)
    return path
