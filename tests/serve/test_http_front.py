"""The HTTP front under clients that hold connections: idle keep-alive ones,
slow ones (slowloris), floods of headers, and more connections than it keeps.
Run by pytest: --tool names the command that runs the tool."""

import http.client
import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from service import TOOL, Service, value  # noqa: E402

# Under an emulator or a sanitizer, the process's memory and wake-ups are the
# emulator's and the sanitizer's: those figures are checked natively only.
NATIVE = "qemu" not in os.path.basename(TOOL[0]) and "/sanitize/" not in TOOL[-1]


def address(s):
    host, port = s.base[len("http://"):].split(":")
    return host, int(port)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def switches(pid):
    """Context switches of every thread of the process so far."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
    return total


def kept_alive(s, n):
    """n connections that made one request each and now sit idle."""
    out = []
    for _ in range(n):
        c = http.client.HTTPConnection(*address(s), timeout=10)
        c.request("GET", "/api/v1/latest")
        c.getresponse().read()
        out.append(c)
    return out


def fresh_metrics(s, count):
    """Seconds each of `count` fresh connections took for /metrics, and the statuses."""
    took, statuses = [], []
    for _ in range(count):
        start = time.monotonic()
        c = http.client.HTTPConnection(*address(s), timeout=30)
        c.request("GET", "/metrics")
        r = c.getresponse()
        r.read()
        statuses.append(r.status)
        took.append(time.monotonic() - start)
        c.close()
    return sorted(took), statuses


def slowloris(s, n, stop):
    """n connections sending their request head a line a second, never ending it."""
    conns = []
    for _ in range(n):
        c = socket.create_connection(address(s))
        c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        conns.append(c)
    closed = [False] * n

    def trickle():
        i = 0
        while not stop.is_set():
            for k, c in enumerate(conns):
                if not closed[k]:
                    try:
                        c.sendall(b"X-Slow-%d: %d\r\n" % (k, i))
                    except OSError:
                        closed[k] = True
            i += 1
            stop.wait(1)
        for c in conns:
            c.close()
    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    return t, closed


def test_idle_and_slow_clients():
    """500 idle keep-alive connections and 100 slowloris ones do not hold up
    a fresh scrape; the slow ones are closed at the head deadline."""
    with Service(TOOL, "--simulate", "--interval", "1") as s:
        idle = kept_alive(s, 500)
        stop = threading.Event()
        slow, closed = slowloris(s, 100, stop)
        time.sleep(1)
        took, statuses = fresh_metrics(s, 200)
        p99 = took[int(len(took) * 0.99) - 1]
        print(f"fresh /metrics with 500 idle and 100 slow connections: median {took[len(took) // 2] * 1000:.1f} ms, "
              f"p99 {p99 * 1000:.1f} ms")
        assert all(code == 200 for code in statuses), "every fresh scrape answers 200"
        # Loose: the benchmark holds the figure (100 ms); a shared machine, not.
        assert p99 < 1.0, f"p99 of a fresh scrape stays under a second ({p99 * 1000:.0f} ms)"
        m = s.metrics()
        assert (value(m, "bme680_http_connections") or 0) >= 600, "the idle and slow connections are all held"
        s.wait_for("the slow heads closed at their deadline", lambda: all(closed), timeout=25)
        m = s.metrics()
        assert ((value(m, "bme680_http_closed_total", reason="head_timeout") or 0) >= 100), \
            "the slow connections counted as head timeouts"
        # The idle ones are still there and still answer.
        c = idle[0]
        c.request("GET", "/metrics")
        assert c.getresponse().status == 200, "an idle kept-alive connection still answers"
        stop.set()
        slow.join()
        for c in idle:
            c.close()


def test_no_wakeups_while_idle():
    """Kept-alive connections that say nothing cost the service no wake-ups."""
    with Service(TOOL, "--simulate", "--interval", "3600") as s:
        idle = kept_alive(s, 50)
        time.sleep(1)
        before = switches(s.proc.pid)
        time.sleep(3)
        woke = switches(s.proc.pid) - before
        print(f"context switches in 3 s with 50 idle keep-alive connections: {woke}")
        if NATIVE:
            assert woke <= 5, f"no wake-ups while idle ({woke} context switches in 3 s)"
        for c in idle:
            c.close()


def test_refused_requests():
    """Heads too large or too many, bodies and header floods: refused, the
    connection closed, the memory returned."""
    with Service(TOOL, "--simulate", "--interval", "1") as s:
        def exchange(data):
            with socket.create_connection(address(s), timeout=10) as c:
                try:
                    c.sendall(data)
                except OSError:
                    pass
                got = b""
                try:
                    while chunk := c.recv(65536):
                        got += chunk
                except OSError:
                    pass
                return got
        big = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"
        assert exchange(big).startswith(b"HTTP/1.1 431"), "a 20 kB header: 431"
        many = b"GET /metrics HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(100)) + b"\r\n"
        assert exchange(many).startswith(b"HTTP/1.1 431"), "100 headers: 431"
        body = b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        assert exchange(body).startswith(b"HTTP/1.1 413"), "a GET with a body: 413"
        assert exchange(b"NONSENSE\r\n\r\n").startswith(b"HTTP/1.1 400"), "a malformed request line: 400"
        assert (b"200 OK" in exchange(b"GET /api/v1/latest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), \
            "and a plain request still answers"

        kept_alive(s, 4)  # the normal figure includes some connections
        time.sleep(0.5)
        normal = rss_kb(s.proc.pid)

        def flood():
            try:
                with socket.create_connection(address(s), timeout=10) as c:
                    c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Flood: ")
                    chunk = b"a" * (1 << 20)
                    for _ in range(80):
                        c.sendall(chunk)
            except OSError:
                pass  # closed by the service, as it should
        floods = [threading.Thread(target=flood) for _ in range(4)]
        for t in floods:
            t.start()
        for t in floods:
            t.join(30)
        time.sleep(0.5)
        after = rss_kb(s.proc.pid)
        print(f"resident memory: {normal} kB before four 80 MB header floods, {after} kB after")
        if NATIVE:
            assert (after - normal < 8 * 1024), \
                f"the floods leave memory within 8 MB ({(after - normal) / 1024:.1f} MB)"
        m = s.metrics()
        assert ((value(m, "bme680_http_closed_total", reason="head_too_large") or 0) >= 6), \
            "the floods and large heads counted"


def test_connection_cap():
    """Beyond the connections it keeps (set by its file limit here), the
    service closes the longest idle to take a new one."""
    def small_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    with Service(TOOL, "--simulate", "--interval", "1", preexec_fn=small_limit) as s:
        idle = kept_alive(s, 192)  # the cap: the limit less 64
        c = http.client.HTTPConnection(*address(s), timeout=10)
        c.request("GET", "/metrics")
        assert c.getresponse().status == 200, "a connection beyond the cap is served"
        m = s.metrics()
        assert (value(m, "bme680_http_closed_total", reason="evicted") or 0) >= 1, "by closing one held idle"
        assert (value(m, "bme680_http_connections") or 0) <= 192, "the connections stay within the cap"
        try:
            idle[0].request("GET", "/metrics")
            first = idle[0].getresponse().status
        except (OSError, http.client.HTTPException):
            first = None
        assert first is None, "the one closed is the longest idle"
        c.close()
        for k in idle:
            k.close()


resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
