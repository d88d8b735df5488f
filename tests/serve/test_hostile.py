"""Clients that ask for the largest answers and never read them: the
service's memory stays bounded (answers are streamed as the socket drains,
within a budget), a new costly request beyond the budget is told to come
back (503, Retry-After), /metrics is answered throughout, and once the
clients go everything is as before. Native builds only: RSS under a
sanitizer or an emulator says nothing about the service.
Run by pytest: --tool names the command that runs the tool."""

import contextlib
import http.client
import json
import os
import resource
import socket
import sys
import tempfile
import time
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, value  # noqa: E402

NATIVE = "qemu" not in os.path.basename(TOOL[0]) and "/sanitize/" not in TOOL[-1]
SENSORS = 16
# The unit's MemoryMax.
MEMORY_MAX = 256 << 20

resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


def rss(pid, key="VmRSS"):
    """A figure of /proc/PID/status, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(key + " not in /proc/PID/status")


def hostile(address, target):
    """A client that asks and never reads (its receive buffer as small as
    the kernel allows, so that the answer stays with the service)."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.settimeout(5)
    c.connect(address)
    c.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n".encode())
    return c


def ask(base, path):
    """(status, headers, seconds) of one GET."""
    start = time.monotonic()
    try:
        with urllib.request.urlopen(base + path, timeout=10) as r:
            r.read()
            return r.status, dict(r.headers), time.monotonic() - start
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), time.monotonic() - start


@contextlib.contextmanager
def busy_service(points):
    """A service sampling SENSORS simulated sensors every 0.1 s, once the last
    hour's history holds `points` samples of each: the service and its address."""
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "serve.toml")
        sensors = ", ".join(f'"s{i}=sim"' for i in range(SENSORS))
        with open(config, "w") as f:
            f.write(f'[serve]\ninterval = "0.1"\nno-gas = true\nsensor = [{sensors}]\n')
        with Service(TOOL, "--config", config) as s:
            host, port = s.base.rsplit("/", 1)[1].split(":")
            s.wait_for("a history worth asking for",
                       lambda: len(s.json("/api/v1/history?seconds=3600")["sensors"]["s0"]["time"]) >= points,
                       timeout=60)
            yield s, (host, int(port))


@pytest.mark.skipif(not NATIVE, reason="memory is measured on the native build only")
def test_unread_answers_hold_bounded_memory():
    # 25 s of samples: a CSV of the day of some 300 KB, a JSON of 200 KB.
    with busy_service(250) as (s, address):
        status, _, _ = ask(s.base, "/api/v1/history.csv?seconds=86400")
        assert status == 200
        before = rss(s.proc.pid)
        targets = ["/api/v1/history.csv?seconds=86400", "/api/v1/history?seconds=86400",
                   "/api/v1/history?seconds=604800&points=4000"]
        clients, peak, refused, scrapes = [], before, [], []
        # 40 a second for 12 s, as the attack that took it past MemoryMax.
        start = time.monotonic()
        for i in range(480):
            clients.append(hostile(address, targets[i % len(targets)]))
            if i % 20 == 19:
                peak = max(peak, rss(s.proc.pid))
                scrapes.append(ask(s.base, "/metrics"))
                refused.append(ask(s.base, "/api/v1/history?seconds=604800&points=4000"))
            time.sleep(max(0.0, start + (i + 1) / 40 - time.monotonic()))
        for _ in range(10):
            peak = max(peak, rss(s.proc.pid))
            time.sleep(0.1)
        peak = max(peak, rss(s.proc.pid, "VmHWM"))
        grown = peak - before
        print(f"RSS {before >> 20} MiB before, {peak >> 20} MiB at the peak ({grown >> 10} KiB more) "
              f"with {len(clients)} clients that do not read")
        assert peak < MEMORY_MAX, f"within the unit's MemoryMax: {peak >> 20} MiB"
        assert grown < 48 << 20, f"bounded by the answers' budget: grew {grown >> 20} MiB"
        assert all(status == 200 for status, _, _ in scrapes), \
            f"/metrics answered throughout: {[x[0] for x in scrapes]}"
        busy = [h for status, h, _ in refused if status == 503]
        assert busy, f"a costly request beyond the budget is refused: {[x[0] for x in refused]}"
        assert all("Retry-After" in h for h in busy), "with Retry-After"
        assert all(status in (200, 503) for status, _, _ in refused), [x[0] for x in refused]
        for c in clients:
            c.close()
        # The budget comes back once they have gone.
        s.wait_for("the budget back", lambda: ask(s.base, "/api/v1/history?seconds=604800&points=4000")[0] == 200)
        body = json.loads(urllib.request.urlopen(s.base + "/api/v1/history?seconds=60", timeout=10).read())
        assert len(body["sensors"]) == SENSORS


def ask_from(source, address, path):
    """The status of one GET from the given loopback address."""
    c = http.client.HTTPConnection(*address, timeout=10, source_address=(source, 0))
    try:
        c.request("GET", path, headers={"Accept-Encoding": "identity"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def test_one_address_cannot_take_every_answer():
    """Clients of one address that ask for large answers and never read hold
    at most their address's share of the answers' budget: the same address
    is told to come back, another is answered, and each refusal is counted
    by its reason."""
    with busy_service(100) as (s, address):
        large = "/api/v1/history?seconds=604800&points=4000"
        # Enough of them to hold the whole budget, were one address allowed to.
        clients = [hostile(address, large) for _ in range(120)]
        try:
            # While the history workers are still making the 120 answers (a
            # slow machine), a refusal may be theirs (history_workers): what
            # is waited for is one refused for the address's share, counted
            # by that reason.
            def share_refused():
                return (ask_from("127.0.0.1", address, large) == 503
                        and (value(s.metrics(), "bme680_http_busy_total", reason="address_share") or 0) >= 1)
            s.wait_for("a refusal for the address's share, counted by its reason", share_refused, timeout=60)
            assert ask_from("127.0.0.1", address, large) == 503, "the same address is still refused"
            s.wait_for("another address answered", lambda: ask_from("127.0.0.2", address, large) == 200, timeout=60)
        finally:
            for c in clients:
                c.close()
        s.wait_for("the share back", lambda: ask_from("127.0.0.1", address, large) == 200)
